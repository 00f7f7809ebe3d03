// The process registry: a short memory of recent process starts and exits, bounded by time and by
// count, so that a file change can be traced to the processes that started just before it, or a
// PID the kernel reported turned into a name, command line, user and ancestry after the process
// has gone. Also the scoring of those processes as attribution hypotheses, their grouping by
// top-level ancestor, and the process-table snapshot that start and exit detection diffs.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "ucef/json.h"

namespace kesti::collector {

// Who a process is, as events describe it: the same record in the registry's entries, the
// hypotheses of an attribution and the process-events entries.
struct ProcessIdentity {
  int32_t pid = 0;
  int32_t ppid = 0;
  int32_t causal_root_pid = 0;
  std::string name;
  std::string exe;
  std::string cmdline;  // already redacted and cut
  std::string username;
  std::vector<std::string> ancestry;  // up to three names, oldest first, direct parent last
};

// One recorded process start.
struct ProcExec : ProcessIdentity {
  // The programs the process ran before this one, oldest first (at most kPreviousMax).
  std::vector<std::string> PreviousExes;
  bool NameIsNew = false;
  bool FromTemp = false;
  base::Time At{};        // the process's start: the same for every program it runs
  base::Time ExitedAt{};  // filled on read; zero while no exit is known

  static constexpr size_t kPreviousMax = 8;
};

class ProcRegistry {
 public:
  using NowFn = std::function<base::Time()>;
  ProcRegistry(base::Duration window, size_t max, NowFn now = nullptr);

  // A process is one entry: a later program of the same process (same PID and start) replaces
  // the earlier one, which moves to PreviousExes.
  void Record(ProcExec exec);
  void RecordExit(int32_t pid, base::Time at);
  // Copies of the entries that started at or after t, newest start first.
  std::vector<ProcExec> Since(base::Time t);
  // The latest recorded start of pid (searched without pruning).
  std::optional<ProcExec> ByPID(int32_t pid);

 private:
  void pruneLocked(base::Time now);
  void fillExitLocked(ProcExec& e) const;

  const base::Duration window_;
  const size_t max_;
  const NowFn now_;
  std::mutex mu_;
  std::deque<ProcExec> execs_;  // recording order
  std::unordered_map<int32_t, base::Time> exits_;
  std::multimap<base::Time, int32_t> exits_by_time_;  // the same exits, oldest first
};

// The registry calls, tolerating an absent registry (nothing recorded, nothing found).
void Record(ProcRegistry* r, ProcExec exec);
void RecordExit(ProcRegistry* r, int32_t pid, base::Time at);
std::vector<ProcExec> Since(ProcRegistry* r, base::Time t);
std::optional<ProcExec> ByPID(ProcRegistry* r, int32_t pid);

// The members that describe a process in events: pid and name always, the others when not empty
// or 0. Appended to record in this order: pid, ppid, causal_root_pid, name, exe, cmdline, username,
// ancestry.
void AddProcessMembers(ucef::Json& record, const ProcessIdentity& process);

// One attribution hypothesis, as filesystem alerts carry it.
struct ProcessCandidate : ProcessIdentity {
  std::vector<std::string> PreviousExes;
  int64_t AgeMs = 0;
  std::vector<std::string> Reasons;
  double Score = 0;

  ucef::Json ToJson() const;
};

// Scores the entries (newest start first, as Since returns them) that started at most 30 s before
// write_time, best first, each PID once; at most limit of them (5 when limit < 1).
std::vector<ProcessCandidate> rankProcessCandidates(const std::vector<ProcExec>& entries,
                                                    base::Time write_time, int limit,
                                                    const std::string& path);

// The causal root most candidates share, when it holds a strict majority.
std::optional<int32_t> dominantCausalRoot(const std::vector<ProcessCandidate>& candidates);

using PidMap = std::unordered_map<int32_t, int32_t>;

// The highest ancestor of pid whose own parent is 0, 1 or unknown (pid itself when it is a child
// of init). A parent loop (a snapshot taken across PID reuse) ends the walk at the last PID not
// yet seen. cache, when given, memoises the roots of the walk.
int32_t ComputeCausalRoot(int32_t pid, const PidMap& parents, PidMap* cache);

// "250 ms" below a second, else whole seconds: "1 s", "30 s".
std::string humanizeAge(base::Duration d);

struct procSnapshot {
  std::string name;
  int32_t ppid = 0;
  std::string username;    // never read for the snapshot
  int64_t createTime = 0;  // ms since the epoch, 0 when unreadable
};

struct procTable {
  std::unordered_map<int32_t, procSnapshot> current;
  std::unordered_map<int32_t, std::string> nameByPID;  // lower-cased, non-empty names only
  PidMap ppidByPID;
};

// Every process of <root>/proc with its name, parent and start time (one read of each stat file).
base::Result<procTable> buildProcTable(const std::string& root = "/");

}  // namespace kesti::collector
