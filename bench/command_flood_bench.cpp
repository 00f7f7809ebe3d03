// A flood of forged commands on the command topic beside one signed command, against the
// Kafka-protocol test broker (librdkafka's mock cluster, in this process): 20 000 forged commands,
// half of them naming this agent and half naming every agent, then one signed kill; once for an
// agent with HMAC commands, once for one with the fleet's Ed25519 key (the forged commands then
// carry well-formed signatures of another key, each costing a whole verification). Prints how long
// after the flood was on the topic the signed command's result came back, how many forged
// commands were answered, and how many were dropped unanswered.
//
//   command_flood_bench [forged]
#include <fcntl.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <librdkafka/rdkafkacpp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/time.h"
#include "ed25519.h"
#include "logger/logger.h"
#include "response/engine.h"
#include "security/signing.h"

using namespace kesti;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kKey(32, 'k');

// Signed with the HMAC key, or by signer when there is one.
std::string command(const std::string& id, const std::string& equipment, const std::string& key,
                    const testing::Ed25519Signer* signer = nullptr) {
  response::Command c;
  c.id = id;
  c.equipment_id = equipment;
  c.action = "kill_process";
  c.target = "4242";
  c.reason = "flood";
  c.triggered_by = "rule:1";
  c.issued_at = base::FormatRFC3339(std::chrono::system_clock::now());
  c.signature = signer ? signer->Sign(response::canonical(c))
                       : security::SignEvent(response::canonical(c), key);
  std::string out;
  (void)response::CommandJson(c).AppendTo(out);
  return out;
}

bool run(int forged, bool ed25519) {
  testing::Ed25519Signer fleet, other;
  const testing::Ed25519Signer* good = ed25519 ? &fleet : nullptr;
  const testing::Ed25519Signer* bad = ed25519 ? &other : nullptr;
  char err[512];
  rd_kafka_t* mock_rk = rd_kafka_new(RD_KAFKA_PRODUCER, rd_kafka_conf_new(), err, sizeof err);
  rd_kafka_mock_cluster_t* mc = rd_kafka_mock_cluster_new(mock_rk, 1);
  rd_kafka_mock_topic_create(mc, "cmds", 1, 1);
  rd_kafka_mock_topic_create(mc, "results", 1, 1);
  const std::string bootstrap = rd_kafka_mock_cluster_bootstraps(mc);

  response::EngineOptions o;
  o.brokers = {bootstrap};
  o.command_topic = "cmds";
  o.result_topic = "results";
  o.group_id = "flood";
  o.equipment_id = "eq-1";
  o.registry = response::BuildRegistry("auto", {});
  o.signing_key = kKey;
  o.dry_run = true;
  o.public_key = ed25519 ? fleet.PublicKey() : "";
  o.breaker = std::make_unique<response::CircuitBreaker>(300, 20, "");
  o.record = std::make_unique<response::CommandRecord>("", 24h);
  auto unanswered = o.unanswered;
  auto engine = response::Engine::NewEngine(std::move(o), {});
  if (!engine) {
    std::fprintf(stderr, "engine: %s\n", engine.error().Message().c_str());
    return false;
  }
  std::jthread runner(
      [&](std::stop_token t) { (void)(*engine)->Run(t, [] { return Clock::now() + 3s; }); });

  std::string e;
  std::unique_ptr<RdKafka::Conf> pc(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  pc->set("bootstrap.servers", bootstrap, e);
  pc->set("linger.ms", "5", e);
  std::unique_ptr<RdKafka::Producer> producer(RdKafka::Producer::create(pc.get(), e));
  auto produce = [&](const std::string& value) {
    while (producer->produce("cmds", 0, RdKafka::Producer::RK_MSG_COPY,
                             const_cast<char*>(value.data()), value.size(), nullptr, 0, 0,
                             nullptr) == RdKafka::ERR__QUEUE_FULL) {
      producer->poll(10);
    }
  };
  std::unique_ptr<RdKafka::Conf> cc(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  cc->set("bootstrap.servers", bootstrap, e);
  cc->set("group.id", "reader", e);
  cc->set("auto.offset.reset", "earliest", e);
  std::unique_ptr<RdKafka::KafkaConsumer> results(RdKafka::KafkaConsumer::create(cc.get(), e));
  results->subscribe({"results"});
  auto wait_for = [&](const std::string& id, int* answers, Clock::time_point until) {
    std::string needle = "\"command_id\":\"";
    needle += id;
    while (Clock::now() < until) {
      std::unique_ptr<RdKafka::Message> m(results->consume(100));
      if (!m || m->err() != RdKafka::ERR_NO_ERROR) continue;
      std::string_view v(static_cast<const char*>(m->payload()), m->len());
      if (v.find(needle) != std::string_view::npos) return true;
      if (answers) ++*answers;
    }
    return false;
  };
  // The engine has its partition once a signed command sent after the start is answered (one
  // sent before it has the partition is behind its starting point).
  bool ready = false;
  for (int i = 0; i < 60 && !ready; ++i) {
    std::string id = "warm-up-";
    id += std::to_string(i);
    produce(command(id, "eq-1", kKey, good));
    producer->flush(10000);
    ready = wait_for("warm-up-", nullptr, Clock::now() + 1s);
  }
  if (!ready) {
    std::fprintf(stderr, "no answer to a signed command\n");
    return false;
  }

  for (int i = 0; i < forged; ++i) {
    std::string id = "f";
    id += std::to_string(i);
    produce(command(id, i % 2 ? "eq-1" : "", std::string(32, 'x'), bad));
  }
  produce(command("signed", "eq-1", kKey, good));
  producer->flush(30000);
  const auto on_topic = Clock::now();
  int answered = 0;
  const bool got = wait_for("signed", &answered, on_topic + 120s);
  const double delay = std::chrono::duration<double>(Clock::now() - on_topic).count();
  std::printf(
      "%s: %d forged commands then one signed: the signed one answered %s %.2f s after the flood "
      "was on the topic (goal: under 2 s); %d forged answered, %lld dropped unanswered\n",
      ed25519 ? "Ed25519" : "HMAC", forged, got ? "in" : "NOT within", delay, answered,
      static_cast<long long>(unanswered->load()));
  runner = {};
  engine->reset();
  results->close();
  results.reset();
  producer.reset();
  rd_kafka_mock_cluster_destroy(mc);
  rd_kafka_destroy(mock_rk);
  return got;
}

}  // namespace

int main(int argc, char** argv) {
  const int forged = argc > 1 ? std::atoi(argv[1]) : 20000;
  logger::InitTo(false, ::open("/dev/null", O_WRONLY | O_CLOEXEC));
  const bool hmac = run(forged, false);
  const bool ed25519 = run(forged, true);
  return hmac && ed25519 ? 0 : 1;
}
