#include "agent/systemd.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "testutil.h"

namespace kesti::agent {
namespace {

using testing::TempDir;

struct Rig {
  TempDir dir;
  ServiceEnv env{dir / "units", dir / "systemd-running", dir / "bin"};
  std::string log = dir / "calls";
  Rig() {
    std::filesystem::create_directory(dir / "bin");
    EXPECT_TRUE(base::WriteFileAtomic(dir / "bin/systemctl",
                                      "#!/bin/sh\necho \"systemctl $*\" >> " + log + "\n", 0755));
  }
  std::string unit() const {
    return base::ReadFile(env.unit_dir + "/KestiAgent.service").value_or("");
  }
  std::string calls() const { return base::ReadFile(log).value_or(""); }
};

TEST(ControlService, InstallWritesTheUnitEvenWithoutSystemdAndSaysSo) {
  Rig r;
  auto s =
      ControlService("install", "/usr/bin/kesti-agent",
                     {"--config", "/etc/kesti/agent yaml", "--broker", "10.0.0.5:9092"}, r.env);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "le gestionnaire de service systemd ne tourne pas sur cette "
            "machine (unité écrite : " +
                r.env.unit_dir + "/KestiAgent.service)");
  const std::string unit = r.unit();
  EXPECT_NE(unit.find("ExecStart=\"/usr/bin/kesti-agent\" \"--config\" \"/etc/kesti/agent yaml\" "
                      "\"--broker\" \"10.0.0.5:9092\"\n"),
            std::string::npos)
      << unit;
  for (const char* line :
       {"Restart=always\n", "After=network-online.target\n", "WantedBy=multi-user.target\n",
        "NoNewPrivileges=yes\n", "LimitNOFILE=65536\n", "RuntimeDirectoryPreserve=yes\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  }
  for (const char* hiding : {"ProtectHome", "ProtectSystem", "PrivateTmp", "PrivateDevices"}) {
    EXPECT_EQ(unit.find(hiding), std::string::npos) << hiding;
  }
  EXPECT_EQ(r.calls(), "");
  // systemd's own check of the unit (with an executable that exists), when its analyzer is there.
  if (std::filesystem::exists("/usr/bin/systemd-analyze")) {
    const std::string path = r.dir / "KestiAgent.service";
    ASSERT_TRUE(
        base::WriteFileAtomic(path, UnitText("/bin/true", {"--config", "/etc/kesti/a"}), 0644));
    std::string out;
    FILE* p =
        ::popen(("systemd-analyze verify --man=no " + path + " 2>&1; echo rc=$?").c_str(), "r");
    char buf[4096];
    size_t n;
    while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (p) ::pclose(p);
    EXPECT_EQ(out, "rc=0\n");
  }
}

TEST(ControlService, ActionsThroughSystemctlAndAnUnknownOne) {
  Rig r;
  ASSERT_TRUE(base::WriteFileAtomic(r.env.systemd_marker, "", 0644));
  ASSERT_TRUE(ControlService("install", "/usr/bin/kesti-agent", {}, r.env));
  EXPECT_NE(r.unit().find("ExecStart=\"/usr/bin/kesti-agent\"\n"), std::string::npos);
  for (const char* a : {"start", "restart", "stop"}) {
    ASSERT_TRUE(ControlService(a, "/usr/bin/kesti-agent", {}, r.env)) << a;
  }
  ASSERT_TRUE(ControlService("uninstall", "/usr/bin/kesti-agent", {}, r.env));
  EXPECT_FALSE(std::filesystem::exists(r.env.unit_dir + "/KestiAgent.service"));
  EXPECT_EQ(r.calls(),
            "systemctl daemon-reload\nsystemctl enable KestiAgent.service\n"
            "systemctl start KestiAgent.service\nsystemctl restart KestiAgent.service\n"
            "systemctl stop KestiAgent.service\nsystemctl stop KestiAgent.service\n"
            "systemctl disable KestiAgent.service\nsystemctl daemon-reload\n");
  EXPECT_EQ(ControlService("reload", "/usr/bin/kesti-agent", {}, r.env).error().Message(),
            "action inconnue");
  std::filesystem::remove(r.env.systemd_marker);
  EXPECT_EQ(ControlService("start", "/usr/bin/kesti-agent", {}, r.env).error().Message(),
            "le gestionnaire de service systemd ne tourne pas sur cette machine");
}

TEST(UnitText, SpecifiersAndVariablesAreEscaped) {
  std::string unit = UnitText("/opt/k/kesti-agent", {"--config", "/etc/100%/$HOME\"x"});
  EXPECT_NE(unit.find(R"(ExecStart="/opt/k/kesti-agent" "--config" "/etc/100%%/$$HOME\"x")"),
            std::string::npos)
      << unit;
}

}  // namespace
}  // namespace kesti::agent
