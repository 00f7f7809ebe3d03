// "fim": keeps a SHA-256 baseline of the critical system files (shells, privilege and login
// tools, download tools, interpreters, the scheduler, account, sudo, SSH-daemon, cron and hosts
// configuration) and re-hashes them at each interval: a changed or unreadable file is reported
// CRITICAL. The baseline survives restarts in a JSON file sealed beside it ("<file>.sig", an
// HMAC-SHA256 of its bytes under the event signing key): a baseline the agent cannot read or
// accept (over the size limit, a link or open to others, a seal that is missing or does not
// verify, sealed bytes that are not a baseline) was altered outside the agent, which is reported
// once, CRITICAL, and it is rebuilt from the files.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/state.h"
#include "collector/collector.h"

namespace kesti::collectors {

// The 24 files watched on Linux, in order.
const std::vector<std::string>& fimWatchedFiles();

class FIMCollector : public collector::TickCollector {
 public:
  static constexpr const char* kDefaultBaseline = "/etc/kesti/fim-baseline.json";
  // Far above what the agent writes (about 100 bytes a file); it never writes a larger one.
  static constexpr size_t kMaxBaseline = 1 << 20;

  // The baseline's place: in the first state location where it can be written, else the first
  // (read, and kept in memory).
  static std::string BaselineFile(const base::StateLocations& state);

  // Loads or creates the baseline now. baseline_file "" means kDefaultBaseline; seal_key is the
  // event signing key ("" when there is none: the baseline is then never trusted from disk).
  FIMCollector(base::Duration interval, std::string baseline_file, std::string seal_key,
               std::vector<std::string> watched = fimWatchedFiles());
  std::string_view Name() const override { return "fim"; }
  // Raises the "baseline altered" event when there is one.
  void Begin(const ucef::HostInfo& host, collector::EventSink& out) override;
  collector::result CollectOnce(const ucef::HostInfo& host, std::stop_token = {}) override {
    return collect(host);
  }

  // One poll: an event when a file changed or cannot be read, else none.
  collector::result collect(const ucef::HostInfo& host);
  // The "baseline altered" event, when the stored baseline did not verify at construction.
  ucef::EventPtr alteredEvent(const ucef::HostInfo& host) const;
  size_t WatchedCount();
  std::vector<std::string> WatchedPaths();

 private:
  void initBaseline();
  void saveBaselineLocked();

  const std::string baselineFile_;
  const std::string key_;
  const std::vector<std::string> watched_;
  std::mutex mu_;
  std::map<std::string, std::string> baseline_;
  // Why the stored baseline was not trusted, when it was altered.
  std::optional<std::string> altered_;
  bool save_failing_ = false;
};

}  // namespace kesti::collectors
