// "appinstall": packages installed or upgraded since the previous poll, from the package managers'
// logs (dpkg, dnf, yum, pacman). Offensive and dual-use network tools are rated "high". An event
// only when something was installed.
#pragma once

#include <cstddef>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "collector/collector.h"

namespace kesti::collectors {

struct InstalledApp {
  std::string name, version;
  base::Time installed_at{};
  std::string risk_level = "low";
  ucef::Json ToJson() const;
};

// "high" when a risky tool's name is the package's name or one of its parts ("netcat-openbsd",
// "wireshark-qt"), "low" otherwise: "libncurses6" and "rsync" hold "nc" but are no netcat.
std::string RiskForLinuxPackage(std::string_view name);
// The time a dpkg.log line starts with ("2024-05-01 10:00:00"), in the local zone dpkg writes it
// in; zero when the line has none.
base::Time ParseDpkgTime(std::string_view line);

class AppInstallCollector : public collector::TickCollector {
 public:
  static constexpr size_t kMaxListed = 1000;  // entries in one event; the counts stay exact
  struct Options {
    std::string root = "/";  // where /var/log is read
  };
  explicit AppInstallCollector(base::Duration interval);
  AppInstallCollector(base::Duration interval, Options options);
  std::string_view Name() const override { return "appinstall"; }
  collector::result CollectOnce(const ucef::HostInfo& host, std::stop_token token = {}) override;

 private:
  // The installs of every log since the previous poll (mu_ held).
  std::vector<InstalledApp> readLogs();

  const Options opt_;
  std::mutex mu_;  // guards the poll's state
  base::Time last_checked_{};
  // The lines of the second the previous poll ended in: a line of that second written after it is
  // new, one read by it is not reported twice.
  std::set<std::string> boundary_lines_, next_boundary_lines_;
};

}  // namespace kesti::collectors
