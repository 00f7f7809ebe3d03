#include "ucef/event.h"

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>

#include "base/json_text.h"

namespace kesti::ucef {

std::string_view ToString(Severity s) {
  switch (s) {
    case Severity::kInfo:
      return "INFO";
    case Severity::kLow:
      return "LOW";
    case Severity::kMedium:
      return "MEDIUM";
    case Severity::kHigh:
      return "HIGH";
    case Severity::kCritical:
      return "CRITICAL";
  }
  return "INFO";
}

std::string_view ToString(EventType t) {
  switch (t) {
    case EventType::kMetric:
      return "metric";
    case EventType::kHardware:
      return "hardware";
    case EventType::kNetwork:
      return "network";
    case EventType::kProcess:
      return "process";
    case EventType::kSecurity:
      return "security";
    case EventType::kAnomaly:
      return "anomaly";
    case EventType::kLog:
      return "log";
    case EventType::kActivity:
      return "activity";
    case EventType::kFilesystem:
      return "filesystem";
  }
  return "metric";
}

std::string_view ToString(AnomalyCategory c) {
  switch (c) {
    case AnomalyCategory::kNone:
      return "";
    case AnomalyCategory::kBehavioral:
      return "behavioral";
    case AnomalyCategory::kHardware:
      return "hardware";
    case AnomalyCategory::kMetric:
      return "metric";
    case AnomalyCategory::kSoftware:
      return "software";
  }
  return "";
}

namespace {

uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Fills buf from the kernel's random source. Should that source fail, the bytes are mixed from
// the clock, the process id and a process-wide counter, so that an identifier is still never
// empty and never repeated within the process.
void randomBytes(unsigned char* buf, size_t n) {
  size_t got = 0;
  for (int attempt = 0; got < n && attempt < 8; ++attempt) {
    ssize_t r = ::getrandom(buf + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r < 0 && errno != EINTR && errno != EAGAIN) {
      break;
    }
  }
  if (got == n) return;
  static std::atomic<uint64_t> counter{0};
  uint64_t state =
      static_cast<uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count()) ^
      (static_cast<uint64_t>(::getpid()) << 32) ^ (counter.fetch_add(1) * 0xd1b54a32d192ed03ULL);
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = splitmix64(state);
    for (size_t j = 0; j < 8 && i + j < n; ++j)
      buf[i + j] = static_cast<unsigned char>(v >> (8 * j));
  }
}

void appendKey(std::string& out, std::string_view key) {
  out += ",\"";
  out.append(key);
  out += "\":";
}

void appendStringMember(std::string& out, std::string_view key, std::string_view value) {
  appendKey(out, key);
  base::AppendJsonString(out, value);
}

void appendOptionalString(std::string& out, std::string_view key, std::string_view value) {
  if (!value.empty()) appendStringMember(out, key, value);
}

}  // namespace

std::string NewUUID() {
  unsigned char b[16];
  randomBytes(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0xf];
  }
  return out;
}

EventPtr NewEvent(EventType type, Severity severity, std::string summary, const HostInfo& host) {
  auto e = std::make_shared<Event>();
  e->id = NewUUID();
  e->version = kEventVersion;
  e->agent_version = kAgentVersion;
  e->timestamp =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  e->equipment_id = host.equipment_id;
  e->tenant_id = host.tenant_id;
  e->equipment_type = host.equipment_type;
  e->hostname = host.hostname;
  e->ip_address = host.ip_address;
  e->mac_address = host.mac_address;
  e->os = host.os;
  e->os_version = host.os_version;
  e->location = host.location;
  e->user_link_code = host.user_link_code;
  e->profiles = host.profiles;
  e->event_type = type;
  e->severity = severity;
  e->summary = std::move(summary);
  return e;
}

base::Status AppendEventJson(const Event& e, std::string& out, size_t* signature_at) {
  out += "{\"version\":";
  base::AppendJsonString(out, e.version);
  appendStringMember(out, "id", e.id);
  appendStringMember(out, "timestamp", base::FormatRFC3339Nano(e.timestamp));
  appendStringMember(out, "equipment_id", e.equipment_id);
  appendOptionalString(out, "tenant_id", e.tenant_id);
  appendStringMember(out, "equipment_type", e.equipment_type);
  appendStringMember(out, "hostname", e.hostname);
  appendStringMember(out, "ip_address", e.ip_address);
  appendStringMember(out, "mac_address", e.mac_address);
  appendStringMember(out, "os", e.os);
  appendStringMember(out, "os_version", e.os_version);
  appendStringMember(out, "location", e.location);
  appendStringMember(out, "event_type", ToString(e.event_type));
  appendOptionalString(out, "source", e.source);
  appendOptionalString(out, "anomaly_category", ToString(e.anomaly_category));
  appendStringMember(out, "severity", ToString(e.severity));
  appendStringMember(out, "summary", e.summary);
  appendKey(out, "details");
  if (auto s = e.details.AppendTo(out); !s) return base::Error::Wrap("marshal details", s.error());
  if (e.context) {
    appendKey(out, "context");
    out += '{';
    size_t open = out.size();
    auto member = [&](std::string_view key, const std::string& value) {
      if (value.empty()) return;
      if (out.size() > open) out += ',';
      base::AppendJsonString(out, key);
      out += ':';
      base::AppendJsonString(out, value);
    };
    member("normal_behavior", e.context->normal_behavior);
    member("anomalous_behavior", e.context->anomalous_behavior);
    member("baseline_period", e.context->baseline_period);
    out += '}';
  }
  appendStringMember(out, "agent_version", e.agent_version);
  if (signature_at) *signature_at = out.size();
  appendOptionalString(out, "signature", e.signature);
  if (e.sequence_number != 0) {
    appendKey(out, "sequence_number");
    out += std::to_string(e.sequence_number);
  }
  appendOptionalString(out, "user_link_code", e.user_link_code);
  if (e.profiles && !e.profiles->empty()) {
    appendKey(out, "profiles");
    out += '[';
    for (size_t i = 0; i < e.profiles->size(); ++i) {
      if (i > 0) out += ',';
      base::AppendJsonString(out, (*e.profiles)[i]);
    }
    out += ']';
  }
  out += '}';
  return {};
}

base::Result<std::string> Marshal(const Event& e) {
  std::string out;
  out.reserve(1024);
  if (auto s = AppendEventJson(e, out); !s) return s.error();
  return out;
}

WireFacts ReadWireFacts(std::string_view bytes) {
  constexpr std::string_view kSeverity = "\"severity\":\"";
  constexpr std::string_view kSignature = ",\"signature\":\"";
  constexpr std::string_view kSequence = "\"sequence_number\":";
  WireFacts f;
  const size_t details = bytes.find("\"details\":");
  if (size_t s = bytes.substr(0, details).find(kSeverity); s != std::string_view::npos) {
    const std::string_view word = bytes.substr(s + kSeverity.size(), 8);
    f.alert =
        word.starts_with("MEDIUM") || word.starts_with("HIGH") || word.starts_with("CRITICAL");
  }
  if (size_t at = bytes.rfind(kSignature); at != std::string_view::npos) {
    if (size_t s = bytes.find(kSequence, at); s != std::string_view::npos) {
      const char* from = bytes.data() + s + kSequence.size();
      std::from_chars(from, bytes.data() + bytes.size(), f.sequence_number);
    }
  }
  return f;
}

}  // namespace kesti::ucef
