#include "config/checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "base/text.h"
#include "logger/logger.h"

namespace kesti::config::checks {

namespace {

constexpr size_t kMaxEventString = 1024;
constexpr base::Duration kMinInterval = std::chrono::milliseconds(10);
constexpr base::Duration kDefaultCommandAge = std::chrono::hours(24);
constexpr base::Duration kDefaultProgramTimeout = std::chrono::seconds(60);
constexpr base::Duration kDefaultUpdateTimeout = std::chrono::minutes(30);
constexpr base::Duration kMaxPeriod = std::chrono::hours(24);
constexpr int64_t kMaxPeriodSeconds = 86400;
constexpr int64_t kMaxLingerMs = 900000;  // the Kafka client's own limit
constexpr int64_t kMaxBatch = 1000000, kMaxRetries = 1000000;
constexpr int64_t kMaxSizeMB = int64_t{1} << 20;  // 1 TiB: bytes stay far from overflowing
constexpr int64_t kMaxRetentionDays = 36500;

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

const IntervalKey kIntervals[] = {
    {"cpu_interval", &CollectionConfig::cpu_interval, &CollectionConfig::cpu_interval_dur,
     seconds(5)},
    {"memory_interval", &CollectionConfig::memory_interval, &CollectionConfig::memory_interval_dur,
     seconds(5)},
    {"disk_interval", &CollectionConfig::disk_interval, &CollectionConfig::disk_interval_dur,
     seconds(30)},
    {"network_interval", &CollectionConfig::network_interval,
     &CollectionConfig::network_interval_dur, seconds(5)},
    {"process_interval", &CollectionConfig::process_interval,
     &CollectionConfig::process_interval_dur, seconds(10)},
    {"hardware_interval", &CollectionConfig::hardware_interval,
     &CollectionConfig::hardware_interval_dur, seconds(60)},
    {"syslog_interval", &CollectionConfig::syslog_interval, &CollectionConfig::syslog_interval_dur,
     seconds(10)},
    {"logtamper_interval", &CollectionConfig::logtamper_interval,
     &CollectionConfig::logtamper_interval_dur, seconds(30)},
    {"arpspoofing_interval", &CollectionConfig::arpspoofing_interval,
     &CollectionConfig::arpspoofing_interval_dur, seconds(15)},
    {"softwareinventory_interval", &CollectionConfig::softwareinventory_interval,
     &CollectionConfig::softwareinventory_interval_dur, hours(6)},
    {"selfprotect_interval", &CollectionConfig::selfprotect_interval,
     &CollectionConfig::selfprotect_interval_dur, seconds(30)},
    {"usb_interval", &CollectionConfig::usb_interval, &CollectionConfig::usb_interval_dur,
     seconds(15)},
    {"auth_interval", &CollectionConfig::auth_interval, &CollectionConfig::auth_interval_dur,
     seconds(30)},
    {"fim_interval", &CollectionConfig::fim_interval, &CollectionConfig::fim_interval_dur,
     hours(1)},
    {"dnssecurity_interval", &CollectionConfig::dnssecurity_interval,
     &CollectionConfig::dnssecurity_interval_dur, seconds(30)},
    {"ntp_interval", &CollectionConfig::ntp_interval, &CollectionConfig::ntp_interval_dur,
     minutes(5)},
    {"libinjection_interval", &CollectionConfig::libinjection_interval,
     &CollectionConfig::libinjection_interval_dur, seconds(60)},
    {"rootkit_interval", &CollectionConfig::rootkit_interval,
     &CollectionConfig::rootkit_interval_dur, seconds(60)},
    {"binaryintegrity_interval", &CollectionConfig::binaryintegrity_interval,
     &CollectionConfig::binaryintegrity_interval_dur, hours(1)},
    {"procevents_interval", &CollectionConfig::procevents_interval,
     &CollectionConfig::procevents_interval_dur, seconds(2)},
    {"useractivity_interval", &CollectionConfig::useractivity_interval,
     &CollectionConfig::useractivity_interval_dur, seconds(5)},
};

const CooldownKey kCooldowns[] = {
    {"medium_cooldown", &DedupConfig::medium_cooldown, &DedupConfig::medium_cooldown_dur,
     minutes(5)},
    {"high_cooldown", &DedupConfig::high_cooldown, &DedupConfig::high_cooldown_dur, minutes(3)},
    {"critical_cooldown", &DedupConfig::critical_cooldown, &DedupConfig::critical_cooldown_dur,
     minutes(1)},
};

size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// The sections in the order of the file's reference.
constexpr std::array<const char*, 10> kSections = {
    "agent",         "publisher", "kafka",      "file",    "buffer",
    "deduplication", "response",  "collection", "network", "filesystem"};

}  // namespace

std::span<const IntervalKey> Intervals() { return kIntervals; }
std::span<const CooldownKey> Cooldowns() { return kCooldowns; }

// Each key of the document the decoding never asked for is named in a warning, with the nearest
// known key of the same mapping when one is close: a misspelling must not pass for an absent key.
void WarnUnknownKeys(const YAML::Node& node, const std::string& path, const KnownKeys& known) {
  if (!node.IsMap() || known.open.contains(path)) return;
  for (const auto& kv : node) {
    if (!kv.first.IsScalar()) continue;
    const std::string key = kv.first.Scalar();
    const std::string full = path.empty() ? key : path + "." + key;
    if (known.keys.contains(full)) {
      WarnUnknownKeys(kv.second, full, known);
      continue;
    }
    std::string nearest;
    size_t best = std::max<size_t>(2, key.size() / 3) + 1;
    const std::string prefix = path.empty() ? "" : path + ".";
    for (const auto& k : known.keys) {
      if (!k.starts_with(prefix) || k.find('.', prefix.size()) != std::string::npos) continue;
      const std::string sibling = k.substr(prefix.size());
      if (size_t d = editDistance(base::ToLower(key), sibling); d < best) {
        best = d;
        nearest = sibling;
      }
    }
    logger::Warn(nearest.empty()
                     ? fmt::format("[config] unknown key {}", full)
                     : fmt::format("[config] unknown key {} (did you mean {}?)", full, nearest));
  }
}

// One line per section naming the keys the file left out, which took their built-in value (a
// sub-section left out whole is named once, as "tls.*").
void SayBuiltinValues(const KnownKeys& known) {
  const std::vector<std::string> keys = KnownKeyNames();
  for (const char* section : kSections) {
    const std::string prefix = std::string(section) + ".";
    std::vector<std::string> builtin;
    bool any_written = false;
    for (const auto& key : keys) {
      if (!key.starts_with(prefix)) continue;
      if (known.present.contains(key)) {
        any_written = true;
        continue;
      }
      if (key == "response.enabled") continue;  // said apart: not the built-in value
      std::string rest = key.substr(prefix.size());
      if (const size_t dot = rest.find('.'); dot != std::string::npos) {
        const std::string sub = rest.substr(0, dot);
        if (!known.present.contains(prefix + sub)) rest = sub + ".*";
      }
      if (builtin.empty() || builtin.back() != rest) builtin.push_back(rest);
    }
    std::string line;
    if (!any_written) {
      line = fmt::format("[config] {}: not in the file, built-in values throughout", section);
    } else if (!builtin.empty()) {
      line = fmt::format("[config] {}: built-in values for {}", section, fmt::join(builtin, ", "));
    }
    if (std::string_view(section) == "response" && !known.present.contains("response.enabled")) {
      line += line.empty() ? "[config] response: " : "; ";
      line += "enabled is off until the file turns it on";
    }
    if (!line.empty()) logger::Printf("{}", line);
  }
}

void ParseDurations(Config& c) {
  for (const auto& k : kIntervals) {
    const std::string& text = c.collection.*k.text;
    auto d = base::ParseDuration(text);
    Duration value = d ? *d : k.fallback;
    if (!d && !text.empty()) {
      logger::Warnf("[config] collection.{}={} is not a duration, using {}", k.key,
                    base::Quote(text), base::FormatDuration(k.fallback));
    }
    // A collector needs a positive period: zero would make its timer spin, a negative one would
    // never fire. Such a value takes the key's fallback.
    if (d && value <= Duration::zero()) {
      logger::Warnf("[config] collection.{}={} is not a positive duration, using {}", k.key,
                    base::Quote(text), base::FormatDuration(k.fallback));
      value = k.fallback;
    }
    // Nor may it run a collector flat out, or sleep past a day.
    Duration clamped = std::clamp(value, kMinInterval, kMaxPeriod);
    if (clamped != value) {
      logger::Warnf("[config] collection.{}={} out of range, using {}", k.key, base::Quote(text),
                    base::FormatDuration(clamped));
    }
    c.collection.*k.parsed = clamped;
  }
  for (const auto& k : kCooldowns) {
    const std::string& text = c.deduplication.*k.text;
    auto d = base::ParseDuration(text);
    const bool ok = d && *d >= Duration::zero();
    if (!ok && !text.empty()) {
      logger::Warnf("[config] deduplication.{}={} is not a duration, using {}", k.key,
                    base::Quote(text), base::FormatDuration(k.fallback));
    }
    c.deduplication.*k.parsed = ok ? *d : k.fallback;
  }
  const std::string& age = c.response.max_command_age;
  c.response.max_command_age_dur = kDefaultCommandAge;
  if (!age.empty()) {
    auto d = base::ParseDuration(age);
    if (d && *d >= Duration::zero()) {
      c.response.max_command_age_dur = *d;
    } else {
      logger::Warnf("[config] response.max_command_age={} is not a duration of 0 or more, using {}",
                    base::Quote(age), base::FormatDuration(kDefaultCommandAge));
    }
  }
  // A program of an action always has a limit: a value that gives none is refused loudly.
  struct Limit {
    const char* key;
    const std::string& text;
    Duration& parsed;
    Duration fallback;
  } limits[] = {
      {"program_timeout", c.response.program_timeout, c.response.program_timeout_dur,
       kDefaultProgramTimeout},
      {"update_timeout", c.response.update_timeout, c.response.update_timeout_dur,
       kDefaultUpdateTimeout},
  };
  for (auto& l : limits) {
    l.parsed = l.fallback;
    if (l.text.empty()) continue;
    auto d = base::ParseDuration(l.text);
    if (d && *d >= std::chrono::seconds(1) && *d <= kMaxPeriod) {
      l.parsed = *d;
    } else {
      logger::Warnf("[config] response.{}={} is not a duration from 1s to 24h, using {}", l.key,
                    base::Quote(l.text), base::FormatDuration(l.fallback));
    }
  }
}

// Numbers whose products (bytes, milliseconds) must not overflow, and periods of at most a day.
void ClampNumbers(Config& c) {
  struct Limit {
    const char* key;
    int64_t* value;
    int64_t max;
  };
  const Limit limits[] = {
      {"kafka.flush_interval_ms", &c.kafka.flush_interval_ms, kMaxLingerMs},
      {"kafka.batch_size", &c.kafka.batch_size, kMaxBatch},
      {"kafka.retry_max", &c.kafka.retry_max, kMaxRetries},
      {"buffer.max_size_mb", &c.buffer.max_size_mb, kMaxSizeMB},
      {"buffer.flush_interval_seconds", &c.buffer.flush_interval_seconds, kMaxPeriodSeconds},
      {"file.max_size_mb", &c.file.max_size_mb, kMaxSizeMB},
      {"file.flush_interval_seconds", &c.file.flush_interval_seconds, kMaxPeriodSeconds},
      {"file.retention_days", &c.file.retention_days, kMaxRetentionDays},
  };
  for (const auto& l : limits) {
    if (*l.value > l.max) {
      logger::Warnf("[config] {}={} out of range, using {}", l.key, *l.value, l.max);
      *l.value = l.max;
    }
  }
}

// Strings that every event carries are kept to a sane size (cut on a character boundary).
void CapEventStrings(Config& c) {
  struct Field {
    const char* key;
    std::string* value;
  };
  const Field fields[] = {{"agent.id", &c.agent.id},
                          {"agent.location", &c.agent.location},
                          {"agent.equipment_type", &c.agent.equipment_type},
                          {"agent.user_link_code", &c.agent.user_link_code},
                          {"agent.tenant_id", &c.agent.tenant_id}};
  for (const auto& f : fields) {
    if (f.value->size() <= kMaxEventString) continue;
    size_t cut = kMaxEventString;
    while (cut > 0 && (static_cast<unsigned char>((*f.value)[cut]) & 0xC0) == 0x80) --cut;
    logger::Warnf("[config] {} is {} bytes long, cut to {}", f.key, f.value->size(), cut);
    f.value->resize(cut);
  }
}

}  // namespace kesti::config::checks
