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

#include "logger/logger.h"
#include "publisher/kafka.h"
#include "sample.h"
#include "security/signing.h"

using namespace kesti;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<std::string> payloads(size_t n) {
  const ucef::HostInfo host = bench::SampleHost();
  security::Sequence seq;
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    auto e =
        ucef::NewEvent(ucef::EventType::kMetric, ucef::Severity::kInfo, "CPU usage: 12.5%", host);
    e->details = ucef::Json::MakeRecord()
                     .Add("percent_total", 12.5)
                     .Add("percent_per_core", ucef::Json::MakeArray().Push(10.0).Push(15.25))
                     .Add("core_count", 2);
    security::SignInPlace(*e, std::string(32, 'k'), seq);
    out.push_back(e->wire);
  }
  return out;
}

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
  auto events = payloads(n);
  const std::string key = "0b5f6a43-8d0e-4c1a-9f3e-2a7b6c5d4e3f";

  // Peer: a bare producer with the agent's settings.
  std::string e;
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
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
           {"queue.buffering.max.messages", "256"}}) {
    conf->set(k, v, e);
  }
  std::unique_ptr<RdKafka::Producer> peer(RdKafka::Producer::create(conf.get(), e));
  auto t0 = Clock::now();
  for (const auto& p : events) {
    while (peer->produce("bench.peer", RdKafka::Topic::PARTITION_UA, RdKafka::Producer::RK_MSG_COPY,
                         const_cast<char*>(p.data()), p.size(), key.data(), key.size(), 0,
                         nullptr) == RdKafka::ERR__QUEUE_FULL) {
      peer->poll(1);
    }
    peer->poll(0);
  }
  peer->flush(60000);
  auto bare = Clock::now() - t0;
  peer.reset();

  // The agent's publisher: the events handed over by the buffer's replay path, which waits for
  // room in the producer, so that none goes to the buffer; large slices, so that the wait for
  // each slice's acknowledgements weighs little.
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
  constexpr size_t kSlice = 50000;
  for (size_t i = 0; i < n; i += kSlice) {
    std::vector<std::string> slice(events.begin() + static_cast<long>(i),
                                   events.begin() + static_cast<long>(std::min(n, i + kSlice)));
    (void)(*pub)->ReplaySlice(slice, Clock::now() + std::chrono::seconds(60), {});
  }
  (void)(*pub)->Close();
  auto agent = Clock::now() - t0;

  double peer_rate = rate(n, bare), agent_rate = rate(n, agent);
  std::printf("events: %zu, %zu bytes each\n", n, events.front().size());
  std::printf("bare librdkafka producer: %.0f events/s\n", peer_rate);
  std::printf("kafka publisher: %.0f events/s\n", agent_rate);
  std::printf("ratio publisher/bare: %.2f\n", agent_rate / peer_rate);
  rd_kafka_mock_cluster_destroy(mc);
  rd_kafka_destroy(mock_rk);
  return 0;
}
