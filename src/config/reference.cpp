#include "config/reference.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/time.h"

namespace kesti::config {

namespace {

std::string masked(const std::string& secret) { return secret.empty() ? "" : "********"; }

std::string duration(const std::string& written, base::Duration parsed) {
  const std::string text = base::FormatDuration(parsed);
  return written.empty() || written == text ? text : text + " (" + written + ")";
}

}  // namespace

nlohmann::ordered_json EffectiveConfig(const Config& c) {
  using J = nlohmann::ordered_json;
  const auto& a = c.agent;
  const auto& col = c.collection;
  J collection = J::object();
  const std::pair<const char*, std::pair<const std::string*, const base::Duration*>> intervals[] = {
      {"cpu_interval", {&col.cpu_interval, &col.cpu_interval_dur}},
      {"memory_interval", {&col.memory_interval, &col.memory_interval_dur}},
      {"disk_interval", {&col.disk_interval, &col.disk_interval_dur}},
      {"network_interval", {&col.network_interval, &col.network_interval_dur}},
      {"process_interval", {&col.process_interval, &col.process_interval_dur}},
      {"hardware_interval", {&col.hardware_interval, &col.hardware_interval_dur}},
      {"syslog_interval", {&col.syslog_interval, &col.syslog_interval_dur}},
      {"logtamper_interval", {&col.logtamper_interval, &col.logtamper_interval_dur}},
      {"arpspoofing_interval", {&col.arpspoofing_interval, &col.arpspoofing_interval_dur}},
      {"softwareinventory_interval",
       {&col.softwareinventory_interval, &col.softwareinventory_interval_dur}},
      {"selfprotect_interval", {&col.selfprotect_interval, &col.selfprotect_interval_dur}},
      {"usb_interval", {&col.usb_interval, &col.usb_interval_dur}},
      {"auth_interval", {&col.auth_interval, &col.auth_interval_dur}},
      {"fim_interval", {&col.fim_interval, &col.fim_interval_dur}},
      {"dnssecurity_interval", {&col.dnssecurity_interval, &col.dnssecurity_interval_dur}},
      {"ntp_interval", {&col.ntp_interval, &col.ntp_interval_dur}},
      {"libinjection_interval", {&col.libinjection_interval, &col.libinjection_interval_dur}},
      {"rootkit_interval", {&col.rootkit_interval, &col.rootkit_interval_dur}},
      {"binaryintegrity_interval",
       {&col.binaryintegrity_interval, &col.binaryintegrity_interval_dur}},
      {"procevents_interval", {&col.procevents_interval, &col.procevents_interval_dur}},
      {"useractivity_interval", {&col.useractivity_interval, &col.useractivity_interval_dur}},
  };
  for (const auto& [key, v] : intervals) collection[key] = duration(*v.first, *v.second);
  collection["yarascan_paths"] = col.yarascan_paths;
  collection["yarascan_rules"] = col.yarascan_rules;
  collection["yarascan_max_file_mb"] = col.yarascan_max_file_mb;
  collection["procevents_max_per_s"] = col.procevents_max_per_s;
  collection["disabled"] = col.disabled;
  collection["journal_dir"] = col.journal_dir;

  const auto& fs = c.filesystem;
  const auto& k = c.kafka;
  const auto& r = c.response;
  const auto& d = c.deduplication;
  return J{
      {"agent",
       {{"id", a.id},
        {"location", a.location},
        {"equipment_type", a.equipment_type},
        {"user_link_code", a.user_link_code},
        {"enrollment_key", masked(a.enrollment_key)},
        {"enroll_endpoint", a.enroll_endpoint},
        {"tenant_id", a.tenant_id}}},
      {"collection", collection},
      {"network",
       {{"ntp_server", c.network.ntp_server},
        {"connectivity_url", c.network.connectivity_url},
        {"dns_test_names", c.network.dns_test_names},
        {"gateway_probe_port", c.network.gateway_probe_port}}},
      {"filesystem",
       {{"enabled", fs.enabled},
        {"watch_paths", fs.watch_paths},
        {"recursive", fs.RecursiveEnabled()},
        {"max_depth", fs.DepthLimit()},
        {"max_watched_dirs", fs.WatchBudget()},
        {"exclude_dirs", fs.exclude_dirs},
        {"ransomware",
         {{"mass_operation_threshold", fs.ransomware.mass_operation_threshold},
          {"mass_operation_window_seconds", fs.ransomware.mass_operation_window_seconds},
          {"suspicious_extensions", fs.ransomware.suspicious_extensions},
          {"ransom_note_patterns", fs.ransomware.ransom_note_patterns}}}}},
      {"publisher", {{"mode", c.publisher.mode.empty() ? "kafka" : c.publisher.mode}}},
      {"kafka",
       {{"brokers", k.brokers},
        {"topic", k.topic},
        {"batch_size", k.batch_size},
        {"flush_interval_ms", k.flush_interval_ms},
        {"retry_max", k.retry_max},
        {"tls",
         {{"enabled", k.tls.enabled},
          {"cert_file", k.tls.cert_file},
          {"key_file", k.tls.key_file},
          {"ca_file", k.tls.ca_file},
          {"skip_verify", k.tls.skip_verify},
          {"server_cert_sha256", k.tls.server_cert_sha256}}},
        {"sasl",
         {{"enabled", k.sasl.enabled},
          {"mechanism", k.sasl.mechanism},
          {"username", k.sasl.username},
          {"password", masked(k.sasl.password)}}}}},
      {"file",
       {{"output_dir", c.file.output_dir},
        {"file_name", c.file.file_name},
        {"max_size_mb", c.file.max_size_mb},
        {"compress", c.file.compress},
        {"flush_interval_seconds", c.file.flush_interval_seconds},
        {"retention_days", c.file.retention_days}}},
      {"buffer",
       {{"enabled", c.buffer.enabled},
        {"path", c.buffer.path},
        {"max_size_mb", c.buffer.max_size_mb},
        {"flush_interval_seconds", c.buffer.flush_interval_seconds}}},
      {"deduplication",
       {{"enabled", d.enabled},
        {"medium_cooldown", duration(d.medium_cooldown, d.medium_cooldown_dur)},
        {"high_cooldown", duration(d.high_cooldown, d.high_cooldown_dur)},
        {"critical_cooldown", duration(d.critical_cooldown, d.critical_cooldown_dur)}}},
      {"response",
       {{"enabled", r.enabled},
        {"dry_run", r.dry_run},
        {"command_topic", r.command_topic},
        {"result_topic", r.result_topic},
        {"group_id", r.group_id},
        {"quarantine_dir", r.quarantine_dir},
        {"scripts_dir", r.scripts_dir},
        {"default_policy", r.default_policy},
        {"policies", r.policies},
        {"max_command_age", duration(r.max_command_age, r.max_command_age_dur)},
        {"sign_details", r.sign_details},
        {"program_timeout", duration(r.program_timeout, r.program_timeout_dur)},
        {"update_timeout", duration(r.update_timeout, r.update_timeout_dur)}}},
  };
}

namespace {

// What each key means; the keys are the loader's (KnownKeyNames).
const std::map<std::string, std::string>& meanings() {
  static const std::map<std::string, std::string> m = {
      {"agent.id",
       "The agent's identity; empty: made once and kept in agent-id (NORVA_AGENT_ID wins)."},
      {"agent.location", "Where the machine is, copied into every event."},
      {"agent.equipment_type",
       "What the machine is (workstation, server...), copied into every event."},
      {"agent.user_link_code", "The code that links the machine to its user in the back end."},
      {"agent.enrollment_key",
       "Secret given once to the enrollment endpoint to obtain the tenant (masked by "
       "-check-config)."},
      {"agent.enroll_endpoint", "HTTPS address of the enrollment service."},
      {"agent.tenant_id", "The tenant, when it is known without enrollment."},
      {"collection.cpu_interval", "Period of the cpu collector."},
      {"collection.memory_interval", "Period of the memory collector."},
      {"collection.disk_interval", "Period of the disk collector."},
      {"collection.network_interval", "Period of network, connectivity, browser and websecurity."},
      {"collection.process_interval", "Period of the process list report."},
      {"collection.hardware_interval", "Period of hardware and fans."},
      {"collection.syslog_interval", "Period of syslog and appinstall."},
      {"collection.logtamper_interval", "Period of logtamper."},
      {"collection.arpspoofing_interval",
       "Period of the ARP table check (neighbour updates are heard at once)."},
      {"collection.softwareinventory_interval", "Period of the software inventory."},
      {"collection.selfprotect_interval", "Period of selfprotect."},
      {"collection.usb_interval", "Period of the USB listing (uevents trigger one at once)."},
      {"collection.auth_interval", "Period of auth."},
      {"collection.fim_interval", "Period of the file integrity check."},
      {"collection.dnssecurity_interval", "Period of dnssecurity."},
      {"collection.ntp_interval", "Period of ntpmonitor."},
      {"collection.libinjection_interval", "Period of libinjection (50 processes a cycle)."},
      {"collection.rootkit_interval", "Period of rootkit."},
      {"collection.binaryintegrity_interval", "Period of the executable's digest check."},
      {"collection.procevents_interval",
       "Period of processevents' report (starts are heard as they happen)."},
      {"collection.useractivity_interval", "Poll of the desktop's window in front and idle time."},
      {"collection.yarascan_paths",
       "Directories the YARA scan watches; empty: /tmp, /var/tmp, /dev/shm and ~/Downloads."},
      {"collection.yarascan_rules", "YARA rules file or directory; empty: /etc/kesti/yara_rules."},
      {"collection.yarascan_max_file_mb", "Larger files are not scanned; 0: the built-in limit."},
      {"collection.procevents_max_per_s",
       "Process starts and exits listed per second at most; beyond, INFO entries are shed first "
       "and the loss is recorded."},
      {"collection.disabled", "Collectors not started, by name."},
      {"collection.journal_dir",
       "Journal files the log collectors read; empty: the host's journal."},
      {"network.ntp_server", "SNTP server the clock is measured against."},
      {"network.connectivity_url", "Plain-HTTP address answering 204 for the connectivity check."},
      {"network.dns_test_names", "Names resolved in turn by the connectivity check."},
      {"network.gateway_probe_port", "TCP port tried on the default gateway."},
      {"filesystem.enabled", "Whether the filesystem collector runs."},
      {"filesystem.watch_paths",
       "Roots watched for changes (~ is each user's home); written empty, the watch is off."},
      {"filesystem.recursive", "Whether the inotify watch goes into subdirectories."},
      {"filesystem.max_depth", "Levels of subdirectories under inotify; 0: 2."},
      {"filesystem.max_watched_dirs", "Directory budget of the inotify watch; 0: 6000."},
      {"filesystem.exclude_dirs", "Directory names never watched, besides the built-in ones."},
      {"filesystem.ransomware.mass_operation_threshold",
       "Distinct files changed within the window that make a mass operation; 0: 50."},
      {"filesystem.ransomware.mass_operation_window_seconds",
       "The mass-operation window; 0: the built-in one."},
      {"filesystem.ransomware.suspicious_extensions", "Extensions whose creation is HIGH."},
      {"filesystem.ransomware.ransom_note_patterns",
       "Name fragments of ransom notes (CRITICAL on creation)."},
      {"publisher.mode", "kafka, file or both (exactly)."},
      {"kafka.brokers", "host:port of each broker (NORVA_KAFKA_BROKERS and -broker win)."},
      {"kafka.topic", "Topic of the events."},
      {"kafka.batch_size", "Events per producer batch."},
      {"kafka.flush_interval_ms", "Longest wait before a batch leaves."},
      {"kafka.retry_max", "Delivery retries before an event goes to the buffer."},
      {"kafka.tls.enabled", "TLS for every broker connection."},
      {"kafka.tls.cert_file", "Client certificate (PEM)."},
      {"kafka.tls.key_file", "Client key (PEM)."},
      {"kafka.tls.ca_file", "Certificate authorities that sign the brokers' certificates."},
      {"kafka.tls.skip_verify",
       "Skip chain verification (with a pin, only the pinned certificate passes)."},
      {"kafka.tls.server_cert_sha256",
       "Pin: lower-case hex SHA-256 of the broker's leaf certificate in DER."},
      {"kafka.sasl.enabled", "SASL authentication."},
      {"kafka.sasl.mechanism", "PLAIN, SCRAM-SHA-256 or SCRAM-SHA-512."},
      {"kafka.sasl.username", "SASL user."},
      {"kafka.sasl.password", "SASL password (masked by -check-config)."},
      {"file.output_dir",
       "Directory of the event files; empty: $NORVA_EVENTS_DIR, else /var/log/kesti/events."},
      {"file.file_name", "Prefix of the daily event files."},
      {"file.max_size_mb", "Size that starts a day's next file; 0: none."},
      {"file.compress", "Finished files become .jsonl.gz."},
      {"file.flush_interval_seconds", "Period of the flush to disk."},
      {"file.retention_days", "Own files older than this are removed; 0: kept."},
      {"buffer.enabled", "The encrypted outage buffer."},
      {"buffer.path", "Directory of the buffer (must be the agent's and closed to others)."},
      {"buffer.max_size_mb", "Size past which the oldest buffered events are dropped."},
      {"buffer.flush_interval_seconds", "Period of the replay and broker probe."},
      {"deduplication.enabled", "Suppress an alert repeated within its severity's cooldown."},
      {"deduplication.medium_cooldown", "Cooldown of MEDIUM alerts."},
      {"deduplication.high_cooldown", "Cooldown of HIGH alerts."},
      {"deduplication.critical_cooldown", "Cooldown of CRITICAL alerts."},
      {"response.enabled", "Take signed commands from the back end (NORVA_RESPONSE_ENABLED wins)."},
      {"response.dry_run", "Answer dry_run instead of acting (NORVA_RESPONSE_DRY_RUN wins)."},
      {"response.command_topic", "Topic of the commands."},
      {"response.result_topic", "Topic of the results."},
      {"response.group_id", "Consumer group; empty: norva-response- and the identity."},
      {"response.quarantine_dir", "Where quarantined files go; empty: /var/kesti/quarantine."},
      {"response.scripts_dir", "Directory of the signed scripts run_script may run."},
      {"response.default_policy",
       "auto, require_approval or forbidden for actions without a policy."},
      {"response.policies", "Policy per action name."},
      {"response.max_command_age", "Older commands are refused; 0: no age check."},
      {"response.sign_details", "The signature covers the command's details."},
      {"response.program_timeout", "Time limit of the programs actions run."},
      {"response.update_timeout", "Time limit of a package update."},
  };
  return m;
}

// The value at a dotted path of the effective configuration, as a table cell.
std::string cell(const nlohmann::ordered_json& doc, const std::string& key) {
  const nlohmann::ordered_json* at = &doc;
  size_t from = 0;
  while (true) {
    const size_t dot = key.find('.', from);
    const std::string part = key.substr(from, dot == std::string::npos ? dot : dot - from);
    if (!at->is_object() || !at->contains(part)) return "";
    at = &(*at)[part];
    if (dot == std::string::npos) break;
    from = dot + 1;
  }
  std::string text = at->is_string() ? at->get<std::string>() : at->dump();
  if (text.size() > 60) text = text.substr(0, 57) + "...";
  std::string out;
  for (char c : text) out += c == '|' ? std::string("\\|") : std::string(1, c);
  return out.empty() ? "" : "`" + out + "`";
}

}  // namespace

std::string ReferenceTable() {
  const auto builtin = Parse(kBuiltinConfig);
  const nlohmann::ordered_json effective =
      builtin ? EffectiveConfig(*builtin) : nlohmann::ordered_json::object();
  std::string out = "| key | built-in value | meaning |\n|---|---|---|\n";
  for (const auto& key : KnownKeyNames()) {
    auto m = meanings().find(key);
    // Expanded for each host's home directories: the list itself is in the built-in text.
    const std::string value = key == "filesystem.watch_paths"
                                  ? std::string("the built-in list (`-check-config` shows it)")
                                  : cell(effective, key);
    out += fmt::format("| `{}` | {} | {} |\n", key, value, m == meanings().end() ? "" : m->second);
  }
  return out;
}

std::vector<std::string> UndocumentedKeys() {
  std::vector<std::string> out;
  for (const auto& key : KnownKeyNames()) {
    if (!meanings().contains(key)) out.push_back(key);
  }
  return out;
}

std::vector<std::string> StaleMeanings() {
  const auto known = KnownKeyNames();
  std::vector<std::string> out;
  for (const auto& [key, text] : meanings()) {
    if (std::find(known.begin(), known.end(), key) == known.end()) out.push_back(key);
  }
  return out;
}

}  // namespace kesti::config
