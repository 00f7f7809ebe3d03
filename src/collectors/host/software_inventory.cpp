#include "collectors/host/software_inventory.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "base/time.h"
#include "cmdutil/cmdutil.h"

namespace kesti::collectors {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxOSRelease = 64 * 1024;

std::string unquote(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

std::string productOf(const std::string& id) {
  if (id == "ubuntu") return "ubuntu_linux";
  if (id == "debian") return "debian_linux";
  if (id == "fedora") return "fedora";
  if (id == "rhel" || id == "rocky" || id == "centos" || id == "redhat" || id == "almalinux") {
    return "enterprise_linux";
  }
  return "linux_kernel";
}

}  // namespace

ucef::Json SoftwareInfo::ToJson() const {
  auto j = ucef::Json::MakeRecord();
  j.Add("name", name);
  if (!version.empty()) j.Add("version", version);
  j.Add("category", category);
  return j;
}

std::pair<std::string, std::string> ParseOSRelease(std::string_view text) {
  std::string id, version;
  for (std::string_view line : base::SplitTrimmed(text, '\n')) {
    if (line.starts_with("ID=")) id = unquote(line.substr(3));
    if (line.starts_with("VERSION_ID=")) version = unquote(line.substr(11));
  }
  return {productOf(id), version};
}

std::vector<SoftwareInfo> ParsePackageList(std::string_view out, std::string_view category) {
  std::vector<SoftwareInfo> list;
  for (std::string_view line : base::SplitTrimmed(out, '\n')) {
    const size_t tab = line.find('\t');
    SoftwareInfo s;
    s.name = std::string(line.substr(0, tab));
    if (tab != std::string_view::npos) {
      std::string_view rest = line.substr(tab + 1);
      s.version = std::string(rest.substr(0, rest.find('\t')));
    }
    s.category = std::string(category);
    if (!s.name.empty()) list.push_back(std::move(s));
  }
  return list;
}

SoftwareInventoryCollector::SoftwareInventoryCollector(base::Duration interval)
    : SoftwareInventoryCollector(interval, Options{}) {}

SoftwareInventoryCollector::SoftwareInventoryCollector(base::Duration interval, Options options)
    : TickCollector(interval), opt_(std::move(options)) {}

collector::result SoftwareInventoryCollector::CollectOnce(const ucef::HostInfo& host,
                                                          std::stop_token token) {
  const auto start = std::chrono::steady_clock::now();
  cmdutil::Options o;
  o.timeout = 30s;
  o.search_path = std::string(cmdutil::kSystemPath);
  std::vector<SoftwareInfo> packages;
  std::string source = "unknown";
  if (auto out = cmdutil::CommandContext(
          token,
          {opt_.dpkg_query, "--show", "--showformat=${Package}\t${Version}\t${Architecture}\n"}, o);
      out && out->Success()) {
    packages = ParsePackageList(out->out, "deb");
    if (!packages.empty()) source = "dpkg";
  }
  if (packages.empty()) {
    if (auto out = cmdutil::CommandContext(
            token, {opt_.rpm, "-qa", "--queryformat=%{NAME}\t%{VERSION}-%{RELEASE}\t%{ARCH}\n"}, o);
        out && out->Success()) {
      packages = ParsePackageList(out->out, "rpm");
      if (!packages.empty()) source = "rpm";
    }
  }
  o.timeout = 3s;
  std::string kernel;
  if (auto out = cmdutil::CommandContext(token, {opt_.uname, "-r"}, o); out && out->Success()) {
    kernel = std::string(base::TrimSpace(out->out));
  }
  std::string product, version;
  const std::string os_release = opt_.root.empty() || opt_.root == "/"
                                     ? std::string("/etc/os-release")
                                     : base::JoinPath(opt_.root, "etc/os-release");
  auto text = base::ReadFileLimited(os_release, kMaxOSRelease);
  std::tie(product, version) = ParseOSRelease(text ? *text : std::string());

  std::vector<SoftwareInfo> all;
  if (!product.empty() && !version.empty()) all.push_back({product, version, "os"});
  if (!kernel.empty()) {
    const size_t dash = kernel.find('-');
    all.push_back({"linux_kernel",
                   dash == 0 || dash == std::string::npos ? kernel : kernel.substr(0, dash),
                   "kernel"});
  }
  all.insert(all.end(), std::make_move_iterator(packages.begin()),
             std::make_move_iterator(packages.end()));
  auto list = ucef::Json::MakeArray();
  for (size_t i = 0; i < all.size() && i < kMaxListed; ++i) list.Push(all[i].ToJson());
  const auto took = base::RoundDuration(std::chrono::steady_clock::now() - start, 1ms);
  auto d = ucef::Json::MakeRecord();
  d.Add("total_count", static_cast<int64_t>(all.size()))
      .Add("software", std::move(list))
      .Add("scan_duration", base::FormatDuration(took))
      .Add("source", source);
  if (!kernel.empty()) d.Add("kernel_version", kernel);
  if (!product.empty()) d.Add("os_product", product);
  if (!version.empty()) d.Add("os_version", version);
  if (all.size() > kMaxListed) d.Add("software_truncated", true);
  auto ev = ucef::NewEvent(
      ucef::EventType::kMetric, ucef::Severity::kInfo,
      fmt::format("SoftwareInventory: {} packages/apps found via {}", all.size(), source), host);
  ev->anomaly_category = ucef::AnomalyCategory::kSoftware;
  ev->details = std::move(d);
  return {ev, std::nullopt};
}

}  // namespace kesti::collectors
