// The behavioural profile: how often each value of a category (destination addresses, domains,
// process names, user names) has been seen on this host, so that collectors alert only on what is
// new or rare here. Learning starts with a warm-up of one hour during which nothing is new or
// rare. Shared by the collectors; every operation is safe from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/result.h"
#include "base/state.h"
#include "base/time.h"

namespace kesti::profile {

struct Observation {
  bool IsNew = false;
  int64_t Count = 0;
  double Frequency = 0;
  bool Rare = false;
  bool operator==(const Observation&) const = default;
};

class Profile {
 public:
  using NowFn = std::function<base::Time()>;
  static constexpr size_t kMaxValues = 8000;  // distinct values kept per category
  static constexpr int kSaveEvery = 200;      // observations between automatic saves
  static constexpr size_t kMaxFile = 16 << 20;

  // An empty profile that learns from now; saved to the first of locations where a write
  // succeeds (not saved when there are none).
  explicit Profile(base::Duration warmup, std::vector<std::string> locations = {},
                   NowFn now = nullptr);
  ~Profile();
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;

  // A profile with a warm-up of one hour, filled from the first location that reads and decodes;
  // the locations are "profile.json" in each state directory.
  static std::unique_ptr<Profile> Load(
      const base::StateLocations& state = base::StateLocations::Default(), NowFn now = nullptr);

  // Records value in category. An empty value records nothing and returns all zeros.
  Observation Observe(std::string_view category, std::string_view value);
  // Whether value was recorded in category; an empty value counts as known.
  bool Known(std::string_view category, std::string_view value) const;
  bool WarmedUp() const;

  // Writes the profile (temporary file, fsync, rename; mode 0640) to the first location where
  // that succeeds, keeping the "profiles" labels an installer put in the file. Saves from several
  // threads are serialised. The first failure of a run of failures is logged.
  base::Status Persist();

  // Saves every period, and soon after every kSaveEvery observations, from a thread of its own
  // until Stop or destruction.
  void StartSaving(base::Duration period);
  void Stop();

  // The file the profile was read from or last written to; empty before either.
  std::string Path() const;
  base::Time FirstSeen() const;

 private:
  base::Duration ageLocked() const;
  std::string serialiseLocked() const;
  void saveLoop(std::stop_token token, base::Duration period);

  const base::Duration warmup_;
  const std::vector<std::string> locations_;
  const NowFn now_;

  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, int64_t, std::less<>>, std::less<>> seen_;
  std::map<std::string, int64_t, std::less<>> total_;
  mutable base::Time first_seen_;  // moved to now when the clock goes back past it
  std::string path_;
  int ops_ = 0;
  bool save_wanted_ = false;
  std::condition_variable_any save_cv_;

  std::mutex save_mu_;  // one save at a time
  bool save_failing_ = false;
  std::jthread saver_;
};

}  // namespace kesti::profile
