#include "ucef/event.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "ucef/wire_pool.h"

namespace kesti::ucef {
namespace {

using namespace std::chrono_literals;

Event fixedEvent() {
  Event e;
  e.version = "1.0";
  e.id = "0b5f6a43-8d0e-4c1a-9f3e-2a7b6c5d4e3f";
  e.timestamp = base::Time{std::chrono::seconds(1700000000)} + 120ms;
  e.equipment_id = "agent-1";
  e.equipment_type = "workstation";
  e.hostname = "pc-01";
  e.ip_address = "192.0.2.10";
  e.mac_address = "aa:bb:cc:dd:ee:ff";
  e.os = "linux";
  e.os_version = "debian 12";
  e.location = "Bureau";
  e.event_type = EventType::kMetric;
  e.severity = Severity::kInfo;
  e.summary = "CPU";
  e.agent_version = "0.5.0";
  return e;
}

std::string marshal(const Event& e) {
  auto r = Marshal(e);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : "";
}

TEST(EventJson, MinimalEventOmitsEmptyOptionalMembers) {
  EXPECT_EQ(marshal(fixedEvent()),
            R"({"version":"1.0","id":"0b5f6a43-8d0e-4c1a-9f3e-2a7b6c5d4e3f",)"
            R"("timestamp":"2023-11-14T22:13:20.12Z","equipment_id":"agent-1",)"
            R"("equipment_type":"workstation","hostname":"pc-01","ip_address":"192.0.2.10",)"
            R"("mac_address":"aa:bb:cc:dd:ee:ff","os":"linux","os_version":"debian 12",)"
            R"("location":"Bureau","event_type":"metric","severity":"INFO","summary":"CPU",)"
            R"("details":null,"agent_version":"0.5.0"})");
}

TEST(EventJson, EveryMemberInOrder) {
  Event e = fixedEvent();
  e.timestamp = base::Time{std::chrono::seconds(1700000000)};
  e.tenant_id = "t-9";
  e.source = "cpu";
  e.anomaly_category = AnomalyCategory::kMetric;
  e.severity = Severity::kCritical;
  e.event_type = EventType::kSecurity;
  e.summary = "Écart <seuil> & \"x\"\n";
  e.details = Json::MakeRecord()
                  .Add("usage_percent", 97.5)
                  .Add("cores", 2)
                  .Add("tags", Json(std::vector<std::string>{}))
                  .Add("missing", Json())
                  .Add("per_mount", Json::MakeMap().Set("/var", 1e-7).Set("/", 1e21));
  e.context = EventContext{"", "burst", ""};
  e.signature = "abc123";
  e.sequence_number = 18446744073709551615ULL;
  e.user_link_code = "KSTI-1";
  e.profiles =
      std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"dev", "lab"});
  EXPECT_EQ(marshal(e),
            R"({"version":"1.0","id":"0b5f6a43-8d0e-4c1a-9f3e-2a7b6c5d4e3f",)"
            R"("timestamp":"2023-11-14T22:13:20Z","equipment_id":"agent-1","tenant_id":"t-9",)"
            R"("equipment_type":"workstation","hostname":"pc-01","ip_address":"192.0.2.10",)"
            R"("mac_address":"aa:bb:cc:dd:ee:ff","os":"linux","os_version":"debian 12",)"
            R"("location":"Bureau","event_type":"security","source":"cpu",)"
            R"("anomaly_category":"metric","severity":"CRITICAL",)"
            "\"summary\":\"\xc3\x89"
            R"(cart \u003cseuil\u003e \u0026 \"x\"\n",)"
            R"("details":{"usage_percent":97.5,"cores":2,"tags":[],"missing":null,)"
            R"("per_mount":{"/":1e+21,"/var":1e-7}},"context":{"anomalous_behavior":"burst"},)"
            R"("agent_version":"0.5.0","signature":"abc123",)"
            R"("sequence_number":18446744073709551615,"user_link_code":"KSTI-1",)"
            R"("profiles":["dev","lab"]})");
}

TEST(EventJson, SignatureOffsetIsWhereTheMemberGoes) {
  Event e = fixedEvent();
  e.sequence_number = 7;
  std::string unsigned_json;
  size_t at = 0;
  ASSERT_TRUE(AppendEventJson(e, unsigned_json, &at));
  e.signature = "ff00";
  std::string signed_json = marshal(e);
  std::string rebuilt = unsigned_json;
  rebuilt.insert(at, R"(,"signature":"ff00")");
  EXPECT_EQ(rebuilt, signed_json);
}

TEST(EventJson, NanOrInfinityMakesTheEventUnserialisable) {
  for (double bad : {std::nan(""), double{INFINITY}, -double{INFINITY}}) {
    Event e = fixedEvent();
    e.details = Json::MakeMap().Set("ratio", Json::MakeArray().Push(1.0).Push(bad));
    EXPECT_FALSE(Marshal(e)) << bad;
  }
}

TEST(EventJson, MapKeysSortedInByteOrderRecordsKeepOrder) {
  Json m = Json::MakeMap();
  for (const char* k : {"b", "a", "\xc3\xa9", "B", "a"}) m.Set(k, k);
  std::string out;
  ASSERT_TRUE(m.AppendTo(out));
  EXPECT_EQ(out, "{\"B\":\"B\",\"a\":\"a\",\"b\":\"b\",\"\xc3\xa9\":\"\xc3\xa9\"}");
  Json r = Json::MakeRecord().Add("z", 1).Add("a", 2);
  out.clear();
  ASSERT_TRUE(r.AppendTo(out));
  EXPECT_EQ(out, R"({"z":1,"a":2})");
}

TEST(NewEvent, CopiesHostAndLeavesTheRestEmpty) {
  HostInfo host;
  auto e = NewEvent(EventType::kProcess, Severity::kHigh, "s", host);
  auto doc = nlohmann::json::parse(marshal(*e));
  for (const char* k : {"equipment_id", "equipment_type", "hostname", "ip_address", "mac_address",
                        "os", "os_version", "location"}) {
    ASSERT_TRUE(doc.contains(k)) << k;
    EXPECT_EQ(doc[k], "") << k;
  }
  for (const char* k : {"tenant_id", "user_link_code", "profiles", "source", "anomaly_category",
                        "signature", "sequence_number", "context"}) {
    EXPECT_FALSE(doc.contains(k)) << k;
  }
  EXPECT_TRUE(doc["details"].is_null());
  EXPECT_EQ(doc["version"], "1.0");
  EXPECT_EQ(doc["agent_version"], "0.5.0");
  EXPECT_EQ(doc["event_type"], "process");
  EXPECT_EQ(doc["severity"], "HIGH");

  host.equipment_id = "id";
  host.tenant_id = "t";
  host.user_link_code = "KSTI-2";
  host.profiles = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"x"});
  e = NewEvent(EventType::kMetric, Severity::kInfo, "s", host);
  EXPECT_EQ(e->tenant_id, "t");
  EXPECT_EQ(e->user_link_code, "KSTI-2");
  EXPECT_EQ(e->profiles.get(), host.profiles.get());  // shared, not copied
  auto age = std::chrono::system_clock::now() - e->timestamp;
  EXPECT_GE(age, 0s);
  EXPECT_LT(age, 5s);
}

TEST(NewUUID, Version4AndUnique) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 10000; ++i) {
    std::string id = NewUUID();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    ASSERT_TRUE(seen.insert(id).second) << id;
  }
}

EventPtr withWire(size_t capacity) {
  auto e = std::make_shared<Event>();
  e->wire.reserve(capacity);
  e->wire = "{\"id\":\"x\"}";
  return e;
}

TEST(WirePool, TakesBackOnlyBuffersNoOneElseHolds) {
  WirePool pool;
  auto shared = withWire(1024);
  auto other_holder = shared;  // still queued for another output
  auto sole = withWire(1024);
  auto huge = withWire(WirePool::kMaxBufferCapacity + 1);
  auto unsigned_event = std::make_shared<Event>();
  const char* sole_bytes = sole->wire.data();
  std::vector<EventPtr> burst;
  burst.push_back(std::move(shared));
  burst.push_back(std::move(sole));
  burst.push_back(huge);
  burst.push_back(std::move(unsigned_event));
  burst.push_back(nullptr);
  huge.reset();
  pool.GiveBack(burst);
  EXPECT_EQ(other_holder->wire, "{\"id\":\"x\"}");
  EXPECT_FALSE(burst[2]->wire.empty());  // freed with its event, never kept
  ASSERT_EQ(pool.Spare(), 1u);

  std::vector<std::string> out;
  pool.Take(5, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].empty());
  EXPECT_GE(out[0].capacity(), 1024u);
  EXPECT_EQ(out[0].data(), sole_bytes);  // the same memory, not a copy
  EXPECT_EQ(pool.Spare(), 0u);
}

TEST(WirePool, KeepsAtMostItsLimits) {
  WirePool pool;
  std::vector<EventPtr> burst;
  for (size_t i = 0; i < WirePool::kMaxBuffers + 10; ++i) burst.push_back(withWire(256));
  pool.GiveBack(burst);
  EXPECT_EQ(pool.Spare(), WirePool::kMaxBuffers);

  // Large buffers fill the byte budget first, and what is taken out frees room in it.
  WirePool bytes;
  std::vector<EventPtr> large;
  for (int i = 0; i < 200; ++i) large.push_back(withWire(WirePool::kMaxBufferCapacity));
  bytes.GiveBack(large);
  const size_t kept = bytes.Spare();
  EXPECT_GE(kept, WirePool::kMaxBytes / (WirePool::kMaxBufferCapacity * 2));
  EXPECT_LE(kept, WirePool::kMaxBytes / WirePool::kMaxBufferCapacity);
  std::vector<std::string> out;
  bytes.Take(kept, out);
  std::vector<EventPtr> again;
  for (int i = 0; i < 200; ++i) again.push_back(withWire(WirePool::kMaxBufferCapacity));
  bytes.GiveBack(again);
  EXPECT_EQ(bytes.Spare(), kept);
}

}  // namespace
}  // namespace kesti::ucef
