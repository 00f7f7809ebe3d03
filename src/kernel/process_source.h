// Process starts and exits as the kernel announces them, for every collector that wants them: one
// thread waits on the process connector, the exec fanotify group and the exec probe (each when it
// could be opened) and on a stop descriptor, with no periodic wake-up. Each start is read from
// /proc at once; what /proc no longer holds (a process gone within a millisecond) comes from the
// probe's record or the exec file's descriptor.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"

namespace kesti::kernel {

struct ProcessNotice {
  enum class Kind { kExec, kExit };
  Kind kind = Kind::kExec;
  int32_t pid = 0;
  int32_t ppid = 0;       // 0 when unknown
  base::Time at{};        // when the kernel announced it
  int64_t create_ms = 0;  // the process's start, ms since the epoch; 0 when unknown
  std::string name;
  std::string exe;
  std::vector<std::string> argv;
  bool uid_known = false;
  uid_t uid = 0;
  // The program's whole environment as the probe read it at the exec; nullopt when unknown.
  std::optional<std::string> env;
};

struct SourceOptions {
  bool connector = true;
  bool exec_watch = true;
  bool bpf = true;
  std::string root = "/";  // where /proc is read
};

class ProcessSource {
 public:
  // Opens what it can; Live() says whether the kernel announces anything (the connector opened).
  static std::shared_ptr<ProcessSource> Start(const SourceOptions& options = {});
  ~ProcessSource();
  ProcessSource(const ProcessSource&) = delete;
  ProcessSource& operator=(const ProcessSource&) = delete;

  bool Live() const { return connector_ || exec_watch_ || bpf_; }
  // What is in use, or why nothing is: "process connector, fanotify exec, eBPF exec".
  const std::string& Description() const { return description_; }

  // Called from the source's thread with each batch, in the kernel's order, and the number of
  // notifications lost since the previous call.
  using Handler = std::function<void(const std::vector<ProcessNotice>&, uint64_t lost)>;
  void Subscribe(Handler h);
  // Ends the thread; no handler runs after it returns.
  void Stop();

 private:
  ProcessSource() = default;
  void run();

  std::unique_ptr<class ProcConnector> connector_;
  std::unique_ptr<class ExecWatch> exec_watch_;
  std::unique_ptr<class BpfExec> bpf_;
  std::string root_;
  std::string description_;
  int stop_fd_ = -1;
  std::mutex mu_;  // guards handlers_
  std::vector<Handler> handlers_;
  std::thread thread_;
};

// Has source call on, a member of the object c points to, with each batch of notices for as long
// as that object lives (the subscription holds it weakly); false when the source is not live.
template <class C>
bool SubscribeWhileAlive(const std::shared_ptr<ProcessSource>& source, const std::shared_ptr<C>& c,
                         void (C::*on)(const std::vector<ProcessNotice>&)) {
  if (!source || !source->Live()) return false;
  source->Subscribe(
      [weak = std::weak_ptr<C>(c), on](const std::vector<ProcessNotice>& notices, uint64_t) {
        if (auto self = weak.lock()) ((*self).*on)(notices);
      });
  return true;
}

// The same, and sets missed whenever the source says it lost notices: what it did not announce
// must then be looked for another way.
template <class C>
bool SubscribeWhileAlive(const std::shared_ptr<ProcessSource>& source, const std::shared_ptr<C>& c,
                         void (C::*on)(const std::vector<ProcessNotice>&),
                         std::atomic<bool>& missed) {
  if (!source || !source->Live()) return false;
  source->Subscribe([weak = std::weak_ptr<C>(c), on, &missed](
                        const std::vector<ProcessNotice>& notices, uint64_t lost) {
    if (auto self = weak.lock()) {
      if (lost > 0) missed.store(true);
      ((*self).*on)(notices);
    }
  });
  return true;
}

}  // namespace kesti::kernel
