// The agent's configuration: one YAML file read once at start-up (a built-in text when the file is
// missing), durations parsed with per-key fallbacks, environment overrides applied and the
// filesystem watch list expanded for this host. Read-only once loaded.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/result.h"
#include "base/time.h"

namespace kesti::config {

using base::Duration;

struct AgentConfig {
  std::string id;
  std::string location;
  std::string equipment_type;
  std::string user_link_code;
  std::string enrollment_key;
  std::string enroll_endpoint;
  std::string tenant_id;
};

// Each interval as written (`*_interval`) and as parsed (`*_interval_dur`). A parsed interval is
// always positive: text that does not parse, or parses to zero or less, gives the key's fallback.
struct CollectionConfig {
  std::string cpu_interval, memory_interval, disk_interval, network_interval, process_interval,
      hardware_interval, syslog_interval, logtamper_interval, arpspoofing_interval,
      softwareinventory_interval, selfprotect_interval, usb_interval, auth_interval, fim_interval,
      dnssecurity_interval, ntp_interval, libinjection_interval, rootkit_interval,
      binaryintegrity_interval, procevents_interval, useractivity_interval;
  Duration cpu_interval_dur{}, memory_interval_dur{}, disk_interval_dur{}, network_interval_dur{},
      process_interval_dur{}, hardware_interval_dur{}, syslog_interval_dur{},
      logtamper_interval_dur{}, arpspoofing_interval_dur{}, softwareinventory_interval_dur{},
      selfprotect_interval_dur{}, usb_interval_dur{}, auth_interval_dur{}, fim_interval_dur{},
      dnssecurity_interval_dur{}, ntp_interval_dur{}, libinjection_interval_dur{},
      rootkit_interval_dur{}, binaryintegrity_interval_dur{}, procevents_interval_dur{},
      useractivity_interval_dur{};
  std::vector<std::string> yarascan_paths;
  std::string yarascan_rules;
  int64_t yarascan_max_file_mb = 0;
  // Process starts and exits listed each second at most (their entries beyond are shed, INFO
  // first, and accounted for).
  int64_t procevents_max_per_s = 0;
  // Collectors that are not started, by name (each one of kCollectorNames).
  std::vector<std::string> disabled;
  // Where the log collectors read the journal: "" for the host's own, else a directory of
  // journal files.
  std::string journal_dir;
};

// Every collector's name, in the run loop's order.
// clang-format off
inline constexpr std::array<std::string_view, 30> kCollectorNames = {
    "cpu", "memory", "disk", "hardware", "fans", "network", "connectivity", "websecurity",
    "arpspoofing", "ntpmonitor", "process", "processevents", "browser", "libinjection", "rootkit",
    "filesystem", "downloads", "fim", "syslog", "appinstall", "softwareinventory", "auth",
    "dnssecurity", "logtamper", "selfprotect", "binary_integrity", "usb", "useractivity",
    "yarascan", "heartbeat"};
// clang-format on

// The servers and names the network collectors contact; each is a setting so that an
// installation (or a test) points them where it wants.
struct NetworkConfig {
  std::string ntp_server;                   // SNTP, port 123
  std::string connectivity_url;             // plain HTTP, answers 204
  std::vector<std::string> dns_test_names;  // resolved in turn until one resolves
  int64_t gateway_probe_port = 0;           // TCP port tried on the default gateway
};

struct RansomwareConfig {
  int64_t mass_operation_threshold = 0;
  int64_t mass_operation_window_seconds = 0;
  std::vector<std::string> suspicious_extensions;
  std::vector<std::string> ransom_note_patterns;
};

struct FilesystemConfig {
  bool enabled = false;
  std::vector<std::string> watch_paths;
  std::optional<bool> recursive;
  int64_t max_depth = 0;
  int64_t max_watched_dirs = 0;
  std::vector<std::string> exclude_dirs;
  RansomwareConfig ransomware;
  // What the home-relative entries of watch_paths name under each home ("" for a lone "~"), in
  // their order: a home created while the agent runs is watched for them too.
  std::vector<std::string> home_relative;

  bool RecursiveEnabled() const { return recursive.value_or(true); }
  int64_t WatchBudget() const { return max_watched_dirs > 0 ? max_watched_dirs : 6000; }
  int64_t DepthLimit() const { return max_depth > 0 ? max_depth : 2; }
};

struct PublisherConfig {
  std::string mode;
};

struct KafkaTLSConfig {
  bool enabled = false;
  std::string cert_file;
  std::string key_file;
  std::string ca_file;
  bool skip_verify = false;
  std::string server_cert_sha256;
};

struct KafkaSASLConfig {
  bool enabled = false;
  std::string mechanism;
  std::string username;
  std::string password;
};

struct KafkaConfig {
  std::vector<std::string> brokers;
  std::string topic;
  int64_t batch_size = 0;
  int64_t flush_interval_ms = 0;
  int64_t retry_max = 0;
  KafkaTLSConfig tls;
  KafkaSASLConfig sasl;
};

struct FilePublisherConfig {
  std::string output_dir;
  std::string file_name;
  int64_t max_size_mb = 0;
  bool compress = false;
  int64_t flush_interval_seconds = 0;
  int64_t retention_days = 0;
};

struct BufferConfig {
  bool enabled = false;
  std::string path;
  int64_t max_size_mb = 0;
  int64_t flush_interval_seconds = 0;
};

struct DedupConfig {
  bool enabled = false;
  std::string medium_cooldown, high_cooldown, critical_cooldown;
  // Parsed as written; zero or negative means no cooldown.
  Duration medium_cooldown_dur{}, high_cooldown_dur{}, critical_cooldown_dur{};
};

struct ResponseConfig {
  bool enabled = false;
  bool dry_run = false;
  std::string command_topic;
  std::string result_topic;
  std::string group_id;
  std::string quarantine_dir;
  std::string scripts_dir;
  std::string default_policy;
  std::map<std::string, std::string> policies;
  // The age past which a command dated in RFC 3339 is refused; "0" turns the check off.
  std::string max_command_age;
  Duration max_command_age_dur{};
  // The signature covers the command's details too (the back end signs them).
  bool sign_details = false;
  // The time limit of the programs actions run, and of package updates ("60s" and "30m").
  std::string program_timeout, update_timeout;
  Duration program_timeout_dur{}, update_timeout_dur{};
};

struct Config {
  AgentConfig agent;
  CollectionConfig collection;
  NetworkConfig network;
  FilesystemConfig filesystem;
  PublisherConfig publisher;
  KafkaConfig kafka;
  FilePublisherConfig file;
  BufferConfig buffer;
  DedupConfig deduplication;
  ResponseConfig response;

  // Replaces the watch list by its expansion for this host: every result of expandHomePaths for
  // each entry in order, empty strings and repeats left out.
  void normalizeWatchPaths();
};

// The configuration text used when the file does not exist.
extern const std::string_view kBuiltinConfig;

// Every key the loader reads, by its dotted path, sorted (the sections themselves left out).
std::vector<std::string> KnownKeyNames();

// Loads path, or the built-in text when path does not exist.
base::Result<Config> Load(const std::string& path);

// Parses YAML text into a Config (durations, overrides and watch-list normalisation included).
base::Result<Config> Parse(std::string_view yaml_text);

// Watch-path expansion.
// One entry expanded for the agent's own account; "" means the entry is dropped.
std::string ExpandPath(std::string_view entry);
// The rest after "~/" or "~\" (or "" for a lone "~"), and whether the entry is home-relative.
std::pair<std::string, bool> homeRelative(std::string_view entry);
// Where the human homes are.
inline constexpr std::string_view kHomeRoot = "/home";
// Whether an entry of the home root, by its name, is a human home: not hidden, not a shared one.
bool isHumanHomeName(std::string_view name);
// Human home directories: the directories of home_root whose names are human homes, in name
// order, then HOME when it is a directory not already listed.
std::vector<std::string> humanHomeDirs(const std::string& home_root = std::string(kHomeRoot));
// Every path one entry stands for.
std::vector<std::string> expandHomePaths(std::string_view entry,
                                         const std::vector<std::string>& homes);
std::vector<std::string> expandHomePaths(std::string_view entry);

using base::CleanPath;

// Truth value of an environment string: "1", "on", "yes", "true" after trimming and lower-casing.
bool EnvTruth(std::string_view value);

}  // namespace kesti::config
