// The paths of files being written, each taken once it has been left alone for a quiet time, or,
// when it never is, once the longest wait has passed since its first change: a file is acted on
// as it stands once it is whole, not at every write. Not safe for concurrent use.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace kesti::collector {

class Settler {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Settler(Clock::duration quiet, Clock::duration longest = Clock::duration::max())
      : quiet_(quiet), longest_(longest) {}

  // A change of path at at.
  void Note(const std::string& path, Clock::time_point at);
  // The paths settled by now (quiet for more than the quiet time, or changing for more than the
  // longest wait), in path order; they are forgotten.
  std::vector<std::string> TakeSettled(Clock::time_point now);
  // When the next path settles if nothing changes meanwhile; max when none waits.
  Clock::time_point NextDue() const;
  size_t Size() const { return pending_.size(); }

 private:
  struct Pending {
    Clock::time_point first, last;
  };
  bool settled(const Pending& p, Clock::time_point now) const;

  const Clock::duration quiet_, longest_;
  std::map<std::string, Pending> pending_;
};

}  // namespace kesti::collector
