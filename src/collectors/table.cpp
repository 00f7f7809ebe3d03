#include "collectors/table.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/files.h"
#include "base/text.h"
#include "collectors/files/downloads.h"
#include "collectors/files/filesystem.h"
#include "collectors/files/fim.h"
#include "collectors/files/yarascan.h"
#include "collectors/host/appinstall.h"
#include "collectors/host/auth.h"
#include "collectors/host/binary_integrity.h"
#include "collectors/host/logtamper.h"
#include "collectors/host/process.h"
#include "collectors/host/process_events.h"
#include "collectors/host/rootkit.h"
#include "collectors/host/selfprotect.h"
#include "collectors/host/software_inventory.h"
#include "collectors/host/syslog.h"
#include "collectors/host/usb.h"
#include "collectors/host/useractivity.h"
#include "collectors/metrics/cpu.h"
#include "collectors/metrics/disk.h"
#include "collectors/metrics/hardware.h"
#include "collectors/metrics/memory.h"
#include "collectors/network/arp.h"
#include "collectors/network/browser.h"
#include "collectors/network/connectivity.h"
#include "collectors/network/dns_security.h"
#include "collectors/network/network.h"
#include "collectors/network/ntp.h"
#include "collectors/network/websecurity.h"
#include "logger/logger.h"

namespace kesti::collectors {

namespace {

using collector::CollectorContext;
using config::CollectionConfig;
using Made = std::shared_ptr<collector::Collector>;

constexpr const char* kDefaultYARARules = "/etc/kesti/yara_rules";

const std::vector<CollectorRow> kTable = {
    {"cpu", &CollectionConfig::cpu_interval_dur,
     [](const CollectorContext&, base::Duration every) -> Made {
       return std::make_shared<CPUCollector>(every);
     }},
    {"memory", &CollectionConfig::memory_interval_dur,
     [](const CollectorContext&, base::Duration every) -> Made {
       return std::make_shared<MemoryCollector>(every, 99.0);
     }},
    {"disk", &CollectionConfig::disk_interval_dur,
     [](const CollectorContext&, base::Duration every) -> Made {
       return std::make_shared<DiskCollector>(every, 92.0, 97.0);
     }},
    {"hardware", &CollectionConfig::hardware_interval_dur,
     [](const CollectorContext&, base::Duration every) -> Made {
       return std::make_shared<HardwareCollector>(every);
     }},
    {"fans", &CollectionConfig::hardware_interval_dur,
     [](const CollectorContext&, base::Duration every) -> Made {
       return std::make_shared<FansCollector>(every, 500.0);
     }},
    {"network", &CollectionConfig::network_interval_dur,
     [](const CollectorContext& ctx, base::Duration every) -> Made {
       return std::make_shared<NetworkCollector>(every, ctx.profile);
     }},
    {"connectivity", &CollectionConfig::network_interval_dur,
     [](const CollectorContext& ctx, base::Duration every) -> Made {
       const auto& net = ctx.cfg.network;
       return std::make_shared<ConnectivityCollector>(
           every, ConnectivityCollector::Options{
                      .url = net.connectivity_url,
                      .dns_test_names = net.dns_test_names,
                      .gateway_port = static_cast<int>(net.gateway_probe_port)});
     }},
    // Its own timer: the first inspection comes one interval after the start.
    {"websecurity", nullptr,
     [](const CollectorContext& ctx, base::Duration) -> Made {
       return std::make_shared<WebSecurityCollector>(ctx.cfg.collection.network_interval_dur);
     }},
    // Its own loop: it also hears the kernel's neighbour updates between two intervals.
    {"arpspoofing", nullptr,
     [](const CollectorContext& ctx, base::Duration) -> Made {
       return std::make_shared<ARPSpoofingCollector>(ctx.cfg.collection.arpspoofing_interval_dur);
     }},
    {"ntpmonitor", &CollectionConfig::ntp_interval_dur,
     [](const CollectorContext& ctx, base::Duration every) -> Made {
       return std::make_shared<NTPMonitorCollector>(
           every,
           NTPMonitorCollector::Options{.server = ctx.cfg.network.ntp_server, .state = ctx.state});
     }},
    {"process", &CollectionConfig::process_interval_dur,
     [](const CollectorContext& ctx, base::Duration every) -> Made {
       return std::make_shared<ProcessCollector>(every, ctx.profile);
     }},
    {"processevents", &CollectionConfig::procevents_interval_dur,
     [](const CollectorContext& ctx, base::Duration every) -> Made {
       auto c = std::make_shared<ProcessEventsCollector>(every, ctx.profile);
       c->WithProcessRegistry(ctx.registry)
           .WithSource(ctx.process_source)
           .WithBudget(ctx.cfg.collection.procevents_max_per_s);
       return c;
     }},
    {"browser", &CollectionConfig::network_interval_dur,
     [](const CollectorContext&, base::Duration every) -> Made {
       return std::make_shared<BrowserCollector>(every);
     }},
    {"libinjection", &CollectionConfig::libinjection_interval_dur,
     [](const CollectorContext&, base::Duration every) -> Made {
       return std::make_shared<LibInjectionCollector>(every);
     }},
    // Also remembers every process the kernel announces, a view of its own.
    {"rootkit", &CollectionConfig::rootkit_interval_dur,
     [](const CollectorContext& ctx, base::Duration every) -> Made {
       auto c = std::make_shared<RootkitCollector>(every);
       c->WithSource(ctx.process_source);
       return c;
     }},
    {"filesystem", nullptr,
     [](const CollectorContext& ctx, base::Duration) -> Made {
       auto c = std::make_shared<FilesystemCollector>(ctx.cfg.filesystem, ctx.own_paths);
       c->WithProcessRegistry(ctx.registry)
           .WithFileEvents(ctx.file_events)
           .WithProcessSource(ctx.process_source);
       return c;
     }},
    {"downloads", nullptr,
     [](const CollectorContext& ctx, base::Duration) -> Made {
       auto c = std::make_shared<DownloadCollector>();
       c->WithFileEvents(ctx.file_events);
       return c;
     }},
    {"fim", &CollectionConfig::fim_interval_dur,
     [](const CollectorContext& ctx, base::Duration every) -> Made {
       return std::make_shared<FIMCollector>(every, FIMCollector::BaselineFile(ctx.state),
                                             ctx.signing_key);
     }},
    {"syslog", &CollectionConfig::syslog_interval_dur,
     [](const CollectorContext& ctx, base::Duration every) -> Made {
       return std::make_shared<SyslogCollector>(
           every, SyslogCollector::Options{.journal_dir = ctx.cfg.collection.journal_dir});
     }},
    // The package logs are read at the system log's pace.
    {"appinstall", &CollectionConfig::syslog_interval_dur,
     [](const CollectorContext&, base::Duration every) -> Made {
       return std::make_shared<AppInstallCollector>(every);
     }},
    {"softwareinventory", &CollectionConfig::softwareinventory_interval_dur,
     [](const CollectorContext&, base::Duration every) -> Made {
       return std::make_shared<SoftwareInventoryCollector>(every);
     }},
    {"auth", &CollectionConfig::auth_interval_dur,
     [](const CollectorContext& ctx, base::Duration every) -> Made {
       return std::make_shared<AuthCollector>(
           every, AuthCollector::Options{.journal_dir = ctx.cfg.collection.journal_dir});
     }},
    {"dnssecurity", &CollectionConfig::dnssecurity_interval_dur,
     [](const CollectorContext& ctx, base::Duration every) -> Made {
       return std::make_shared<DNSSecurityCollector>(every, ctx.profile);
     }},
    // Also hears every exec the kernel announces, for wipes that end between two cycles.
    {"logtamper", &CollectionConfig::logtamper_interval_dur,
     [](const CollectorContext& ctx, base::Duration every) -> Made {
       auto c = std::make_shared<LogTamperCollector>(
           every, LogTamperCollector::Options{.journal_dir = ctx.cfg.collection.journal_dir});
       c->WithSource(ctx.process_source);
       return c;
     }},
    // Also hears every exec the kernel announces, for a kill that lives milliseconds.
    {"selfprotect", &CollectionConfig::selfprotect_interval_dur,
     [](const CollectorContext& ctx, base::Duration every) -> Made {
       auto c = std::make_shared<SelfProtectCollector>(every);
       c->WithSource(ctx.process_source);
       return c;
     }},
    {"binary_integrity", &CollectionConfig::binaryintegrity_interval_dur,
     [](const CollectorContext& ctx, base::Duration every) -> Made {
       return std::make_shared<BinaryIntegrityCollector>(
           every,
           BinaryIntegrityCollector::Options{.state = ctx.state, .seal_key = ctx.signing_key});
     }},
    // Its own loop: it also hears the kernel's device announcements between two listings.
    {"usb", nullptr,
     [](const CollectorContext& ctx, base::Duration) -> Made {
       return std::make_shared<USBCollector>(ctx.cfg.collection.usb_interval_dur);
     }},
    // Its own loop, polling the desktop.
    {"useractivity", nullptr,
     [](const CollectorContext& ctx, base::Duration) -> Made {
       return std::make_shared<UserActivityCollector>(ctx.cfg.collection.useractivity_interval_dur);
     }},
    {"yarascan", nullptr,
     [](const CollectorContext& ctx, base::Duration) -> Made {
       const auto& iv = ctx.cfg.collection;
       auto c = std::make_shared<YARAScanCollector>(
           iv.yarascan_paths.empty() ? defaultYARAScanPaths() : iv.yarascan_paths,
           iv.yarascan_rules.empty() ? std::string(kDefaultYARARules) : iv.yarascan_rules,
           iv.yarascan_max_file_mb);
       c->WithFileEvents(ctx.file_events);
       const auto& dedup = ctx.cfg.deduplication;
       if (dedup.enabled) {
         c->WithAlertWindows(dedup.high_cooldown_dur, dedup.critical_cooldown_dur);
       } else {
         c->WithAlertWindows(base::Duration::zero(), base::Duration::zero());
       }
       return c;
     }},
    // Last, told how many watch the host beside it; its period is fixed.
    {"heartbeat", nullptr,
     [](const CollectorContext& ctx, base::Duration) -> Made {
       return std::make_shared<HeartbeatCollector>(ctx.registered);
     }},
};

}  // namespace

const std::vector<CollectorRow>& CollectorTable() { return kTable; }

void RegisterCollectors(collector::Manager& manager, CollectorContext ctx) {
  const auto& disabled = ctx.cfg.collection.disabled;
  if (!disabled.empty()) {
    logger::Printf("[main] collectors disabled by collection.disabled: {}",
                   fmt::join(disabled, ", "));
  }
  if (const auto& dir = ctx.cfg.collection.journal_dir; !dir.empty()) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      logger::Printf(
          "[main] collection.journal_dir {}: not a directory; the log collectors read the classic "
          "log files",
          base::Quote(dir));
    }
  }
  for (const auto& row : kTable) {
    if (std::find(disabled.begin(), disabled.end(), row.name) != disabled.end()) continue;
    ctx.registered = manager.CollectorCount();
    base::Duration every = row.interval ? ctx.cfg.collection.*row.interval : base::Duration{};
    manager.Register(row.make(ctx, every));
  }
}

std::vector<std::string> defaultYARAScanPaths(const std::vector<std::string>& homes) {
  std::vector<std::string> paths = {"/tmp", "/var/tmp", "/dev/shm"};
  for (const auto& home : homes) {
    const std::string downloads = base::JoinPath(home, "Downloads");
    struct stat st;
    if (::stat(downloads.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) paths.push_back(downloads);
  }
  return paths;
}

}  // namespace kesti::collectors
