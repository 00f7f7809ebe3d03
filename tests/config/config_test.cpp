#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "config/reference.h"
#include "logcapture.h"
#include "test_paths.h"
#include "testutil.h"

namespace kesti::config {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

// Clears the variables the loader reads, so the host's environment does not leak in.
class ConfigTest : public ::testing::Test {
 protected:
  ScopedEnv brokers_{"NORVA_KAFKA_BROKERS", std::nullopt};
  ScopedEnv enabled_{"NORVA_RESPONSE_ENABLED", std::nullopt};
  ScopedEnv dry_{"NORVA_RESPONSE_DRY_RUN", std::nullopt};
  ScopedEnv allowed_{"NORVA_RESPONSE_ALLOWED_ACTIONS", std::nullopt};
  testing::TempDir dir_;

  Config parse(const std::string& yaml) {
    auto c = Parse(yaml);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : Config{};
  }
};

TEST_F(ConfigTest, MissingFileUsesTheBuiltInText) {
  auto c = Load(dir_ / "absent.yaml");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->agent.location, "Bureau");
  EXPECT_EQ(c->agent.equipment_type, "workstation");
  EXPECT_EQ(c->agent.user_link_code, "");  // not linked: a shared demonstration code would be
  EXPECT_EQ(c->kafka.brokers, std::vector<std::string>{"localhost:9092"});
  EXPECT_EQ(c->kafka.topic, "cyber.raw");
  EXPECT_EQ(c->kafka.batch_size, 50);
  EXPECT_EQ(c->kafka.flush_interval_ms, 1000);
  EXPECT_EQ(c->kafka.retry_max, 3);
  EXPECT_EQ(c->kafka.sasl.mechanism, "PLAIN");
  EXPECT_TRUE(c->buffer.enabled);
  EXPECT_EQ(c->buffer.path, "/var/lib/kesti/buffer");
  EXPECT_EQ(c->buffer.max_size_mb, 100);
  EXPECT_EQ(c->buffer.flush_interval_seconds, 5);
  EXPECT_EQ(c->publisher.mode, "");
  EXPECT_TRUE(c->deduplication.enabled);
  EXPECT_EQ(c->deduplication.medium_cooldown_dur, 5min);
  EXPECT_EQ(c->deduplication.high_cooldown_dur, 3min);
  EXPECT_EQ(c->deduplication.critical_cooldown_dur, 1min);
  EXPECT_TRUE(c->response.enabled);
  EXPECT_FALSE(c->response.dry_run);
  EXPECT_EQ(c->response.default_policy, "require_approval");
  EXPECT_EQ(c->response.max_command_age_dur, 24h);
  EXPECT_FALSE(c->response.sign_details);
  EXPECT_EQ(c->response.program_timeout_dur, 60s);
  EXPECT_EQ(c->response.update_timeout_dur, 30min);
  EXPECT_EQ(c->response.policies,
            (std::map<std::string, std::string>{{"mail_connect_prompt", "auto"}}));
  EXPECT_EQ(c->collection.softwareinventory_interval_dur, 2min);
  EXPECT_EQ(c->collection.procevents_interval_dur, 2s);
  EXPECT_EQ(c->collection.useractivity_interval_dur, 5s);
  EXPECT_TRUE(c->filesystem.enabled);
  EXPECT_TRUE(c->filesystem.RecursiveEnabled());
  EXPECT_EQ(c->filesystem.DepthLimit(), 2);
  EXPECT_EQ(c->filesystem.WatchBudget(), 6000);
  EXPECT_EQ(c->filesystem.ransomware.mass_operation_threshold, 20);
  EXPECT_EQ(c->filesystem.ransomware.suspicious_extensions.size(), 12u);
  EXPECT_EQ(c->filesystem.ransomware.ransom_note_patterns.size(), 7u);
  const auto& w = c->filesystem.watch_paths;
  for (const char* p : {"/tmp", "/var/tmp", "/dev/shm", "/etc", "/etc/cron.d", "/usr/bin",
                        "C:\\Program Files", "C:\\Users\\Public", "/usr/lib/cron/tabs"}) {
    EXPECT_NE(std::find(w.begin(), w.end(), p), w.end()) << p;
  }
}

TEST_F(ConfigTest, BuiltInWatchListDropsUnsetWindowsVariables) {
  ScopedEnv pd("ProgramData", std::nullopt), ad("APPDATA", std::nullopt),
      sr("SystemRoot", std::nullopt), up("USERPROFILE", std::nullopt), tmp("TEMP", std::nullopt);
  auto c = Parse(kBuiltinConfig);
  ASSERT_TRUE(c);
  for (const auto& p : c->filesystem.watch_paths) EXPECT_EQ(p.find('%'), std::string::npos) << p;
  ScopedEnv set_pd("ProgramData", "/srv/pd");
  c = Parse(kBuiltinConfig);
  const auto& w = c->filesystem.watch_paths;
  EXPECT_NE(std::find(w.begin(), w.end(), "/srv/pd"), w.end());
  EXPECT_NE(
      std::find(w.begin(), w.end(), "/srv/pd\\Microsoft\\Windows\\Start Menu\\Programs\\StartUp"),
      w.end());
}

// A short file keeps every protection: what it leaves out takes the built-in value, what it
// writes out (false, 0, an empty list) is kept, and one line per section says which values came
// from the built-ins. Only the response engine stays off unless the file turns it on.
TEST_F(ConfigTest, AbsentKeysTakeTheBuiltInValuesAndWrittenOnesAreKept) {
  const Config builtin = *Parse(kBuiltinConfig);
  testing::LogCapture log;
  Config c = parse("kafka:\n  brokers: [\"10.0.0.5:9092\"]\n");
  EXPECT_EQ(c.kafka.brokers, std::vector<std::string>{"10.0.0.5:9092"});
  EXPECT_EQ(c.kafka.topic, "cyber.raw");
  EXPECT_EQ(c.kafka.batch_size, 50);
  EXPECT_TRUE(c.buffer.enabled);
  EXPECT_EQ(c.buffer.path, builtin.buffer.path);
  EXPECT_TRUE(c.deduplication.enabled);
  EXPECT_TRUE(c.filesystem.enabled);
  EXPECT_EQ(c.filesystem.watch_paths, builtin.filesystem.watch_paths);
  EXPECT_EQ(c.filesystem.ransomware.ransom_note_patterns,
            builtin.filesystem.ransomware.ransom_note_patterns);
  EXPECT_EQ(c.agent.equipment_type, "workstation");
  EXPECT_EQ(c.collection.softwareinventory_interval_dur, 2min);  // the built-in text's "2m"
  EXPECT_EQ(c.response.default_policy, "require_approval");
  EXPECT_FALSE(c.response.enabled);
  const std::string said = log.Text();
  EXPECT_EQ(log.Count("[config] buffer: not in the file, built-in values throughout"), 1u) << said;
  EXPECT_EQ(log.Count("[config] kafka: built-in values for batch_size, flush_interval_ms, "
                      "retry_max, sasl.*, tls.*, topic"),
            1u)
      << said;
  EXPECT_EQ(log.Count("[config] response: not in the file, built-in values throughout; enabled "
                      "is off until the file turns it on"),
            1u)
      << said;

  // Written out, even as false, 0 or empty: kept, and not said as built-in.
  log.Clear();
  c = parse(
      "buffer:\n  enabled: false\n  path: /srv/buf\n  max_size_mb: 0\n"
      "  flush_interval_seconds: 9\ndeduplication:\n  enabled: false\n"
      "collection:\n  disabled: []\nresponse:\n  enabled: true\n  policies: {}\n");
  EXPECT_FALSE(c.buffer.enabled);
  EXPECT_EQ(c.buffer.max_size_mb, 0);
  EXPECT_FALSE(c.deduplication.enabled);
  EXPECT_TRUE(c.response.enabled);
  EXPECT_TRUE(c.response.policies.empty());
  EXPECT_EQ(log.Count("[config] buffer:"), 0u) << log.Text();
  EXPECT_EQ(log.Count("enabled is off until the file turns it on"), 0u) << log.Text();
  EXPECT_EQ(log.Count("[config] deduplication: built-in values for critical_cooldown, "
                      "high_cooldown, medium_cooldown"),
            1u)
      << log.Text();
  // A sub-section written out is listed key by key.
  log.Clear();
  parse("kafka:\n  tls:\n    enabled: true\n");
  EXPECT_NE(log.Text().find("tls.ca_file, tls.cert_file"), std::string::npos) << log.Text();
  // The built-in text itself, used for a missing file, says nothing of the kind.
  log.Clear();
  ASSERT_TRUE(Parse(kBuiltinConfig));
  EXPECT_EQ(log.Count("built-in values"), 0u) << log.Text();
}

TEST_F(ConfigTest, DetectionListsWrittenOutEmptyAreKeptAndSaid) {
  testing::LogCapture log;
  Config c = parse(
      "filesystem:\n  watch_paths: []\n  ransomware:\n    ransom_note_patterns: []\n"
      "    suspicious_extensions: [\".x\"]\n");
  EXPECT_TRUE(c.filesystem.watch_paths.empty());
  EXPECT_TRUE(c.filesystem.ransomware.ransom_note_patterns.empty());
  EXPECT_EQ(c.filesystem.ransomware.suspicious_extensions, std::vector<std::string>{".x"});
  EXPECT_EQ(log.Count("[config] filesystem.watch_paths is empty: no file change is watched"), 1u);
  EXPECT_EQ(log.Count("[config] filesystem.ransomware.ransom_note_patterns is empty: the "
                      "ransom-note detection is off"),
            1u)
      << log.Text();
}

TEST_F(ConfigTest, UnknownKeysAreNamedWithTheNearestKnownOne) {
  struct Case {
    const char* yaml;
    const char* warning;  // nullptr: none
  } cases[] = {
      {"publsher:\n  mode: file\n", "[config] unknown key publsher (did you mean publisher?)"},
      {"publisher:\n  mdoe: file\n", "[config] unknown key publisher.mdoe (did you mean mode?)"},
      {"kafka:\n  tls:\n    enable: true\n",
       "[config] unknown key kafka.tls.enable (did you mean enabled?)"},
      {"filesystem:\n  watch_path: [/tmp]\n",
       "[config] unknown key filesystem.watch_path (did you mean watch_paths?)"},
      {"zzzzqqq: 1\n", "[config] unknown key zzzzqqq"},
      // The actions of the policies are the user's own names.
      {"response:\n  policies:\n    kill_process: auto\n", nullptr},
      {"publisher:\n  mode: file\n", nullptr},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    parse(c.yaml);
    if (!c.warning) {
      EXPECT_EQ(log.Text().find("unknown key"), std::string::npos) << c.yaml << log.Text();
      continue;
    }
    EXPECT_EQ(log.Count(c.warning), 1u) << c.yaml << log.Text();
    EXPECT_NE(log.Text().find("WARN"), std::string::npos) << log.Text();
  }
  testing::LogCapture log;
  parse(std::string(kBuiltinConfig));
  EXPECT_EQ(log.Text().find("unknown key"), std::string::npos) << log.Text();
}

TEST_F(ConfigTest, ValuesOutsideTheirSetAreLoadErrors) {
  const std::string pin(64, 'a');
  struct Case {
    std::string yaml;
    std::optional<std::string> error;  // none: loads
  } cases[] = {
      {"publisher:\n  mode: FILE\n",
       "config: publisher.mode must be kafka, file or both (got \"FILE\")"},
      {"publisher:\n  mode: jsonl\n",
       "config: publisher.mode must be kafka, file or both (got \"jsonl\")"},
      {"publisher:\n  mode: both\n", std::nullopt},
      {"kafka:\n  retry_max: -1\n", "config: kafka.retry_max must be 0 or more (got -1)"},
      {"kafka:\n  retry_max: 0\n", std::nullopt},
      {"kafka:\n  tls:\n    server_cert_sha256: abc\n",
       "config: kafka.tls.server_cert_sha256 must be 64 hexadecimal digits (the SHA-256 of the "
       "broker's certificate), got \"abc\""},
      {"kafka:\n  tls:\n    server_cert_sha256: " + pin.substr(1) + "g\n",
       "config: kafka.tls.server_cert_sha256 must be 64 hexadecimal digits (the SHA-256 of the "
       "broker's certificate), got \"" +
           pin.substr(1) + "g\""},
      {"kafka:\n  tls:\n    server_cert_sha256: \" " + std::string(64, 'F') + " \"\n",
       std::nullopt},
      {"collection:\n  disabled: [ntpmonitor, browser]\n", std::nullopt},
      {"collection:\n  disabled: [ntp]\n",
       "config: collection.disabled: unknown collector \"ntp\" (valid: cpu, memory, disk, "
       "hardware, fans, network, connectivity, websecurity, arpspoofing, ntpmonitor, process, "
       "processevents, browser, libinjection, rootkit, filesystem, downloads, fim, syslog, "
       "appinstall, softwareinventory, auth, dnssecurity, logtamper, selfprotect, "
       "binary_integrity, usb, useractivity, yarascan, heartbeat)"},
      {"network:\n  gateway_probe_port: 0\n",
       "config: network.gateway_probe_port must be 1 to 65535 (got 0)"},
      {"network:\n  connectivity_url: https://example.test/generate_204\n",
       "config: network.connectivity_url must be a plain http:// URL (got "
       "\"https://example.test/generate_204\")"},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.yaml);
    if (!c.error) {
      EXPECT_TRUE(got) << c.yaml << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got) << c.yaml;
    EXPECT_EQ(got.error().Message(), *c.error);
  }
  testing::LogCapture log;
  Config d = parse("deduplication:\n  high_cooldown: soon\n");
  EXPECT_EQ(d.deduplication.high_cooldown_dur, 3min);
  EXPECT_EQ(
      log.Count("[config] deduplication.high_cooldown=\"soon\" is not a duration, using 3m0s"), 1u)
      << log.Text();
}

// The servers the network collectors contact are settings: built in when absent, as written
// otherwise (a test points them at its own peers).
TEST_F(ConfigTest, NetworkEndpointsAreSettings) {
  Config d = parse("agent:\n  id: x\n");
  EXPECT_EQ(d.network.ntp_server, "pool.ntp.org");
  EXPECT_EQ(d.network.connectivity_url, "http://connectivitycheck.gstatic.com/generate_204");
  EXPECT_EQ(d.network.dns_test_names, (std::vector<std::string>{"dns.google", "cloudflare.com"}));
  EXPECT_EQ(d.network.gateway_probe_port, 80);
  EXPECT_TRUE(d.collection.disabled.empty());
  Config local = parse(
      "network:\n  ntp_server: 127.0.0.1:1123\n  connectivity_url: "
      "http://127.0.0.1:8080/generate_204\n  dns_test_names: [a.test]\n  gateway_probe_port: "
      "8081\n");
  EXPECT_EQ(local.network.ntp_server, "127.0.0.1:1123");
  EXPECT_EQ(local.network.connectivity_url, "http://127.0.0.1:8080/generate_204");
  EXPECT_EQ(local.network.dns_test_names, (std::vector<std::string>{"a.test"}));
  EXPECT_EQ(local.network.gateway_probe_port, 8081);
  // The built-in text says the same as the built-in values.
  auto builtin = Parse(kBuiltinConfig);
  ASSERT_TRUE(builtin);
  EXPECT_EQ(builtin->network.ntp_server, d.network.ntp_server);
  EXPECT_EQ(builtin->network.connectivity_url, d.network.connectivity_url);
  EXPECT_EQ(builtin->network.dns_test_names, d.network.dns_test_names);
  EXPECT_EQ(builtin->network.gateway_probe_port, d.network.gateway_probe_port);
}

TEST_F(ConfigTest, IntervalFallbacks) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"\"2s\"", 2s}, {"\"1m30s\"", 90s}, {"fast", 5s}, {"\"7\"", 5s},        {"0", 5s},
      {"\"0s\"", 5s}, {"\"-3s\"", 5s},    {"\"\"", 5s}, {"\"250ms\"", 250ms},
  };
  for (const auto& k : cases) {
    Config c = parse(std::string("collection:\n  cpu_interval: ") + k.text + "\n");
    EXPECT_EQ(c.collection.cpu_interval_dur, k.want) << k.text;
  }
  // A cooldown that parses is kept as written, zero included (no cooldown).
  Config c = parse("deduplication:\n  high_cooldown: 0s\n  critical_cooldown: bad\n");
  EXPECT_EQ(c.deduplication.high_cooldown_dur, 0s);
  EXPECT_EQ(c.deduplication.critical_cooldown_dur, 1min);
}

TEST_F(ConfigTest, AbsentTuningKeysTakeTheBuiltInValuesAndZeroIsKept) {
  Config absent = parse("kafka:\n  topic: t\nbuffer:\n  enabled: true\n");
  EXPECT_EQ(absent.kafka.batch_size, 50);
  EXPECT_EQ(absent.kafka.flush_interval_ms, 1000);
  EXPECT_EQ(absent.kafka.retry_max, 3);
  EXPECT_EQ(absent.buffer.max_size_mb, 100);
  EXPECT_EQ(absent.buffer.flush_interval_seconds, 5);
  Config zero = parse(
      "kafka:\n  batch_size: 0\n  flush_interval_ms: 0\n  retry_max: 0\n"
      "buffer:\n  max_size_mb: 0\n  flush_interval_seconds: 0\n");
  EXPECT_EQ(zero.kafka.batch_size, 0);
  EXPECT_EQ(zero.kafka.flush_interval_ms, 0);
  EXPECT_EQ(zero.kafka.retry_max, 0);
  EXPECT_EQ(zero.buffer.max_size_mb, 0);
  EXPECT_EQ(zero.buffer.flush_interval_seconds, 0);
}

TEST_F(ConfigTest, ExtremeValuesAreClampedAndSaidOnce) {
  testing::LogCapture log;
  Config c = parse(
      "collection:\n  cpu_interval: 1ns\n  memory_interval: 9000h\n  disk_interval: abc\n"
      "kafka:\n  flush_interval_ms: 99999999999\n"
      "buffer:\n  flush_interval_seconds: 9223372036854775807\n"
      "  max_size_mb: 9000000000000\n"
      "file:\n  flush_interval_seconds: 9223372036854775807\n  max_size_mb: 8796093022208\n"
      "  retention_days: 9223372036854775807\n"
      "agent:\n  location: " +
      std::string(3000, 'L') + "\n  equipment_type: " + std::string(1023, 'e') + "\u00e9\n");
  EXPECT_EQ(c.collection.cpu_interval_dur, 10ms);
  EXPECT_EQ(c.collection.memory_interval_dur, 24h);
  EXPECT_EQ(c.collection.disk_interval_dur, 30s);
  EXPECT_EQ(c.kafka.flush_interval_ms, 900000);
  EXPECT_EQ(c.buffer.flush_interval_seconds, 86400);
  EXPECT_EQ(c.file.flush_interval_seconds, 86400);
  EXPECT_EQ(c.buffer.max_size_mb, int64_t{1} << 20);
  EXPECT_EQ(c.file.max_size_mb, int64_t{1} << 20);
  EXPECT_EQ(c.file.retention_days, 36500);
  EXPECT_EQ(c.agent.location, std::string(1024, 'L'));
  EXPECT_EQ(c.agent.equipment_type, std::string(1023, 'e'));  // never half a character
  std::string text = log.Text();
  for (const char* line : {
           "[config] collection.cpu_interval=\"1ns\" out of range, using 10ms\n",
           "[config] collection.memory_interval=\"9000h\" out of range, using 24h0m0s\n",
           "[config] collection.disk_interval=\"abc\" is not a duration, using 30s\n",
           "[config] buffer.flush_interval_seconds=9223372036854775807 out of range, using 86400\n",
           "[config] agent.location is 3000 bytes long, cut to 1024\n",
       }) {
    EXPECT_EQ(log.Count(line), 1u) << line << text;
  }
}

TEST_F(ConfigTest, SyntaxAndTypeErrors) {
  const char* bad[] = {
      "agent: [\n",
      "kafka:\n  batch_size: many\n",
      "kafka:\n  brokers: localhost:9092\n",
      "kafka:\n  tls:\n    enabled: maybe\n",
      "agent: 5\n",
      "filesystem:\n  watch_paths:\n    - {a: b}\n",
      "- just\n- a list\n",
      "response:\n  policies: [a]\n",
  };
  for (const char* text : bad) {
    auto c = Parse(text);
    EXPECT_FALSE(c) << text;
  }
}

TEST_F(ConfigTest, LoadReportsUnreadableFile) {
  ASSERT_EQ(::mkdir((dir_ / "dir.yaml").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((dir_ / "fifo.yaml").c_str(), 0600), 0);
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "huge.yaml", std::string(5 << 20, '#'), 0600));
  // Files that never end or never answer give a clear error at once.
  for (const std::string& path :
       {dir_ / "dir.yaml", std::string("/dev/zero"), dir_ / "fifo.yaml"}) {
    auto c = Load(path);
    ASSERT_FALSE(c) << path;
    EXPECT_EQ(c.error().Message(), path + ": not a regular file");
  }
  auto huge = Load(dir_ / "huge.yaml");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().Message(), dir_ / "huge.yaml" + ": larger than 4194304 bytes");
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "bad.yaml", "agent: [\n", 0600));
  auto c = Load(dir_ / "bad.yaml");
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Message().find("line"), std::string::npos) << c.error().Message();
}

TEST_F(ConfigTest, FilesystemDerivedValues) {
  Config c = parse("filesystem:\n  max_depth: -1\n  max_watched_dirs: 10\n  recursive: false\n");
  EXPECT_EQ(c.filesystem.DepthLimit(), 2);
  EXPECT_EQ(c.filesystem.WatchBudget(), 10);
  EXPECT_FALSE(c.filesystem.RecursiveEnabled());
  c = parse("filesystem:\n  max_depth: 4\n");
  EXPECT_EQ(c.filesystem.DepthLimit(), 4);
  EXPECT_TRUE(c.filesystem.RecursiveEnabled());
}

TEST_F(ConfigTest, BrokerOverride) {
  const std::string yaml = "kafka:\n  brokers: [a:1]\n";
  {
    ScopedEnv env("NORVA_KAFKA_BROKERS", " b:2 , ,c:3 ");
    EXPECT_EQ(parse(yaml).kafka.brokers, (std::vector<std::string>{"b:2", "c:3"}));
  }
  for (const char* blank : {",,,", "  ", ""}) {
    ScopedEnv env("NORVA_KAFKA_BROKERS", blank);
    EXPECT_EQ(parse(yaml).kafka.brokers, std::vector<std::string>{"a:1"}) << blank;
  }
}

TEST_F(ConfigTest, ResponseSwitches) {
  const std::string yaml = "response:\n  enabled: false\n  dry_run: true\n";
  struct Case {
    std::optional<std::string> value;
    bool want;
  } cases[] = {{std::nullopt, false}, {" YeS ", true}, {"1", true},   {"on", true},
               {"TRUE", true},        {"", false},     {"no", false}, {"2", false}};
  for (const auto& k : cases) {
    ScopedEnv env("NORVA_RESPONSE_ENABLED", k.value);
    EXPECT_EQ(parse(yaml).response.enabled, k.want) << k.value.value_or("<unset>");
  }
  ScopedEnv dry("NORVA_RESPONSE_DRY_RUN", "");
  EXPECT_FALSE(parse(yaml).response.dry_run);
}

TEST_F(ConfigTest, CommandAgeLimit) {
  struct Case {
    const char* text;  // nullptr: key absent
    Duration want;
  } cases[] = {
      {nullptr, 24h}, {"90m", 90min}, {"0", Duration::zero()}, {"-1h", 24h}, {"soon", 24h}};
  for (const auto& k : cases) {
    std::string yaml = "response:\n  enabled: true\n";
    if (k.text) yaml += std::string("  max_command_age: \"") + k.text + "\"\n";
    EXPECT_EQ(parse(yaml).response.max_command_age_dur, k.want) << (k.text ? k.text : "<absent>");
  }
}

TEST_F(ConfigTest, ActionTimeLimitsAlwaysLimit) {
  testing::LogCapture log;
  struct Case {
    const char* text;  // nullptr: keys absent
    Duration program, update;
  } cases[] = {
      {nullptr, 60s, 30min}, {"5s", 5s, 5s},      {"0", 60s, 30min},  // no limit is not a limit
      {"-1m", 60s, 30min},   {"25h", 60s, 30min}, {"soon", 60s, 30min}};
  for (const auto& k : cases) {
    std::string yaml = "response:\n  enabled: true\n";
    if (k.text) {
      yaml += std::string("  program_timeout: \"") + k.text + "\"\n  update_timeout: \"" + k.text +
              "\"\n";
    }
    auto c = parse(yaml);
    EXPECT_EQ(c.response.program_timeout_dur, k.program) << (k.text ? k.text : "<absent>");
    EXPECT_EQ(c.response.update_timeout_dur, k.update) << (k.text ? k.text : "<absent>");
  }
  EXPECT_EQ(log.Count("[config] response.program_timeout=\"0\" is not a duration from 1s to 24h, "
                      "using 1m0s"),
            1u)
      << log.Text();
  EXPECT_EQ(log.Count("[config] response.update_timeout=\"soon\" is not a duration from 1s to 24h, "
                      "using 30m0s"),
            1u);
}

TEST_F(ConfigTest, AllowedActionsForbidEverythingElse) {
  ScopedEnv env("NORVA_RESPONSE_ALLOWED_ACTIONS", " kill_process, ,block_ip ");
  Config c = parse(
      "response:\n  default_policy: auto\n  policies:\n    mail_connect_prompt: auto\n"
      "    kill_process: auto\n");
  EXPECT_EQ(c.response.default_policy, "forbidden");
  EXPECT_EQ(c.response.policies,
            (std::map<std::string, std::string>{{"block_ip", "require_approval"},
                                                {"kill_process", "require_approval"},
                                                {"mail_connect_prompt", "auto"}}));
  ScopedEnv blank("NORVA_RESPONSE_ALLOWED_ACTIONS", "  ");
  EXPECT_EQ(parse("response:\n  default_policy: auto\n").response.default_policy, "auto");
}

// The configuration the package installs fits a machine on its own: events to files it keeps a
// while, nothing that contacts outside servers or takes commands, no placeholder, Linux paths
// only, and nothing the loader would warn about.
TEST_F(ConfigTest, TheShippedConfigurationFitsALoneMachine) {
  testing::LogCapture log;
  auto c = Load(std::string(KESTI_SOURCE_DIR) + "/packaging/agent.yaml");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(log.Count("unknown key"), 0u) << log.Text();
  EXPECT_EQ(log.Count("is empty"), 0u) << log.Text();
  EXPECT_EQ(c->publisher.mode, "file");
  EXPECT_EQ(c->file.output_dir, "/var/lib/kesti/events");
  EXPECT_TRUE(c->file.compress);
  EXPECT_GT(c->file.retention_days, 0);
  EXPECT_FALSE(c->response.enabled);
  EXPECT_TRUE(c->deduplication.enabled);
  EXPECT_TRUE(c->filesystem.enabled);
  for (const char* outside : {"browser", "connectivity", "websecurity", "ntpmonitor"}) {
    EXPECT_NE(std::find(c->collection.disabled.begin(), c->collection.disabled.end(), outside),
              c->collection.disabled.end())
        << outside;
  }
  const std::string text = *base::ReadFile(std::string(KESTI_SOURCE_DIR) + "/packaging/agent.yaml");
  for (const char* placeholder : {"Bureau", "DEMO", "demo-lab", "%", "C:\\", "/Library/"}) {
    EXPECT_EQ(text.find(placeholder), std::string::npos) << placeholder;
  }
}

// The configuration reference (docs/configuration.md) is the loader's own list of keys, each with
// a meaning and its built-in value: a key added to the loader without a meaning, or a reference
// that was not regenerated, fails here.
TEST(Reference, EveryKeyIsDocumentedAndTheReferenceIsCurrent) {
  EXPECT_EQ(UndocumentedKeys(), std::vector<std::string>{});
  EXPECT_EQ(StaleMeanings(), std::vector<std::string>{});
  const std::string table = ReferenceTable();
  EXPECT_NE(table.find("| `publisher.mode` | `kafka` | kafka, file or both (exactly). |"),
            std::string::npos)
      << table;
  const std::string doc = *base::ReadFile(std::string(KESTI_SOURCE_DIR) + "/docs/configuration.md");
  EXPECT_NE(doc.find(table), std::string::npos)
      << "docs/configuration.md's reference differs from the loader's; the table is:\n"
      << table;
}

}  // namespace
}  // namespace kesti::config
