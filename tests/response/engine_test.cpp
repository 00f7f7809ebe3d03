#include "response/engine.h"

#include <gtest/gtest.h>
#include <librdkafka/rdkafkacpp.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/text.h"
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

// Any command, signed by the back end; with_details: the signature covers the details too.
json commandJson(const Command& c, bool with_details = false) {
  json j = {{"id", c.id},
            {"equipment_id", c.equipment_id},
            {"action", c.action},
            {"target", c.target},
            {"reason", c.reason},
            {"triggered_by", c.triggered_by},
            {"issued_at", c.issued_at}};
  if (!c.details.empty()) j["details"] = json::parse(c.details.Canonical());
  j["signature"] = security::SignEvent(canonical(c, with_details), kKey);
  return j;
}

Command plainCommand(const std::string& id, const std::string& action = "kill_process",
                     const std::string& target = "4242") {
  Command c;
  c.id = id;
  c.equipment_id = "eq-1";
  c.action = action;
  c.target = target;
  c.issued_at = base::FormatRFC3339(std::chrono::system_clock::now());
  return c;
}

// An engine on the test broker, consuming from its own group, dry run on and every action auto.
class EngineRig {
 public:
  using Tweak = std::function<void(EngineOptions&)>;
  explicit EngineRig(std::optional<std::string> public_key = std::string(),
                     const Tweak& tweak = nullptr,
                     const std::function<void(const std::string&)>& before_start = nullptr)
      : broker_(std::vector<std::string>{"cmds", "results"}) {
    if (before_start) before_start(broker_.Bootstrap());
    Start(std::move(public_key), tweak);
  }
  ~EngineRig() { Stop(); }
  // A new engine on the same broker and group; the time it took to get its partition.
  std::chrono::milliseconds Start(std::optional<std::string> public_key = std::string(),
                                  const Tweak& tweak = nullptr) {
    const size_t assigned = log_.Count(kAssigned);
    const auto began = std::chrono::steady_clock::now();
    EngineOptions o = options(broker_.Bootstrap());
    o.public_key = std::move(public_key);
    if (tweak) tweak(o);
    auto e = Engine::NewEngine(std::move(o), {});
    if (!e) {
      ADD_FAILURE() << e.error().Message();
      return {};
    }
    engine_ = std::move(*e);
    runner_ = std::jthread([this](std::stop_token t) {
      (void)engine_->Run(t, [] { return std::chrono::steady_clock::now() + 3s; });
    });
    EXPECT_TRUE(log_.WaitFor(kAssigned, assigned + 1, 60s)) << log_.Text();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 began);
  }
  void Stop() {
    runner_ = {};
    engine_.reset();
  }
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
  static constexpr const char* kAssigned = "[response] partitions assignées : cmds[0]";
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
      {"c7", "denied", "commande non datée : issued_at \"yesterday\" n'est pas une date RFC 3339"},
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
  EXPECT_EQ(rig.log().Count("{not json"), 0u) << "what names no agent is dropped unanswered";
  EXPECT_EQ(rig.log().Count("[response] signature invalide pour cmd \"c3\" — REJET : "), 1u);
  EXPECT_EQ(rig.log().Count("[response] DRY_RUN — \"kill_process\"(\"4242\") — "), 3u)
      << rig.log().Text();
}

TEST(Engine, UndatedCommandsAreDeniedWhileTheAgeCheckIsOn) {
  const std::vector<std::string> undated = {"1735689600", "2025-03-01 08:00:00Z",
                                            "2025-03-01T08:00:00", "2025-03-01"};
  for (bool age_checked : {true, false}) {
    EngineRig rig(std::string(), [&](EngineOptions& o) {
      if (!age_checked) o.max_command_age = base::Duration::zero();
    });
    std::vector<json> sent;
    for (size_t i = 0; i < undated.size(); ++i) {
      sent.push_back(signedCommand("u" + std::to_string(i), "eq-1", kKey, nullptr, undated[i]));
    }
    ASSERT_TRUE(rig.Send(sent));
    auto results = rig.Results(sent.size());
    ASSERT_EQ(results.size(), sent.size()) << rig.log().Text();
    for (size_t i = 0; i < results.size(); ++i) {
      auto r = json::parse(results[i]);
      if (age_checked) {
        EXPECT_EQ(r["error"], "commande non datée : issued_at " + base::Quote(undated[i]) +
                                  " n'est pas une date RFC 3339")
            << results[i];
      } else {
        EXPECT_EQ(r["status"], "dry_run") << "the record alone guards them: " << results[i];
      }
    }
  }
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

TEST(Engine, WhatACommandCarriesNeverWritesLinesIntoTheLog) {
  EngineRig rig;
  // Unsigned: its id would forge a whole line, or make one line of most of a megabyte.
  json forged =
      signedCommand("x\n[response] EXECUTED — kill_process(1)", "eq-1", std::string(32, 'z'));
  json huge = signedCommand(std::string(900000, 'A'), "eq-1", std::string(32, 'z'));
  // Signed, with a target and an action error that carry line breaks.
  json odd = commandJson(plainCommand("ok\r\nid", "restart_service", "a\nb"));
  ASSERT_TRUE(rig.Send({forged, huge, odd}));
  ASSERT_EQ(rig.Results(3).size(), 3u) << rig.log().Text().substr(0, 4000);
  ASSERT_TRUE(rig.log().WaitFor("[response] DRY_RUN", 1, 10s));
  const std::string text = rig.log().Text();
  size_t longest = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    const std::string_view line(text.data() + pos, nl - pos);
    longest = std::max(longest, line.size());
    EXPECT_FALSE(line.starts_with("[response] EXECUTED")) << line;
    EXPECT_FALSE(line.starts_with("id") || line.starts_with("b\"")) << line;
    pos = nl + 1;
  }
  EXPECT_LT(longest, 1200u);
  EXPECT_EQ(
      rig.log().Count(
          "[response] signature invalide pour cmd \"x\\n[response] EXECUTED — kill_process(1)\" — "
          "REJET : signature HMAC invalide"),
      1u)
      << text.substr(0, 4000);
  EXPECT_EQ(rig.log().Count("[response] signature invalide pour cmd \"" + std::string(128, 'A') +
                            "\"… — REJET"),
            1u);
  EXPECT_EQ(rig.log().Count("[response] DRY_RUN — \"restart_service\"(\"a\\nb\") — "), 1u) << text;
}

TEST(Engine, DetailsAreCoveredOnlyWhenTheAgentIsSetToHaveThemSigned) {
  Command args = plainCommand("s1", "run_script", "collect");
  args.details = *CommandDetails::Parse(R"({"args":["a",2],"threat_name":"x"})");
  const json plain = commandJson(args);          // the default form: details left out
  const json covered = commandJson(args, true);  // "|" and the details in canonical form
  json swapped = plain;                          // captured, and delivered first with other details
  swapped["details"]["args"] = {"--evil", 2};
  json swapped_covered = covered;
  swapped_covered["details"]["args"] = {"--evil", 2};
  Command bare = plainCommand("s2");
  struct Case {
    bool sign_details;
    json command;
    std::string status, error;
  } cases[] = {
      {false, swapped, "dry_run", ""},  // the threat the setting answers
      {true, covered, "dry_run", ""},
      {true, swapped_covered, "denied", "signature HMAC invalide"},
      {true, plain, "denied",
       "signature sans les détails alors que response.sign_details est actif — refus"},
      {true, commandJson(bare), "dry_run", ""},        // no details: the plain form
      {true, commandJson(bare, true), "dry_run", ""},  // or with "|{}"
  };
  EXPECT_EQ(canonical(args, true), "s1|eq-1|run_script|collect||||" + args.issued_at +
                                       "||{\"args\":[\"a\",2],"
                                       "\"threat_name\":\"x\"}");
  for (bool on : {false, true}) {
    EngineRig rig(std::string(), [on](EngineOptions& o) { o.sign_details = on; });
    std::vector<json> sent;
    std::vector<const Case*> want;
    for (const auto& c : cases) {
      if (c.sign_details != on) continue;
      sent.push_back(c.command);
      want.push_back(&c);
    }
    ASSERT_TRUE(rig.Send(sent));
    auto results = rig.Results(sent.size());
    ASSERT_EQ(results.size(), sent.size()) << rig.log().Text();
    for (size_t i = 0; i < results.size(); ++i) {
      auto r = json::parse(results[i]);
      EXPECT_EQ(r["status"], want[i]->status) << on << " " << i << " " << results[i];
      EXPECT_EQ(r.value("error", ""), want[i]->error) << on << " " << i;
    }
  }
}

TEST(Engine, AHungSystemctlFailsAtItsLimitAndTheNextCommandGoesOn) {
  testing::TempDir bin;
  ASSERT_TRUE(base::WriteFileAtomic(bin / "systemctl", "#!/bin/sh\nexec sleep 600\n", 0755));
  EngineRig rig(std::string(), [&](EngineOptions& o) {
    ActionDeps deps;
    deps.search_path = bin.path();
    deps.program_timeout = 1s;
    o.registry = BuildRegistry("auto", {}, deps);
    o.dry_run = false;
  });
  ASSERT_TRUE(rig.Send({commandJson(plainCommand("r1", "restart_service", "hung")),
                        commandJson(plainCommand("k1", "kill_process", "1"))}));
  auto results = rig.Results(2);
  ASSERT_EQ(results.size(), 2u) << rig.log().Text();
  auto hung = json::parse(results[0]);
  EXPECT_EQ(hung["status"], "failed");
  EXPECT_EQ(hung["error"], "systemctl : signal: killed (limite de 1s dépassée)");
  EXPECT_EQ(json::parse(results[1])["error"], "PID invalide : \"1\"");
}

TEST(Engine, ARestartTakesItsPartitionBackAtOnce) {
  EngineRig rig;
  rig.Stop();
  // Without static membership the new member waited for the old one's session to end (45 s).
  EXPECT_LT(rig.Start(), 20s);
  ASSERT_TRUE(rig.Send({signedCommand("after-restart", "eq-1", kKey)}));
  auto results = rig.Results(1);
  ASSERT_EQ(results.size(), 1u) << rig.log().Text();
  EXPECT_EQ(json::parse(results[0])["status"], "dry_run");
}

TEST(Engine, APositionOffTheLogGoesBackToTheOldestCommand) {
  // The group's committed position lies past the end of the log, as when a flood of messages
  // pushed it off what the broker keeps: the commands waiting there are read, not skipped.
  std::vector<json> waiting = {signedCommand("w1", "eq-1", kKey),
                               signedCommand("w2", "eq-1", kKey)};
  EngineRig rig(std::string(), nullptr, [&](const std::string& bootstrap) {
    ASSERT_TRUE(testing::KcatProduce(bootstrap, "cmds", {waiting[0].dump(), waiting[1].dump()}));
    std::string err;
    std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
    ASSERT_EQ(conf->set("bootstrap.servers", bootstrap, err), RdKafka::Conf::CONF_OK);
    ASSERT_EQ(conf->set("group.id", "test-group", err), RdKafka::Conf::CONF_OK);
    std::unique_ptr<RdKafka::KafkaConsumer> c(RdKafka::KafkaConsumer::create(conf.get(), err));
    ASSERT_TRUE(c) << err;
    std::unique_ptr<RdKafka::TopicPartition> at(RdKafka::TopicPartition::create("cmds", 0, 1000));
    std::vector<RdKafka::TopicPartition*> list = {at.get()};
    ASSERT_EQ(c->commitSync(list), RdKafka::ERR_NO_ERROR);
    c->close();
  });
  auto results = rig.Results(2);
  ASSERT_EQ(results.size(), 2u) << rig.log().Text();
  EXPECT_EQ(json::parse(results[0])["command_id"], "w1");
  EXPECT_EQ(json::parse(results[1])["command_id"], "w2");
  EXPECT_TRUE(rig.log().WaitFor("[response] position hors du journal du broker"))
      << rig.log().Text();
}

TEST(Engine, AnUntrustedRecordRefusesEveryCommand) {
  testing::TempDir dir;
  const std::string path = dir / "handled-commands";
  ASSERT_TRUE(base::WriteFileAtomic(path, "", 0600));
  ::chmod(path.c_str(), 0666);
  EngineRig rig(std::string(),
                [&](EngineOptions& o) { o.record = std::make_unique<CommandRecord>(path, 24h); });
  ASSERT_TRUE(rig.Send({signedCommand("u1", "eq-1", kKey)}));
  auto results = rig.Results(1);
  ASSERT_EQ(results.size(), 1u) << rig.log().Text();
  auto r = json::parse(results[0]);
  EXPECT_EQ(r["status"], "denied");
  EXPECT_TRUE(r["error"].get<std::string>().starts_with("registre anti-rejeu non fiable (")) << r;
}

TEST(Engine, ADeeplyNestedCommandIsDroppedOnceWhoeverItNames) {
  auto counted = std::make_shared<std::atomic<int64_t>>(0);
  EngineRig rig(std::string(), [&](EngineOptions& o) { o.unanswered = counted; });
  // 50 000 nested lists in the details, unsigned, for this agent, another one and every agent.
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');
  auto nested = [&](const std::string& equipment) {
    return json(R"({"id":"deep","equipment_id":")" + equipment +
                R"(","action":"kill_process","target":"1","details":{"x":)" + deep + "}}");
  };
  ASSERT_TRUE(
      rig.Send({nested("eq-1"), nested("eq-2"), nested(""), signedCommand("after", "eq-1", kKey)}));
  auto results = rig.Results(1);
  ASSERT_EQ(results.size(), 1u) << rig.log().Text();
  EXPECT_EQ(json::parse(results[0])["command_id"], "after");
  EXPECT_EQ(counted->load(), 3);

  // A restart reads none of them again: their offsets were committed with the rest.
  rig.Stop();
  rig.Start(std::string(), [&](EngineOptions& o) { o.unanswered = counted; });
  ASSERT_TRUE(rig.Send({signedCommand("again", "eq-1", kKey)}));
  results = rig.Results(2);
  ASSERT_EQ(results.size(), 2u) << rig.log().Text();
  EXPECT_EQ(json::parse(results[1])["command_id"], "again");
  EXPECT_EQ(counted->load(), 3);
}

TEST(Engine, ForgedCommandsAreAnsweredOnlyWhenTheyNameThisAgentAndAtAFewASecond) {
  auto counted = std::make_shared<std::atomic<int64_t>>(0);
  EngineRig rig(std::string(), [&](EngineOptions& o) { o.unanswered = counted; });
  constexpr int kForged = 2000;
  std::vector<json> commands;
  for (int i = 0; i < kForged; ++i) {
    commands.push_back(
        signedCommand("f" + std::to_string(i), i % 2 ? "eq-1" : "", std::string(32, 'x')));
  }
  commands.push_back(signedCommand("signed", "eq-1", kKey));
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(rig.Send(commands));
  std::vector<std::string> results;
  for (auto end = began + 60s; std::chrono::steady_clock::now() < end;) {
    results = rig.Results(1);
    if (!results.empty() && json::parse(results.back())["command_id"] == "signed") break;
    std::this_thread::sleep_for(100ms);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  ASSERT_FALSE(results.empty());
  ASSERT_EQ(json::parse(results.back())["command_id"], "signed") << rig.log().Text();
  const int answered = static_cast<int>(results.size()) - 1;
  EXPECT_LE(answered, kUnauthenticatedAnswers * (static_cast<int>(seconds) + 2)) << seconds;
  EXPECT_GE(answered, 1);
  for (int i = 0; i < answered; ++i) {
    auto r = json::parse(results[i]);
    EXPECT_EQ(r["equipment_id"], "eq-1") << "a forged command for every agent is never answered";
    EXPECT_EQ(r["status"], "denied");
  }
  EXPECT_EQ(counted->load(), kForged - answered);
  EXPECT_EQ(rig.log().Count("[response] signature invalide pour cmd "),
            static_cast<size_t>(answered));
}

TEST(Engine, ARefusedPublicKeyDeniesEveryCommandUntilItIsMended) {
  testing::Ed25519Signer signer;
  testing::TempDir dir;
  const std::string key_file = dir / "kesti.pub";
  ASSERT_TRUE(base::WriteFileAtomic(key_file, signer.PublicKeyHex(), 0600));
  ::chmod(key_file.c_str(), 0666);
  EngineRig rig(std::nullopt, [&](EngineOptions& o) { o.key_locations = {key_file}; });
  // Neither an HMAC command nor one signed with the key runs while the file is refused.
  ASSERT_TRUE(
      rig.Send({signedCommand("h1", "eq-1", kKey), signedCommand("e1", "eq-1", kKey, &signer)}));
  auto results = rig.Results(2);
  ASSERT_EQ(results.size(), 2u) << rig.log().Text();
  for (const auto& text : results) {
    auto r = json::parse(text);
    EXPECT_EQ(r["status"], "denied") << text;
    EXPECT_TRUE(r["error"].get<std::string>().starts_with("clé publique refusée : ")) << text;
  }
  // Mended: the key is taken at the next command a second on, and HMAC is refused for good.
  ::chmod(key_file.c_str(), 0644);
  std::string status;
  for (int i = 0; i < 60 && status != "dry_run"; ++i) {
    ASSERT_TRUE(rig.Send({signedCommand("m" + std::to_string(i), "eq-1", kKey, &signer)}));
    results = rig.Results(3 + i);
    ASSERT_EQ(results.size(), 3u + i) << rig.log().Text();
    status = json::parse(results.back())["status"];
    if (status != "dry_run") std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, "dry_run") << rig.log().Text();
  ASSERT_TRUE(rig.Send({signedCommand("h2", "eq-1", kKey)}));
  results = rig.Results(results.size() + 1);
  EXPECT_EQ(json::parse(results.back())["error"],
            "signature HMAC reçue alors que la flotte est en mode ED25519 — refus");
}

TEST(Engine, ASeparatorInASignedFieldIsRefusedBeforeTheSignature) {
  EngineRig rig;
  // Signed with the reason "note|analyst:mallory"; the same signature fits the fields moved.
  Command c = plainCommand("p1");
  c.reason = "note|analyst:mallory";
  c.triggered_by = "auto:rule";
  Command moved = c;
  moved.reason = "note";
  moved.triggered_by = "analyst:mallory|auto:rule";
  ASSERT_EQ(canonical(c), canonical(moved));
  json sent = commandJson(c);
  json forged = commandJson(moved);
  forged["signature"] = sent["signature"];
  Command in_target = plainCommand("p3", "kill_process", "1|2");
  ASSERT_TRUE(rig.Send({sent, forged, commandJson(in_target)}));
  auto results = rig.Results(3);
  ASSERT_EQ(results.size(), 3u) << rig.log().Text();
  const char* fields[] = {"reason", "triggered_by", "target"};
  for (size_t i = 0; i < 3; ++i) {
    auto r = json::parse(results[i]);
    EXPECT_EQ(r["status"], "denied") << results[i];
    EXPECT_EQ(r["error"], std::string("le champ ") + fields[i] +
                              " contient le séparateur \"|\" de la forme signée")
        << results[i];
  }
}

// The broker is away when the agent starts and comes back later: the engine keeps trying, says
// so in its state, and answers a command once the broker is there.
TEST(ResponseEngine, ABrokerAwayAtTheStartIsTriedAgainUntilItAnswers) {
  testing::MockBroker broker(std::vector<std::string>{"cmds", "results"});
  broker.Down();
  testing::LogCapture log;
  testing::TempDir state;
  config::Config cfg;
  cfg.kafka.brokers = {broker.Bootstrap()};
  cfg.response.enabled = true;
  cfg.response.dry_run = true;
  cfg.response.default_policy = "auto";
  cfg.response.command_topic = "cmds";
  cfg.response.result_topic = "results";
  cfg.response.max_command_age_dur = 24h;
  auto engine = startResponseEngine(cfg, "eq-1", kKey, {{state.path()}});
  ASSERT_TRUE(engine);
  ASSERT_TRUE(log.WaitFor("[response] init engine impossible — nouvel essai", 1, 60s))
      << log.Text();
  EXPECT_TRUE(engine->StateText().starts_with("connecting")) << engine->StateText();
  broker.Up();
  ASSERT_TRUE(log.WaitFor("[response] partitions assignées : cmds[0]", 1, 90s)) << log.Text();
  EXPECT_EQ(engine->StateText(), "running");
  ASSERT_TRUE(broker.Produce("cmds", {signedCommand("after", "eq-1", kKey).dump()}));
  std::vector<std::pair<std::string, std::string>> got;
  for (auto end = std::chrono::steady_clock::now() + 30s;
       got.empty() && std::chrono::steady_clock::now() < end;) {
    got = broker.Read("results");
    if (got.empty()) std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(got.size(), 1u) << log.Text();
  EXPECT_EQ(json::parse(got[0].second)["status"], "dry_run");
  engine->Stop(std::chrono::steady_clock::now() + 5s);
  EXPECT_EQ(engine->StateText(), "stopped");
}

}  // namespace
}  // namespace kesti::response
