// The UCEF event: the one record every finding leaves the agent as, and its exact JSON form
// (which the event signature covers, so it never changes shape).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "ucef/json.h"

namespace kesti::ucef {

enum class Severity { kInfo, kLow, kMedium, kHigh, kCritical };
enum class EventType {
  kMetric,
  kHardware,
  kNetwork,
  kProcess,
  kSecurity,
  kAnomaly,
  kLog,
  kActivity,
  kFilesystem
};
enum class AnomalyCategory { kNone, kBehavioral, kHardware, kMetric, kSoftware };

// The wire words: "INFO".."CRITICAL", "metric".."filesystem", "" or "behavioral".."software".
std::string_view ToString(Severity s);
std::string_view ToString(EventType t);
std::string_view ToString(AnomalyCategory c);

using Profiles = std::shared_ptr<const std::vector<std::string>>;

// The host identity handed to every collector and copied into each event.
struct HostInfo {
  std::string equipment_id;
  std::string tenant_id;
  std::string equipment_type;
  std::string hostname;
  std::string ip_address;
  std::string mac_address;
  std::string os;
  std::string os_version;
  std::string location;
  std::string user_link_code;
  Profiles profiles;  // shared, never modified after start-up; may be null
};

// Baseline context; no collector sets it today.
struct EventContext {
  std::string normal_behavior;
  std::string anomalous_behavior;
  std::string baseline_period;
};

inline constexpr std::string_view kEventVersion = "1.0";
inline constexpr std::string_view kAgentVersion = "0.5.0";

struct Event {
  std::string version;
  std::string id;
  base::Time timestamp;
  std::string equipment_id;
  std::string tenant_id;
  std::string equipment_type;
  std::string hostname;
  std::string ip_address;
  std::string mac_address;
  std::string os;
  std::string os_version;
  std::string location;
  EventType event_type = EventType::kMetric;
  std::string source;
  AnomalyCategory anomaly_category = AnomalyCategory::kNone;
  Severity severity = Severity::kInfo;
  std::string summary;
  Json details;
  std::optional<EventContext> context;
  std::string agent_version;
  std::string signature;
  uint64_t sequence_number = 0;
  std::string user_link_code;
  Profiles profiles;

  // Not published: the event is its collector's report of one cycle (telemetry that must stay
  // whole), set from the collector when it is forwarded.
  bool cycle_report = false;
  // Not published: the event accounts for lost events and is never suppressed as a repeat.
  bool loss_record = false;
  // Not published: what each of the event's findings is about (a path, a process, an account, an
  // address, a domain), so that a finding of one kind on another subject is a new alert. Empty:
  // the deduplicator takes the subject from the details' usual members.
  std::vector<std::string> subjects;

  // The published JSON form, set once by the signing stage (signed bytes plus the signature
  // member); every output writes these bytes instead of serialising again. Empty before signing
  // or when the event could not be serialised.
  std::string wire;

  Event& WithSignature(std::string sig) {
    signature = std::move(sig);
    return *this;
  }
};

using EventPtr = std::shared_ptr<Event>;

// A new event: fresh version-4 id, the current UTC time, the host's identity copied in; source,
// category, details, context, signature and sequence number left empty.
EventPtr NewEvent(EventType type, Severity severity, std::string summary, const HostInfo& host);

// A random version-4 UUID in its 36-character lower-case form, from the system's random source.
std::string NewUUID();

// Appends the event's JSON form to out in one pass. When signature_at is given it receives the
// offset in out where the signature member stands or would stand. Fails when a value has no JSON
// form; out is then unspecified.
base::Status AppendEventJson(const Event& e, std::string& out, size_t* signature_at = nullptr);

// The event's JSON form as a new string.
base::Result<std::string> Marshal(const Event& e);

// What a published event's bytes say of it without decoding them: its sequence number (0 when it
// has none) and whether it is an alert (MEDIUM and above). The severity member precedes the
// details and the number follows the signature, where no member of the details can imitate them.
struct WireFacts {
  uint64_t sequence_number = 0;
  bool alert = false;
};
WireFacts ReadWireFacts(std::string_view bytes);

}  // namespace kesti::ucef
