// The exec probe (eBPF, the sched_process_exec tracepoint): every exec with its process, parent,
// user, file and argument vector, taken in the kernel at the moment of the exec, with the ids of
// this process's PID namespace (execs outside it are not reported). Needs a kernel with BTF,
// CAP_BPF and CAP_PERFMON; everything else works without it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kesti::kernel {

struct ExecRecord {
  int32_t pid = 0;
  int32_t ppid = 0;
  uint32_t uid = 0;
  uint64_t start_ns = 0;  // CLOCK_MONOTONIC
  std::string comm;
  std::string filename;  // as given to exec: may be relative
  // The file the kernel executed (for a script, its interpreter), as stat gives it; 0 unknown.
  uint64_t dev = 0, ino = 0;
  std::vector<std::string> argv;
  // The whole environment (entries ended by a NUL), when it fitted in the record.
  std::optional<std::string> env;
};

// Decodes one ring-buffer record; nullopt when it is too short.
std::optional<ExecRecord> DecodeExecRecord(std::string_view data);

class BpfExec {
 public:
  // Loads and attaches the probe; an error when this build or this kernel cannot.
  static base::Result<std::unique_ptr<BpfExec>> Open();
  ~BpfExec();
  BpfExec(const BpfExec&) = delete;
  BpfExec& operator=(const BpfExec&) = delete;

  // A descriptor that is readable when records wait.
  int Fd() const;
  // Takes every waiting record; lost is the total the probe could not queue so far.
  void Read(std::vector<ExecRecord>& out, uint64_t& lost);

  struct State;

 private:
  explicit BpfExec(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace kesti::kernel
