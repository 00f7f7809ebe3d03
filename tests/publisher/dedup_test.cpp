#include "publisher/dedup.h"

#include <gtest/gtest.h>

#include <atomic>

namespace kesti::publisher {
namespace {

using namespace std::chrono_literals;
using ucef::AnomalyCategory;
using ucef::EventType;
using ucef::Severity;

struct Clock {
  std::atomic<int64_t> ns{1'000'000'000'000};
  void Advance(base::Duration d) { ns += d.count(); }
  Deduplicator::Now Func() {
    return [this] {
      return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns.load()));
    };
  }
};

ucef::Event alert(Severity s, std::string summary, EventType t = EventType::kMetric,
                  AnomalyCategory c = AnomalyCategory::kMetric) {
  ucef::Event e;
  e.event_type = t;
  e.anomaly_category = c;
  e.severity = s;
  e.summary = std::move(summary);
  return e;
}

DedupConfig enabled() { return DedupConfig{true, 5min, 3min, 1min}; }

TEST(SummarySkeleton, KeepsAsciiWordsOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"RAM saturée: 99.1% utilisés", "ram sature utiliss"},
      {"Disk / presque plein : 97.5%", "disk presque plein"},
      {"Disk /home presque plein : 98.0%", "disk home presque plein"},
      {"  Many   spaces\there ", "many spaceshere"},
      {"12.5% / 3 !", ""},
      {"\xc4\xb0stanbul \xe2\x84\xaa", "istanbul k"},  // dotted capital I and the Kelvin sign
      {"bad\xff"
       "byte",
       "badbyte"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Deduplicator::summarySkeleton(in), want) << in;
  std::string longer(100, 'a');
  EXPECT_EQ(Deduplicator::summarySkeleton(longer).size(), 80u);
}

TEST(DedupKey, SameKindSameKey) {
  auto key = [](const ucef::Event& e) { return Deduplicator::dedupKey(e); };
  EXPECT_EQ(key(alert(Severity::kMedium, "RAM saturée: 99.1% utilisés")),
            key(alert(Severity::kMedium, "RAM saturée: 99.6% utilisés")));
  EXPECT_NE(key(alert(Severity::kHigh, "x")), key(alert(Severity::kCritical, "x")));
  EXPECT_NE(key(alert(Severity::kHigh, "Disk / presque plein : 97.5%")),
            key(alert(Severity::kHigh, "Disk /home presque plein : 98.0%")));
  EXPECT_NE(key(alert(Severity::kHigh, "x", EventType::kSecurity)),
            key(alert(Severity::kHigh, "x", EventType::kMetric)));
  std::string k = key(alert(Severity::kHigh, "x"));
  EXPECT_EQ(k.size(), 16u);
  EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos);
  // metric|metric|MEDIUM|ram sature utiliss, first 8 bytes of its SHA-256.
  EXPECT_EQ(key(alert(Severity::kMedium, "RAM saturée: 99.1% utilisés")), "ccb7b02b7c3f944f");
}

TEST(Allow, CooldownFromTheLastAlertLetThrough) {
  Clock clock;
  Deduplicator d(enabled(), clock.Func());
  auto a = alert(Severity::kMedium, "RAM saturée: 99.1% utilisés");
  auto b = alert(Severity::kMedium, "RAM saturée: 99.6% utilisés");
  EXPECT_TRUE(d.allow(a));
  clock.Advance(30s);
  EXPECT_FALSE(d.allow(b));
  // Repeating every minute under a 5-minute cooldown: passes once every 5 minutes.
  int passed = 0;
  for (int i = 0; i < 10; ++i) {
    clock.Advance(1min);
    passed += d.allow(a) ? 1 : 0;
  }
  EXPECT_EQ(passed, 2);
}

TEST(Allow, ExactlyOneCooldownLaterPasses) {
  Clock clock;
  Deduplicator d(enabled(), clock.Func());
  auto c = alert(Severity::kCritical, "intrusion");
  EXPECT_TRUE(d.allow(c));
  clock.Advance(59s);
  EXPECT_FALSE(d.allow(c));
  clock.Advance(1s);
  EXPECT_TRUE(d.allow(c));
}

TEST(Allow, RoutineEventsAndDisabledNeverRecorded) {
  Clock clock;
  Deduplicator d(enabled(), clock.Func());
  for (int i = 0; i < 3; ++i) {
    auto info = alert(Severity::kInfo, "CPU usage: 3.0%");
    auto low = alert(Severity::kLow, "low");
    EXPECT_TRUE(d.allow(info));
    EXPECT_TRUE(d.allow(low));
  }
  EXPECT_EQ(d.CacheSize(), 0u);
  Deduplicator off(DedupConfig{false, 5min, 3min, 1min}, clock.Func());
  auto same = alert(Severity::kCritical, "same");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(off.allow(same));
  EXPECT_EQ(off.CacheSize(), 0u);
}

TEST(Allow, ARepeatedCycleReportPassesAsInfoSayingWhatItWas) {
  Clock clock;
  Deduplicator d(enabled(), clock.Func());
  struct Case {
    const char* name;
    ucef::Json details;
  } cases[] = {
      {"record details", ucef::Json::MakeRecord().Add("exec_count", 3)},
      {"map details", ucef::Json::MakeMap().Set("exec_count", 3)},
      {"no details", ucef::Json()},
  };
  for (auto& c : cases) {
    auto first = alert(Severity::kHigh, std::string("Process started from /tmp ") + c.name,
                       EventType::kProcess, AnomalyCategory::kBehavioral);
    first.cycle_report = true;
    first.details = c.details;
    auto again = first;
    EXPECT_TRUE(d.allow(first)) << c.name;
    EXPECT_EQ(first.severity, Severity::kHigh) << c.name;
    EXPECT_EQ(first.details.Find("repeated_alert"), nullptr) << c.name;
    clock.Advance(10s);
    EXPECT_TRUE(d.allow(again)) << c.name << ": a cycle's report is never suppressed";
    EXPECT_EQ(again.severity, Severity::kInfo) << c.name;
    ASSERT_NE(again.details.Find("repeated_alert"), nullptr) << c.name;
    EXPECT_EQ(*again.details.Find("repeated_alert")->AsString(), "HIGH") << c.name;
    if (c.details.IsRecord()) {
      EXPECT_NE(again.details.Find("exec_count"), nullptr) << c.name;
    }
  }
  // Any other collector's repeated alert is suppressed.
  auto cron = alert(Severity::kHigh, "Modification d'un emplacement sensible");
  auto cron_again = cron;
  EXPECT_TRUE(d.allow(cron));
  EXPECT_FALSE(d.allow(cron_again));
}

// A repeat is the same finding: same collector, kind and subject. Another subject is a new
// alert whatever the summary says; an alert with one new finding among known ones is no repeat.
TEST(Allow, AFindingOnAnotherSubjectIsANewAlert) {
  Clock clock;
  Deduplicator d(enabled(), clock.Func());
  auto make = [](std::string source, std::vector<std::string> subjects,
                 ucef::Json details = ucef::Json()) {
    auto e = alert(Severity::kHigh, "ProcessEvents HIGH: 1 process exécuté(s) depuis /tmp",
                   EventType::kProcess, AnomalyCategory::kBehavioral);
    e.source = std::move(source);
    e.subjects = std::move(subjects);
    e.details = std::move(details);
    return e;
  };
  auto path = [](const char* p) { return ucef::Json::MakeMap().Set("path", p); };
  struct Step {
    ucef::Event ev;
    bool passes;
  } steps[] = {
      {make("processevents", {"/tmp/.X11-unix/sshd"}), true},
      {make("processevents", {"/tmp/dropper"}), true},
      {make("processevents", {"/tmp/dropper"}), false},
      {make("processevents", {"/tmp/dropper", "/tmp/third"}), true},
      {make("processevents", {"/tmp/third"}), false},
      {make("process", {"/tmp/third"}), true},  // another collector
      // Without subjects: what the details name.
      {make("filesystem", {}, path("/etc/cron.d/a")), true},
      {make("filesystem", {}, path("/etc/cron.d/b")), true},
      {make("filesystem", {}, path("/etc/cron.d/a")), false},
      {make("filesystem", {}), true},
      {make("filesystem", {}), false},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(d.allow(steps[i].ev), steps[i].passes) << "step " << i;
    clock.Advance(1s);
  }
  // Past the cooldown the finding is alerted again.
  clock.Advance(3min);
  auto later = make("processevents", {"/tmp/dropper"});
  EXPECT_TRUE(d.allow(later));
  // An event of many subjects is looked at by its first ones only.
  std::vector<std::string> many;
  for (size_t i = 0; i < Deduplicator::kSubjectsMax + 10; ++i) many.push_back(std::to_string(i));
  EXPECT_EQ(Deduplicator::subjectsOf(make("x", many)).size(), Deduplicator::kSubjectsMax);
}

TEST(Evict, RemovesKeysOlderThanTheLongestCooldown) {
  Clock clock;
  Deduplicator d(enabled(), clock.Func());
  auto old = alert(Severity::kHigh, "old"), recent = alert(Severity::kHigh, "recent");
  EXPECT_TRUE(d.allow(old));
  clock.Advance(4min);
  EXPECT_TRUE(d.allow(recent));
  clock.Advance(2min);  // old: 6 min, recent: 2 min
  d.evictExpired();
  EXPECT_EQ(d.CacheSize(), 1u);
}

TEST(FilterBurst, RemovesRepeatsInPlaceAndKeepsOrder) {
  Deduplicator d(enabled());
  std::vector<ucef::EventPtr> burst;
  for (int i = 0; i < 3; ++i) {
    burst.push_back(
        std::make_shared<ucef::Event>(alert(Severity::kHigh, "same " + std::to_string(i))));
  }
  burst.push_back(std::make_shared<ucef::Event>(alert(Severity::kInfo, "routine")));
  d.FilterBurst(burst);
  std::vector<std::string> got;
  for (const auto& ev : burst) got.push_back(ev->summary);
  EXPECT_EQ(got, (std::vector<std::string>{"same 0", "routine"}));
  // A later burst is checked against the earlier ones.
  std::vector<ucef::EventPtr> later = {
      std::make_shared<ucef::Event>(alert(Severity::kHigh, "same 9"))};
  d.FilterBurst(later);
  EXPECT_TRUE(later.empty());
}

TEST(FilterBurst, EvictsOnTimeUnderSustainedLoad) {
  Clock clock;
  Deduplicator d(enabled(), clock.Func());
  auto pass = [&](Severity sev, const std::string& summary) {
    std::vector<ucef::EventPtr> burst = {std::make_shared<ucef::Event>(alert(sev, summary))};
    d.FilterBurst(burst);
    return burst.size();
  };
  EXPECT_EQ(pass(Severity::kHigh, "first kind"), 1u);
  EXPECT_EQ(pass(Severity::kHigh, "second kind"), 1u);
  EXPECT_EQ(d.CacheSize(), 2u);
  // Eleven minutes of bursts without a pause: the ten-minute eviction still runs.
  for (int minute = 0; minute < 11; ++minute) {
    clock.Advance(1min);
    EXPECT_EQ(pass(Severity::kInfo, "routine"), 1u);
  }
  EXPECT_EQ(d.CacheSize(), 0u);
}

}  // namespace
}  // namespace kesti::publisher
