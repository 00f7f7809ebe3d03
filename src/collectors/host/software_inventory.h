// "softwareinventory": every installed package (dpkg, else rpm), the operating system's product
// name and version in a vulnerability database's style, and the kernel release. One event per
// poll.
#pragma once

#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collector/collector.h"

namespace kesti::collectors {

struct SoftwareInfo {
  std::string name, version, category;
  ucef::Json ToJson() const;
};

// The product and version of an os-release text: ("debian_linux", "12") for ID=debian and
// VERSION_ID="12".
std::pair<std::string, std::string> ParseOSRelease(std::string_view text);
// The packages of dpkg-query's or rpm's "name<TAB>version<TAB>arch" lines, in category.
std::vector<SoftwareInfo> ParsePackageList(std::string_view out, std::string_view category);

class SoftwareInventoryCollector : public collector::TickCollector {
 public:
  // Entries in one event: a host with more is listed in part (the count stays exact), so that the
  // event stays far below the broker's limit.
  static constexpr size_t kMaxListed = 6000;
  struct Options {
    std::string root = "/";  // where /etc/os-release is read
    std::string dpkg_query = "dpkg-query";
    std::string rpm = "rpm";
    std::string uname = "uname";
  };
  explicit SoftwareInventoryCollector(base::Duration interval);
  SoftwareInventoryCollector(base::Duration interval, Options options);
  std::string_view Name() const override { return "softwareinventory"; }
  collector::result CollectOnce(const ucef::HostInfo& host, std::stop_token token = {}) override;

 private:
  const Options opt_;
};

}  // namespace kesti::collectors
