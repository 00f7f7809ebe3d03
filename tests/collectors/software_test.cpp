#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <time.h>

#include <fstream>

#include "collectors/host/appinstall.h"
#include "collectors/host/software_inventory.h"
#include "event_view.h"
#include "fixture.h"
#include "testutil.h"

namespace kesti::collectors {
namespace {

using namespace std::chrono_literals;

TEST(AppInstall, RiskyToolsByWholeNameOrPart) {
  struct Case {
    const char* name;
    const char* risk;
  } cases[] = {
      {"nmap", "high"},         {"netcat-openbsd", "high"}, {"ncat", "high"},
      {"wireshark-qt", "high"}, {"python3-nmap", "high"},   {"john_data", "high"},
      {"Socat", "high"},        {"libncurses6", "low"},     {"rsync", "low"},
      {"johnny", "low"},        {"libpcap0.8", "low"},      {"tcpdump", "high"},
      {"aircrack-ng", "high"},  {"nc.traditional", "high"}, {"gnupg", "low"},
  };
  for (const auto& c : cases) EXPECT_EQ(RiskForLinuxPackage(c.name), c.risk) << c.name;
}

// The dpkg log holds local times: under Paris time in winter, 10:00 is 09:00 UTC.
TEST(AppInstall, DpkgTimesAreLocal) {
  testing::ScopedEnv tz("TZ", "Europe/Paris");
  ::tzset();
  const auto t = ParseDpkgTime("2026-12-17 10:00:00 install nmap:amd64 <none> 7.93+dfsg1-1");
  EXPECT_EQ(base::FormatRFC3339(t), "2026-12-17T09:00:00Z");
  EXPECT_EQ(ParseDpkgTime("short"), base::Time{});
  EXPECT_EQ(ParseDpkgTime("not a time at all, not at all"), base::Time{});
}

std::string localStamp(std::chrono::system_clock::time_point t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&s, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &tm);
  return out;
}

TEST(AppInstall, InstallsSinceThePreviousPollOnce) {
  testing::ScopedEnv tz("TZ", "Europe/Paris");
  ::tzset();
  testing::FixtureTree t;
  const std::string past = localStamp(std::chrono::system_clock::now() - 24h);
  t.Write("/var/log/dpkg.log",
          past + " startup archives unpack\n" + past + " install nmap:amd64 <none> 7.93+dfsg1-1\n" +
              past + " status installed nmap:amd64 7.93+dfsg1-1\n" + std::string(100 * 1024, 'x') +
              "\n" + past + " upgrade rsync:amd64 3.2.6-4 3.2.7-1\n" + past +
              " install libncurses6:amd64 <none> 6.4-4\n");
  AppInstallCollector c(10s, {.root = t.root()});
  auto r = c.CollectOnce({});  // the first poll: the whole log
  ASSERT_TRUE(r.ev);
  EXPECT_EQ(r.ev->severity, ucef::Severity::kMedium);
  EXPECT_EQ(r.ev->summary, "AppInstall: 1 installation(s) à examiner");
  EXPECT_EQ(r.ev->event_type, ucef::EventType::kLog);
  auto d = testing::Details(r);
  ASSERT_EQ(d["new_apps"].size(), 3u) << d.dump();
  EXPECT_EQ(d["new_apps"][0]["name"], "nmap");
  EXPECT_EQ(d["new_apps"][0]["version"], "7.93+dfsg1-1");
  EXPECT_EQ(d["new_apps"][0]["risk_level"], "high");
  EXPECT_EQ(d["new_apps"][0]["source"], "package_manager");
  EXPECT_EQ(d["new_apps"][1]["name"], "rsync");
  EXPECT_EQ(d["new_apps"][1]["version"], "3.2.7-1");  // the new version of an upgrade
  EXPECT_EQ(d["new_apps"][1]["risk_level"], "low");
  EXPECT_EQ(d["new_apps"][2]["risk_level"], "low");
  EXPECT_EQ(d["total_count"], 3);
  EXPECT_EQ(d["high_risk_count"], 1);

  EXPECT_FALSE(c.CollectOnce({}).ev);  // nothing new
  std::this_thread::sleep_for(1100ms);
  {
    std::ofstream log(t.root() + "/var/log/dpkg.log", std::ios::app);
    log << localStamp(std::chrono::system_clock::now()) << " install curl:amd64 <none> 7.88.1\n";
  }
  r = c.CollectOnce({});
  ASSERT_TRUE(r.ev);
  EXPECT_EQ(r.ev->summary, "AppInstall: 1 application(s) installée(s)");
  EXPECT_EQ(testing::Details(r)["new_apps"][0]["name"], "curl");
  EXPECT_FALSE(c.CollectOnce({}).ev);
}

TEST(AppInstall, RpmAndPacmanLogs) {
  testing::FixtureTree t;
  t.Write("/var/log/dnf.log",
          "2026-12-16T10:00:00+0000 INFO Installed: nano-7.2-2.fc38.x86_64\n"
          "2026-12-16T10:00:01+0000 DEBUG nothing here\n");
  t.Write("/var/log/pacman.log",
          "[2026-12-16T10:00:00+0100] [ALPM] installed nmap (7.94-1)\n"
          "[2026-12-16T10:00:00+0100] [ALPM] upgraded bash (5.2-1 -> 5.2-2)\n");
  auto d = testing::Details(AppInstallCollector(10s, {.root = t.root()}).CollectOnce({}));
  ASSERT_EQ(d["new_apps"].size(), 2u) << d.dump();
  EXPECT_EQ(d["new_apps"][0]["name"], "nano-7.2-2.fc38.x86_64");
  EXPECT_EQ(d["new_apps"][0]["risk_level"], "low");
  EXPECT_EQ(d["new_apps"][1]["name"], "nmap");
  EXPECT_EQ(d["new_apps"][1]["version"], "7.94-1");
  EXPECT_EQ(d["new_apps"][1]["risk_level"], "high");
}

TEST(SoftwareInventory, OSReleaseNames) {
  struct Case {
    const char* text;
    const char* product;
    const char* version;
  } cases[] = {
      {"NAME=\"Ubuntu\"\nID=ubuntu\nVERSION_ID=\"22.04\"\n", "ubuntu_linux", "22.04"},
      {"ID=debian\nVERSION_ID=\"12\"\n", "debian_linux", "12"},
      {"ID=\"rocky\"\nVERSION_ID=9.3\n", "enterprise_linux", "9.3"},
      {"ID=arch\n", "linux_kernel", ""},
      {"", "linux_kernel", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseOSRelease(c.text),
              std::make_pair(std::string(c.product), std::string(c.version)))
        << c.text;
  }
}

// The real dpkg-query and uname of this machine, with an os-release of the test's own.
TEST(SoftwareInventory, PackagesOSAndKernel) {
  testing::FixtureTree t;
  t.Write("/etc/os-release", "ID=ubuntu\nVERSION_ID=\"22.04\"\n");
  utsname u{};
  ::uname(&u);
  const std::string release = u.release;
  SoftwareInventoryCollector c(2min, {.root = t.root()});
  auto r = c.CollectOnce({});
  auto d = testing::Details(r);
  ASSERT_EQ(d["source"], "dpkg") << "this machine has dpkg";
  EXPECT_EQ(d["software"][0],
            nlohmann::json({{"name", "ubuntu_linux"}, {"version", "22.04"}, {"category", "os"}}));
  EXPECT_EQ(d["software"][1]["name"], "linux_kernel");
  EXPECT_EQ(d["software"][1]["version"], release.substr(0, release.find('-')));
  EXPECT_EQ(d["kernel_version"], release);
  EXPECT_EQ(d["os_product"], "ubuntu_linux");
  bool has_dpkg = false;
  for (const auto& s : d["software"]) has_dpkg |= s["name"] == "dpkg" && s["category"] == "deb";
  EXPECT_TRUE(has_dpkg);
  EXPECT_EQ(d["total_count"], d["software"].size());
  EXPECT_TRUE(d["scan_duration"].get<std::string>().ends_with("s"));
  EXPECT_EQ(r.ev->summary, fmt::format("SoftwareInventory: {} packages/apps found via dpkg",
                                       d["total_count"].get<int>()));

  // Without a package manager: the operating system and the kernel only.
  SoftwareInventoryCollector none(
      2min, {.root = t.root(), .dpkg_query = "/nonexistent/dpkg-query", .rpm = "/nonexistent/rpm"});
  d = testing::Details(none.CollectOnce({}));
  EXPECT_EQ(d["source"], "unknown");
  EXPECT_EQ(d["total_count"], 2);
}

}  // namespace
}  // namespace kesti::collectors
