// Throughput of the Kafka publisher against the Kafka-protocol test broker (librdkafka's mock
// cluster, started in this process), next to a bare librdkafka producer with the same settings
// sending the same payloads.
//
//   kafka_bench [events]
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <librdkafka/rdkafkacpp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "logger/logger.h"
#include "publisher/kafka.h"
#include "sample.h"
#include "security/signing.h"

using namespace kesti;
using Clock = std::chrono::steady_clock;

namespace {

// Signed events as the pipeline hands them to the output.
std::vector<ucef::EventPtr> signedEvents(size_t n) {
  const ucef::HostInfo host = bench::SampleHost();
  security::Sequence seq;
  std::vector<ucef::EventPtr> out;
  for (size_t i = 0; i < n; ++i) {
    auto e =
        ucef::NewEvent(ucef::EventType::kMetric, ucef::Severity::kInfo, "CPU usage: 12.5%", host);
    e->details = ucef::Json::MakeRecord()
                     .Add("percent_total", 12.5)
                     .Add("percent_per_core", ucef::Json::MakeArray().Push(10.0).Push(15.25))
                     .Add("core_count", 2);
    security::SignInPlace(*e, std::string(32, 'k'), seq);
    out.push_back(std::move(e));
  }
  return out;
}

struct AckCount : RdKafka::DeliveryReportCb {
  void dr_cb(RdKafka::Message& m) override {
    if (m.err() == RdKafka::ERR_NO_ERROR) ++ok;
  }
  size_t ok = 0;
};

double rate(size_t n, Clock::duration d) {
  return static_cast<double>(n) / std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  char err[512];
  rd_kafka_t* mock_rk = rd_kafka_new(RD_KAFKA_PRODUCER, rd_kafka_conf_new(), err, sizeof err);
  rd_kafka_mock_cluster_t* mc = rd_kafka_mock_cluster_new(mock_rk, 1);
  rd_kafka_mock_topic_create(mc, "bench.peer", 1, 1);
  rd_kafka_mock_topic_create(mc, "bench.agent", 1, 1);
  const std::string bootstrap = rd_kafka_mock_cluster_bootstraps(mc);
  auto events = signedEvents(n);
  const std::string key = events.front()->equipment_id;

  // Peer: a bare producer with the agent's settings, each acknowledgement counted by a delivery
  // callback as the agent counts them, served only when its queue is full.
  std::string e;
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  AckCount acks;
  conf->set("dr_cb", static_cast<RdKafka::DeliveryReportCb*>(&acks), e);
  for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"bootstrap.servers", bootstrap},
           {"acks", "all"},
           {"enable.idempotence", "true"},
           {"max.in.flight.requests.per.connection", "1"},
           {"compression.codec", "snappy"},
           {"linger.ms", "1000"},
           {"batch.num.messages", "50"},
           {"message.send.max.retries", "3"},
           {"message.max.bytes", "10485760"},
           {"queue.buffering.max.messages", "256"},
           {"delivery.report.only.error", "false"}}) {
    conf->set(k, v, e);
  }
  std::unique_ptr<RdKafka::Producer> peer(RdKafka::Producer::create(conf.get(), e));
  auto t0 = Clock::now();
  for (const auto& e : events) {
    const std::string& p = e->wire;
    while (peer->produce("bench.peer", RdKafka::Topic::PARTITION_UA, RdKafka::Producer::RK_MSG_COPY,
                         const_cast<char*>(p.data()), p.size(), key.data(), key.size(), 0,
                         nullptr) == RdKafka::ERR__QUEUE_FULL) {
      peer->poll(1);
    }
  }
  peer->flush(60000);
  if (acks.ok != n) std::fprintf(stderr, "bare producer: %zu of %zu acknowledged\n", acks.ok, n);
  auto bare = Clock::now() - t0;
  peer.reset();

  // The agent's publisher on the path the agent uses, Publish, offered events as fast as the
  // producer's queue of 256 takes them (Publish never waits: past that it would drop them, since
  // there is no buffer here). What counts is what the broker acknowledged.
  logger::InitTo(false, 2);
  config::KafkaConfig kc;
  kc.brokers = {bootstrap};
  kc.topic = "bench.agent";
  kc.batch_size = 50;
  kc.flush_interval_ms = 1000;
  kc.retry_max = 3;
  auto pub = publisher::KafkaPublisher::NewKafkaPublisher(nullptr, kc);
  if (!pub || !(*pub)->IsConnected()) {
    std::fprintf(stderr, "kafka publisher did not connect\n");
    return 1;
  }
  t0 = Clock::now();
  int64_t offered = 0;
  for (const auto& e : events) {
    for (;;) {
      auto c = (*pub)->Stats();
      if (offered - c.sent - c.dropped < 250) break;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    (*pub)->Publish(e);
    ++offered;
  }
  (void)(*pub)->Close();
  auto agent = Clock::now() - t0;
  auto counts = (*pub)->Stats();
  if (counts.sent != static_cast<int64_t>(n)) {
    std::fprintf(stderr, "kafka publisher: %lld of %zu acknowledged, %lld dropped\n",
                 static_cast<long long>(counts.sent), n, static_cast<long long>(counts.dropped));
  }

  double peer_rate = rate(n, bare), agent_rate = rate(n, agent);
  std::printf("events: %zu, %zu bytes each\n", n, events.front()->wire.size());
  std::printf("bare librdkafka producer: %.0f events/s\n", peer_rate);
  std::printf("kafka publisher: %.0f events/s\n", agent_rate);
  std::printf("ratio publisher/bare: %.2f\n", agent_rate / peer_rate);
  rd_kafka_mock_cluster_destroy(mc);
  rd_kafka_destroy(mock_rk);
  return 0;
}
