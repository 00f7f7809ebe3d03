// The command lines of interest among what runs on the host, for a tick collector that looks for
// some (kill attempts, log wiping): those of the execs the process source announces, held until the
// next cycle, and those of `ps aux`, read only to catch up (at the first cycle, for what ran before
// the agent; when the source is not live; after it lost notices).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/process_source.h"
#include "ucef/json.h"

namespace kesti::collectors {

class ExecLines {
 public:
  // Which list a process-list line belongs to (0 to kinds - 1), or none when it is of no interest.
  using KindOf = std::function<std::optional<size_t>(std::string_view line)>;

  // kinds lists of at most max_per_kind lines each, every line cut at max_line bytes; self's
  // processes and commands are not findings; ps is the listing program.
  ExecLines(size_t kinds, size_t max_per_kind, size_t max_line, pid_t self, std::string ps);

  // Subscribes on_notices of owner to the source while owner lives; false when the source is not
  // live (the listing then runs at every cycle).
  template <typename C>
  bool Subscribe(const std::shared_ptr<kernel::ProcessSource>& source,
                 const std::shared_ptr<C>& owner,
                 void (C::*on_notices)(const std::vector<kernel::ProcessNotice>&)) {
    live_ = kernel::SubscribeWhileAlive(source, owner, on_notices, missed_);
    return live_;
  }

  // Whether a notice is an exec of someone other than the agent and the commands it runs.
  bool Foreign(const kernel::ProcessNotice& n) const;
  // The exec's line as a finding lists it: "exec pid=N: " and its redacted command line.
  static std::string Line(const kernel::ProcessNotice& n);

  // Holds an exec's line in list kind until the next Take; past the list's bound it is counted.
  void Hold(int32_t pid, size_t kind, std::string line);

  // The lists: the listing's lines (when it runs), then the held execs of processes it did not
  // list, at most max_per_kind each. dropped: the held lines that did not fit since the previous
  // cycle.
  std::vector<std::vector<std::string>> Take(std::stop_token token, const KindOf& kind_of,
                                             size_t& dropped);

 private:
  struct Held {
    int32_t pid;
    std::string line;
  };

  const size_t max_per_kind_, max_line_;
  const pid_t self_;
  const std::string ps_;
  bool live_ = false;
  std::atomic<bool> missed_{true};
  std::mutex mu_;  // guards held_ and dropped_
  std::vector<std::vector<Held>> held_;
  size_t dropped_ = 0;
};

// A process-list or command line as a finding shows it: trimmed, secrets redacted, cut at max
// bytes on a character boundary.
std::string ShownLine(std::string_view line, size_t max);

// items, or null when there are none.
ucef::Json ListOrNull(const std::vector<std::string>& items);

}  // namespace kesti::collectors
