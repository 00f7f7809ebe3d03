#include "response/engine.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ed25519.h"
#include "kafka_broker.h"
#include "logcapture.h"
#include "security/signing.h"
#include "testutil.h"

namespace kesti::response {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kKey(32, 'k');

// The back end's side: commands signed as it signs them.
json signedCommand(const std::string& id, const std::string& equipment, const std::string& key,
                   const testing::Ed25519Signer* ed = nullptr, const std::string& issued_at = "") {
  Command c;
  c.id = id;
  c.equipment_id = equipment;
  c.action = "kill_process";
  c.target = "4242";
  c.reason = "test";
  c.triggered_by = "rule:7";
  c.confidence = 0.9;
  c.issued_at =
      issued_at.empty() ? base::FormatRFC3339(std::chrono::system_clock::now()) : issued_at;
  json j = {{"id", c.id},           {"equipment_id", c.equipment_id},
            {"action", c.action},   {"target", c.target},
            {"reason", c.reason},   {"triggered_by", c.triggered_by},
            {"confidence", 0.9},    {"issued_at", c.issued_at},
            {"details", {{"n", 1}}}};
  j["signature"] = ed ? ed->Sign(canonical(c)) : security::SignEvent(canonical(c), key);
  return j;
}

// An engine on the test broker, consuming from its own group, dry run on and every action auto.
class EngineRig {
 public:
  explicit EngineRig(std::optional<std::string> public_key = std::string(),
                     const std::function<void(EngineOptions&)>& tweak = nullptr)
      : broker_(std::vector<std::string>{"cmds", "results"}) {
    EngineOptions o = options(broker_.Bootstrap());
    o.public_key = std::move(public_key);
    if (tweak) tweak(o);
    auto e = Engine::NewEngine(std::move(o), {});
    if (!e) {
      ADD_FAILURE() << e.error().Message();
      return;
    }
    engine_ = std::move(*e);
    runner_ = std::jthread([this](std::stop_token t) {
      (void)engine_->Run(t, [] { return std::chrono::steady_clock::now() + 3s; });
    });
    EXPECT_TRUE(log_.WaitFor("[response] partitions assignées : cmds[0]", 1, 30s)) << log_.Text();
  }
  ~EngineRig() { runner_ = {}; }
  static EngineOptions options(const std::string& bootstrap) {
    EngineOptions o;
    o.brokers = {bootstrap};
    o.command_topic = "cmds";
    o.result_topic = "results";
    o.group_id = "test-group";
    o.equipment_id = "eq-1";
    o.registry = BuildRegistry("auto", {});
    o.signing_key = kKey;
    o.dry_run = true;
    o.breaker = std::make_unique<CircuitBreaker>(300, 20, "");
    o.record = std::make_unique<CommandRecord>("", 24h);
    return o;
  }
  bool Send(const std::vector<json>& commands) {
    std::vector<std::string> lines;
    for (const auto& c : commands) lines.push_back(c.is_string() ? c.get<std::string>() : c.dump());
    return broker_.Produce("cmds", lines);
  }
  // The results once n are there (or what there is after the limit).
  std::vector<std::string> Results(size_t n) {
    std::vector<std::string> out;
    auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      out.clear();
      for (auto& [k, v] : broker_.Read("results")) out.push_back(v);
      if (out.size() >= n) break;
      std::this_thread::sleep_for(200ms);
    }
    return out;
  }
  testing::LogCapture& log() { return log_; }

 private:
  testing::LogCapture log_;
  testing::MockBroker broker_;
  std::unique_ptr<Engine> engine_;
  std::jthread runner_;
};

TEST(Engine, EveryAcceptedCommandIsAnsweredAndTheRestRefused) {
  EngineRig rig;
  json valid = signedCommand("c1", "eq-1", kKey);
  json everyone = signedCommand("c2", "", kKey);
  json forged = signedCommand("c3", "eq-1", std::string(32, 'x'));
  json altered = signedCommand("c4", "eq-1", kKey);
  altered["target"] = "1";
  json old = signedCommand("c5", "eq-1", kKey, nullptr, "2020-01-01T00:00:00Z");
  json future =
      signedCommand("c6", "eq-1", kKey, nullptr,
                    base::FormatRFC3339(std::chrono::system_clock::now() + std::chrono::hours(1)));
  json not_rfc3339 = signedCommand("c7", "eq-1", kKey, nullptr, "yesterday");
  json other_agent = signedCommand("c8", "eq-2", kKey);
  ASSERT_TRUE(rig.Send({valid, everyone, forged, altered, valid, old, future, not_rfc3339,
                        other_agent, json("{not json"), signedCommand("c9", "eq-1", kKey)}));

  auto results = rig.Results(9);
  ASSERT_EQ(results.size(), 9u) << rig.log().Text();
  struct Want {
    const char* id;
    const char* status;
    std::string error;
  } want[] = {
      {"c1", "dry_run", ""},
      {"c2", "dry_run", ""},
      {"c3", "denied", "signature HMAC invalide"},
      {"c4", "denied", "signature HMAC invalide"},
      {"c1", "denied", "commande déjà traitée (rejeu)"},
      {"c5", "denied", "commande expirée ou datée du futur : 2020-01-01T00:00:00Z"},
      {"c6", "denied",
       "commande expirée ou datée du futur : " + future["issued_at"].get<std::string>()},
      {"c7", "dry_run", ""},
      {"c9", "dry_run", ""},
  };
  for (size_t i = 0; i < 9; ++i) {
    auto r = json::parse(results[i]);
    EXPECT_EQ(r["command_id"], want[i].id) << results[i];
    EXPECT_EQ(r["status"], want[i].status) << results[i];
    EXPECT_EQ(r.value("error", ""), want[i].error) << results[i];
  }
  // The exact form: a refusal carries the command's names and nothing else; a dispatched command
  // carries the sender's fields too.
  EXPECT_EQ(results[2], R"({"command_id":"c3","equipment_id":"eq-1","action":"kill_process",)"
                        R"("target":"4242","status":"denied","error":"signature HMAC invalide",)"
                        R"("completed_at":""})");
  EXPECT_EQ(results[1], R"({"command_id":"c2","equipment_id":"","action":"kill_process",)"
                        R"("target":"4242","status":"dry_run","reason":"test",)"
                        R"("triggered_by":"rule:7","confidence":0.9,"completed_at":""})");
  EXPECT_EQ(rig.log().Count("c8"), 0u) << "a command for another agent leaves no trace";
  EXPECT_EQ(rig.log().Count("[response] commande JSON invalide : "), 1u);
  EXPECT_EQ(rig.log().Count("[response] signature invalide pour cmd c3 — REJET : "), 1u);
  EXPECT_EQ(rig.log().Count("[response] DRY_RUN — kill_process(4242) — "), 4u) << rig.log().Text();
}

TEST(Engine, AnAgentWithThePublicKeyTakesEd25519AndRefusesHMAC) {
  testing::Ed25519Signer signer;
  EngineRig rig(signer.PublicKey());
  ASSERT_TRUE(
      rig.Send({signedCommand("e1", "eq-1", kKey, &signer), signedCommand("h1", "eq-1", kKey)}));
  auto results = rig.Results(2);
  ASSERT_EQ(results.size(), 2u) << rig.log().Text();
  EXPECT_EQ(json::parse(results[0])["status"], "dry_run") << results[0];
  auto refused = json::parse(results[1]);
  EXPECT_EQ(refused["status"], "denied");
  EXPECT_EQ(refused["error"],
            "signature HMAC reçue alors que la flotte est en mode ED25519 — refus");
}

TEST(Engine, TheRateLimiterAndTheBreakerComeAfterTheSignature) {
  EngineRig rig(std::string(),
                [](EngineOptions& o) { o.breaker = std::make_unique<CircuitBreaker>(300, 3, ""); });
  std::vector<json> commands;
  commands.push_back(signedCommand("forged", "eq-1", std::string(32, 'x')));  // spends nothing
  for (int i = 1; i <= 6; ++i)
    commands.push_back(signedCommand("k" + std::to_string(i), "eq-1", kKey));
  ASSERT_TRUE(rig.Send(commands));
  auto results = rig.Results(7);
  ASSERT_EQ(results.size(), 7u) << rig.log().Text();
  std::vector<std::string> statuses;
  for (const auto& r : results) statuses.push_back(json::parse(r)["status"]);
  EXPECT_EQ(statuses, (std::vector<std::string>{"denied", "dry_run", "dry_run", "dry_run",
                                                "forbidden", "forbidden", "denied"}));
  EXPECT_EQ(json::parse(results[4])["error"],
            "4 actions destructives en 300s (seuil=3) — possible compromission Kesti");
  EXPECT_EQ(json::parse(results[6])["error"],
            "rate-limit dépassé pour \"kill_process\" — réessayer dans ~12s");
}

TEST(Engine, NoBrokerNoEngine) {
  testing::MockBroker broker("cmds");
  broker.Down();
  EngineOptions o = EngineRig::options(broker.Bootstrap());
  o.connect_wait = 1s;
  auto e = Engine::NewEngine(std::move(o), {});
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Message().starts_with("producer résultats : ")) << e.error().Message();
}

TEST(Engine, TheCommandConnectionUsesTheEventConnectionsSASL) {
  // The test broker speaks no SASL: a client that asks for it says so, which shows it asked.
  testing::MockBroker broker("cmds");
  testing::LogCapture log;
  EngineOptions o = EngineRig::options(broker.Bootstrap());
  o.connect_wait = 2s;
  o.kafka.sasl.enabled = true;
  o.kafka.sasl.username = "agent";
  o.kafka.sasl.password = "secret";
  EXPECT_FALSE(Engine::NewEngine(std::move(o), {}));
  EXPECT_TRUE(log.WaitFor("SASL", 1, 5s)) << log.Text();
  EXPECT_EQ(log.Count("secret"), 0u);
}

TEST(Engine, TheCommandConnectionUsesTheEventConnectionsTLS) {
  testing::TempDir dir;
  testing::TlsBroker tls(dir.path(), "cmds");
  ASSERT_FALSE(tls.Bootstrap().empty());
  {
    // In the clear against a TLS listener: no broker answers.
    EngineOptions o = EngineRig::options(tls.Bootstrap());
    o.connect_wait = 2s;
    EXPECT_FALSE(Engine::NewEngine(std::move(o), {}));
  }
  testing::LogCapture log;
  EngineOptions o = EngineRig::options(tls.Bootstrap());
  o.public_key = "";
  o.kafka.tls.enabled = true;
  o.kafka.tls.ca_file = tls.CaFile();
  auto e = Engine::NewEngine(std::move(o), {});
  ASSERT_TRUE(e) << e.error().Message();
  std::jthread runner([&](std::stop_token t) {
    (void)(*e)->Run(t, [] { return std::chrono::steady_clock::now() + 3s; });
  });
  ASSERT_TRUE(log.WaitFor("[response] partitions assignées : cmds[", 1, 30s)) << log.Text();
  const std::string ssl = "-X security.protocol=ssl -X ssl.ca.location=" + tls.CaFile();
  ASSERT_TRUE(testing::KcatProduce(tls.Bootstrap(), "cmds",
                                   {signedCommand("t1", "eq-1", kKey).dump()}, ssl));
  std::vector<std::pair<std::string, std::string>> got;
  for (int i = 0; i < 100 && got.empty(); ++i) {
    got = testing::KcatRead(tls.Bootstrap(), "results", ssl);
    if (got.empty()) std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(got.size(), 1u) << log.Text();
  EXPECT_EQ(json::parse(got[0].second)["status"], "dry_run");
}

}  // namespace
}  // namespace kesti::response
