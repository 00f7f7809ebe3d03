#include "agent/check_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

#include "base/time.h"
#include "logger/logger.h"

namespace kesti::agent {

namespace {

std::string masked(const std::string& secret) { return secret.empty() ? "" : "********"; }

std::string duration(const std::string& written, base::Duration parsed) {
  return written.empty() ? base::FormatDuration(parsed)
                         : base::FormatDuration(parsed) + " (" + written + ")";
}

}  // namespace

nlohmann::ordered_json EffectiveConfig(const config::Config& c) {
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
      {"publisher", {{"mode", c.publisher.mode}}},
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

int RunCheckConfig(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    std::cout << "error: " << path << ": no such file (the agent would run on its built-in "
              << "configuration)\n";
    return 1;
  }
  // The loader's warnings, as the agent would log them.
  std::cout.flush();
  logger::InitTo(false, STDOUT_FILENO);
  auto loaded = config::Load(path);
  if (!loaded) {
    std::cout << "error: " << loaded.error().Message() << "\n";
    return 1;
  }
  const config::Config& c = *loaded;
  // Files the configuration names that the agent reads.
  auto need = [&](const std::string& key, const std::string& file, bool dir) {
    if (file.empty()) return;
    struct stat f;
    if (::stat(file.c_str(), &f) != 0) {
      std::cout << "warning: " << key << ": " << file << ": no such "
                << (dir ? "directory" : "file") << "\n";
    } else if (dir != S_ISDIR(f.st_mode)) {
      std::cout << "warning: " << key << ": " << file << ": not a " << (dir ? "directory" : "file")
                << "\n";
    }
  };
  if (c.kafka.tls.enabled) {
    need("kafka.tls.ca_file", c.kafka.tls.ca_file, false);
    need("kafka.tls.cert_file", c.kafka.tls.cert_file, false);
    need("kafka.tls.key_file", c.kafka.tls.key_file, false);
  }
  need("collection.journal_dir", c.collection.journal_dir, true);
  if (!c.collection.yarascan_rules.empty()) {
    struct stat f;
    if (::stat(c.collection.yarascan_rules.c_str(), &f) != 0) {
      std::cout << "warning: collection.yarascan_rules: " << c.collection.yarascan_rules
                << ": no such file or directory\n";
    }
  }
  std::vector<std::string> absent;
  for (const auto& p : c.filesystem.watch_paths) {
    if (::stat(p.c_str(), &st) != 0) absent.push_back(p);
  }
  if (!absent.empty()) {
    std::cout << "note: " << absent.size() << " of " << c.filesystem.watch_paths.size()
              << " filesystem.watch_paths do not exist on this host (watched once they do):";
    for (size_t i = 0; i < absent.size() && i < 5; ++i) std::cout << " " << absent[i];
    std::cout << (absent.size() > 5 ? " ...\n" : "\n");
  }
  std::cout << "effective configuration:\n" << EffectiveConfig(c).dump(2) << "\n";
  return 0;
}

}  // namespace kesti::agent
