#include "config/config.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>

#include "base/files.h"
#include "base/text.h"
#include "config/checks.h"
#include "logger/logger.h"

namespace kesti::config {

namespace {

using checks::KnownKeys;

constexpr size_t kMaxConfigBytes = 4 << 20;

using base::Error;
using base::Status;

// Reads typed values out of a YAML mapping; an absent or null key leaves the zero value, a value
// of the wrong shape is an error naming the key. Every key asked for is noted as known.
class Section {
 public:
  Section(YAML::Node node, std::string path, std::shared_ptr<KnownKeys> known)
      : node_(std::move(node)), path_(std::move(path)), known_(std::move(known)) {}

  static base::Result<Section> Root(const YAML::Node& root, std::shared_ptr<KnownKeys> known) {
    if (root.IsNull() || !root.IsDefined())
      return Section(YAML::Node(YAML::NodeType::Map), "", std::move(known));
    if (!root.IsMap())
      return Error("config: the document is not a mapping", base::ErrorKind::kInvalid);
    return Section(root, "", std::move(known));
  }

  base::Result<Section> Sub(const char* key) const {
    YAML::Node n = get(key);
    if (!n || n.IsNull()) return Section(YAML::Node(YAML::NodeType::Map), name(key), known_);
    if (!n.IsMap()) return wrongType(key, "a mapping");
    return Section(n, name(key), known_);
  }

  std::string Name(const char* key) const { return path_.empty() ? key : path_ + "." + key; }

  // Whether the key is written out (null counts as absent).
  bool Has(const char* key) const {
    YAML::Node n = get(key);
    return n && !n.IsNull();
  }

  // A string that must be one of values (exactly, letter case included); empty when absent.
  Status OneOf(const char* key, std::string& out, const std::vector<std::string>& values) const {
    std::string v;
    if (Status s = Str(key, v); !s) return s;
    if (!Has(key)) return {};
    if (std::find(values.begin(), values.end(), v) == values.end()) {
      std::string list;
      for (size_t i = 0; i < values.size(); ++i) {
        list += (i == 0 ? "" : i + 1 == values.size() ? " or " : ", ") + values[i];
      }
      return Error("config: " + name(key) + " must be " + list + " (got " + base::Quote(v) + ")",
                   base::ErrorKind::kInvalid);
    }
    out = v;
    return {};
  }

  Status Str(const char* key, std::string& out) const {
    YAML::Node n = get(key);
    if (!n || n.IsNull()) return {};
    if (!n.IsScalar()) return wrongType(key, "a string");
    out = n.Scalar();
    return {};
  }

  Status Bool(const char* key, bool& out) const {
    std::optional<bool> v;
    if (Status s = OptBool(key, v); !s) return s;
    if (v) out = *v;
    return {};
  }

  Status OptBool(const char* key, std::optional<bool>& out) const {
    YAML::Node n = get(key);
    if (!n || n.IsNull()) return {};
    bool v;
    if (!n.IsScalar() || !YAML::convert<bool>::decode(n, v)) return wrongType(key, "a boolean");
    out = v;
    return {};
  }

  Status Int(const char* key, int64_t& out) const {
    YAML::Node n = get(key);
    if (!n || n.IsNull()) return {};
    int64_t v;
    if (!n.IsScalar() || !YAML::convert<int64_t>::decode(n, v)) return wrongType(key, "an integer");
    out = v;
    return {};
  }

  Status StrList(const char* key, std::vector<std::string>& out) const {
    YAML::Node n = get(key);
    if (!n || n.IsNull()) return {};
    if (!n.IsSequence()) return wrongType(key, "a list of strings");
    std::vector<std::string> items;
    for (const auto& item : n) {
      if (!item.IsScalar()) return wrongType(key, "a list of strings");
      items.push_back(item.Scalar());
    }
    out = std::move(items);
    return {};
  }

  Status StrMap(const char* key, std::map<std::string, std::string>& out) const {
    known_->open.insert(name(key));
    YAML::Node n = get(key);
    if (!n || n.IsNull()) return {};
    if (!n.IsMap()) return wrongType(key, "a mapping of strings");
    std::map<std::string, std::string> m;
    for (const auto& kv : n) {
      if (!kv.first.IsScalar() || !(kv.second.IsScalar() || kv.second.IsNull()))
        return wrongType(key, "a mapping of strings");
      m[kv.first.Scalar()] = kv.second.IsNull() ? "" : kv.second.Scalar();
    }
    out = std::move(m);
    return {};
  }

 private:
  YAML::Node get(const char* key) const {
    known_->keys.insert(name(key));
    YAML::Node n = node_[key];
    if (n && !n.IsNull()) known_->present.insert(name(key));
    return n;
  }
  std::string name(const char* key) const { return Name(key); }
  Error wrongType(const char* key, const char* want) const {
    YAML::Node n = get(key);
    std::string where;
    if (n.Mark().line >= 0) where = " (line " + std::to_string(n.Mark().line + 1) + ")";
    return Error("config: " + name(key) + " must be " + want + where, base::ErrorKind::kInvalid);
  }

  YAML::Node node_;
  std::string path_;
  std::shared_ptr<KnownKeys> known_;
};

#define KESTI_TRY(expr)                                            \
  do {                                                             \
    if (::kesti::base::Status s_ = (expr); !s_) return s_.error(); \
  } while (0)

// A detection list written out empty is kept, and said once to turn its detection off.
Status takeList(const Section& s, const char* key, std::vector<std::string>& out, const char* off) {
  if (Status st = s.StrList(key, out); !st) return st;
  if (s.Has(key) && out.empty()) {
    logger::Warn(fmt::format("[config] {} is empty: {}", s.Name(key), off));
  }
  return {};
}

// Reads the document over c: a key absent from it leaves c's value.
Status decode(const YAML::Node& root, Config& c, std::shared_ptr<KnownKeys> known) {
  auto top = Section::Root(root, std::move(known));
  if (!top) return top.error();

  auto agent = top->Sub("agent");
  if (!agent) return agent.error();
  KESTI_TRY(agent->Str("id", c.agent.id));
  KESTI_TRY(agent->Str("location", c.agent.location));
  KESTI_TRY(agent->Str("equipment_type", c.agent.equipment_type));
  KESTI_TRY(agent->Str("user_link_code", c.agent.user_link_code));
  KESTI_TRY(agent->Str("enrollment_key", c.agent.enrollment_key));
  KESTI_TRY(agent->Str("enroll_endpoint", c.agent.enroll_endpoint));
  KESTI_TRY(agent->Str("tenant_id", c.agent.tenant_id));

  auto coll = top->Sub("collection");
  if (!coll) return coll.error();
  for (const auto& k : checks::Intervals()) KESTI_TRY(coll->Str(k.key, c.collection.*k.text));
  KESTI_TRY(coll->StrList("yarascan_paths", c.collection.yarascan_paths));
  KESTI_TRY(coll->Str("yarascan_rules", c.collection.yarascan_rules));
  KESTI_TRY(coll->Int("yarascan_max_file_mb", c.collection.yarascan_max_file_mb));
  KESTI_TRY(coll->Int("procevents_max_per_s", c.collection.procevents_max_per_s));
  if (c.collection.procevents_max_per_s < 1) {
    return Error("config: collection.procevents_max_per_s must be 1 or more (got " +
                     std::to_string(c.collection.procevents_max_per_s) + ")",
                 base::ErrorKind::kInvalid);
  }
  KESTI_TRY(coll->StrList("disabled", c.collection.disabled));
  KESTI_TRY(coll->Str("journal_dir", c.collection.journal_dir));
  for (const auto& name : c.collection.disabled) {
    if (std::find(kCollectorNames.begin(), kCollectorNames.end(), name) == kCollectorNames.end()) {
      return Error("config: collection.disabled: unknown collector " + base::Quote(name) +
                       " (valid: " + fmt::format("{}", fmt::join(kCollectorNames, ", ")) + ")",
                   base::ErrorKind::kInvalid);
    }
  }

  auto net = top->Sub("network");
  if (!net) return net.error();
  KESTI_TRY(net->Str("ntp_server", c.network.ntp_server));
  KESTI_TRY(net->Str("connectivity_url", c.network.connectivity_url));
  KESTI_TRY(net->StrList("dns_test_names", c.network.dns_test_names));
  KESTI_TRY(net->Int("gateway_probe_port", c.network.gateway_probe_port));
  if (c.network.gateway_probe_port < 1 || c.network.gateway_probe_port > 65535) {
    return Error("config: network.gateway_probe_port must be 1 to 65535 (got " +
                     std::to_string(c.network.gateway_probe_port) + ")",
                 base::ErrorKind::kInvalid);
  }
  if (!c.network.connectivity_url.empty() && !c.network.connectivity_url.starts_with("http://")) {
    return Error("config: network.connectivity_url must be a plain http:// URL (got " +
                     base::Quote(c.network.connectivity_url) + ")",
                 base::ErrorKind::kInvalid);
  }

  auto fs = top->Sub("filesystem");
  if (!fs) return fs.error();
  KESTI_TRY(fs->Bool("enabled", c.filesystem.enabled));
  KESTI_TRY(takeList(*fs, "watch_paths", c.filesystem.watch_paths, "no file change is watched"));
  KESTI_TRY(fs->OptBool("recursive", c.filesystem.recursive));
  KESTI_TRY(fs->Int("max_depth", c.filesystem.max_depth));
  KESTI_TRY(fs->Int("max_watched_dirs", c.filesystem.max_watched_dirs));
  KESTI_TRY(fs->StrList("exclude_dirs", c.filesystem.exclude_dirs));
  auto rw = fs->Sub("ransomware");
  if (!rw) return rw.error();
  KESTI_TRY(rw->Int("mass_operation_threshold", c.filesystem.ransomware.mass_operation_threshold));
  KESTI_TRY(rw->Int("mass_operation_window_seconds",
                    c.filesystem.ransomware.mass_operation_window_seconds));
  KESTI_TRY(takeList(*rw, "suspicious_extensions", c.filesystem.ransomware.suspicious_extensions,
                     "the suspicious-extension detection is off"));
  KESTI_TRY(takeList(*rw, "ransom_note_patterns", c.filesystem.ransomware.ransom_note_patterns,
                     "the ransom-note detection is off"));

  auto pub = top->Sub("publisher");
  if (!pub) return pub.error();
  KESTI_TRY(pub->OneOf("mode", c.publisher.mode, {"kafka", "file", "both"}));

  auto kafka = top->Sub("kafka");
  if (!kafka) return kafka.error();
  KESTI_TRY(kafka->StrList("brokers", c.kafka.brokers));
  KESTI_TRY(kafka->Str("topic", c.kafka.topic));
  KESTI_TRY(kafka->Int("batch_size", c.kafka.batch_size));
  KESTI_TRY(kafka->Int("flush_interval_ms", c.kafka.flush_interval_ms));
  KESTI_TRY(kafka->Int("retry_max", c.kafka.retry_max));
  if (c.kafka.retry_max < 0) {
    return Error(
        "config: kafka.retry_max must be 0 or more (got " + std::to_string(c.kafka.retry_max) + ")",
        base::ErrorKind::kInvalid);
  }
  if (c.publisher.mode != "file" && base::TrimSpace(c.kafka.topic).empty()) {
    return Error(
        "config: kafka.topic is empty (a broker refuses an empty topic name: every event would be "
        "lost)",
        base::ErrorKind::kInvalid);
  }
  auto tls = kafka->Sub("tls");
  if (!tls) return tls.error();
  KESTI_TRY(tls->Bool("enabled", c.kafka.tls.enabled));
  KESTI_TRY(tls->Str("cert_file", c.kafka.tls.cert_file));
  KESTI_TRY(tls->Str("key_file", c.kafka.tls.key_file));
  KESTI_TRY(tls->Str("ca_file", c.kafka.tls.ca_file));
  KESTI_TRY(tls->Bool("skip_verify", c.kafka.tls.skip_verify));
  KESTI_TRY(tls->Str("server_cert_sha256", c.kafka.tls.server_cert_sha256));
  if (std::string_view pin = base::TrimSpace(c.kafka.tls.server_cert_sha256);
      !pin.empty() &&
      (pin.size() != 64 || pin.find_first_not_of("0123456789abcdefABCDEF") != pin.npos)) {
    return Error(
        "config: kafka.tls.server_cert_sha256 must be 64 hexadecimal digits (the "
        "SHA-256 of the broker's certificate), got " +
            base::Quote(pin),
        base::ErrorKind::kInvalid);
  }
  auto sasl = kafka->Sub("sasl");
  if (!sasl) return sasl.error();
  KESTI_TRY(sasl->Bool("enabled", c.kafka.sasl.enabled));
  KESTI_TRY(sasl->Str("mechanism", c.kafka.sasl.mechanism));
  KESTI_TRY(sasl->Str("username", c.kafka.sasl.username));
  KESTI_TRY(sasl->Str("password", c.kafka.sasl.password));

  auto file = top->Sub("file");
  if (!file) return file.error();
  KESTI_TRY(file->Str("output_dir", c.file.output_dir));
  KESTI_TRY(file->Str("file_name", c.file.file_name));
  KESTI_TRY(file->Int("max_size_mb", c.file.max_size_mb));
  KESTI_TRY(file->Bool("compress", c.file.compress));
  KESTI_TRY(file->Int("flush_interval_seconds", c.file.flush_interval_seconds));
  KESTI_TRY(file->Int("retention_days", c.file.retention_days));

  auto buffer = top->Sub("buffer");
  if (!buffer) return buffer.error();
  KESTI_TRY(buffer->Bool("enabled", c.buffer.enabled));
  KESTI_TRY(buffer->Str("path", c.buffer.path));
  KESTI_TRY(buffer->Int("max_size_mb", c.buffer.max_size_mb));
  KESTI_TRY(buffer->Int("flush_interval_seconds", c.buffer.flush_interval_seconds));

  auto dedup = top->Sub("deduplication");
  if (!dedup) return dedup.error();
  KESTI_TRY(dedup->Bool("enabled", c.deduplication.enabled));
  for (const auto& k : checks::Cooldowns()) KESTI_TRY(dedup->Str(k.key, c.deduplication.*k.text));

  auto resp = top->Sub("response");
  if (!resp) return resp.error();
  KESTI_TRY(resp->Bool("enabled", c.response.enabled));
  KESTI_TRY(resp->Bool("dry_run", c.response.dry_run));
  KESTI_TRY(resp->Str("command_topic", c.response.command_topic));
  KESTI_TRY(resp->Str("result_topic", c.response.result_topic));
  KESTI_TRY(resp->Str("group_id", c.response.group_id));
  KESTI_TRY(resp->Str("quarantine_dir", c.response.quarantine_dir));
  KESTI_TRY(resp->Str("scripts_dir", c.response.scripts_dir));
  KESTI_TRY(resp->Str("default_policy", c.response.default_policy));
  KESTI_TRY(resp->StrMap("policies", c.response.policies));
  KESTI_TRY(resp->Str("max_command_age", c.response.max_command_age));
  KESTI_TRY(resp->Bool("sign_details", c.response.sign_details));
  KESTI_TRY(resp->Str("program_timeout", c.response.program_timeout));
  KESTI_TRY(resp->Str("update_timeout", c.response.update_timeout));
  return {};
}

#undef KESTI_TRY

// The built-in text as decoded, before durations, overrides and expansion: what a file is read
// over.
const Config& builtinDecoded() {
  static const Config decoded = [] {
    Config c;
    (void)decode(YAML::Load(std::string(kBuiltinConfig)), c, std::make_shared<KnownKeys>());
    return c;
  }();
  return decoded;
}

const char* getenvOrNull(const char* name) { return std::getenv(name); }

void applyEnvOverrides(Config& c) {
  if (const char* v = getenvOrNull("NORVA_KAFKA_BROKERS")) {
    auto brokers = base::SplitTrimmed(v, ',');
    if (!brokers.empty()) c.kafka.brokers = std::move(brokers);
  }
  if (const char* v = getenvOrNull("NORVA_RESPONSE_ENABLED")) c.response.enabled = EnvTruth(v);
  if (const char* v = getenvOrNull("NORVA_RESPONSE_DRY_RUN")) c.response.dry_run = EnvTruth(v);
  if (const char* v = getenvOrNull("NORVA_RESPONSE_ALLOWED_ACTIONS")) {
    if (!base::TrimSpace(v).empty()) {
      c.response.default_policy = "forbidden";
      for (const auto& action : base::SplitTrimmed(v, ',')) {
        c.response.policies[action] = "require_approval";
      }
    }
  }
}

}  // namespace

bool EnvTruth(std::string_view value) {
  std::string v = base::ToLower(base::TrimSpace(value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

base::Result<Config> Parse(std::string_view yaml_text) {
  // A file is read over the built-in configuration: a key it leaves out takes its built-in value,
  // and one written out (false, 0, an empty list) is kept. The response engine alone stays off
  // unless the file turns it on: it acts on the host.
  const bool builtin = yaml_text.data() == kBuiltinConfig.data();
  Config c = builtin ? Config{} : builtinDecoded();
  if (!builtin) c.response.enabled = false;
  try {
    YAML::Node root = YAML::Load(std::string(yaml_text));
    auto known = std::make_shared<KnownKeys>();
    if (Status s = decode(root, c, known); !s) return s.error();
    checks::WarnUnknownKeys(root, "", *known);
    if (!builtin) checks::SayBuiltinValues(*known);
  } catch (const YAML::Exception& e) {
    return Error(std::string("config: ") + e.what(), base::ErrorKind::kInvalid);
  }
  checks::ParseDurations(c);
  checks::ClampNumbers(c);
  checks::CapEventStrings(c);
  applyEnvOverrides(c);
  c.normalizeWatchPaths();
  return c;
}

std::vector<std::string> KnownKeyNames() {
  auto known = std::make_shared<KnownKeys>();
  Config c = builtinDecoded();
  (void)decode(YAML::Node(YAML::NodeType::Map), c, known);
  std::vector<std::string> out;
  for (const auto& k : known->keys) {
    // A section is a prefix of the keys inside it.
    auto next = known->keys.upper_bound(k);
    if (next != known->keys.end() && next->starts_with(k + ".")) continue;
    out.push_back(k);
  }
  return out;
}

base::Result<Config> Load(const std::string& path) {
  auto text = base::ReadFileLimited(path, kMaxConfigBytes);
  if (!text) {
    if (text.error().Is(base::ErrorKind::kNotFound)) return Parse(kBuiltinConfig);
    return text.error();
  }
  return Parse(*text);
}

}  // namespace kesti::config
