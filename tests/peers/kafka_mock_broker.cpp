// A Kafka wire-protocol broker for tests: librdkafka's in-memory mock cluster, in a process of
// its own on 127.0.0.1. Prints its bootstrap address on the first line of standard output, then
// runs until SIGTERM or SIGINT. SIGUSR1 takes every broker down (connections refused), SIGUSR2
// brings them back, SIGHUP makes the next 12 produce requests fail (not enough replicas).
//
//   kafka_mock_broker [topic...]   topics to create with one partition each
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <signal.h>

#include <cstdio>
#include <initializer_list>

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGHUP}) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (!rk) {
    std::fprintf(stderr, "mock broker: %s\n", err);
    return 1;
  }
  rd_kafka_mock_cluster_t* mc = rd_kafka_mock_cluster_new(rk, 1);
  if (!mc) {
    std::fprintf(stderr, "mock broker: cannot create the mock cluster\n");
    return 1;
  }
  for (int i = 1; i < argc; ++i) rd_kafka_mock_topic_create(mc, argv[i], 1, 1);
  std::printf("%s\n", rd_kafka_mock_cluster_bootstraps(mc));
  std::fflush(stdout);

  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGUSR1) {
      rd_kafka_mock_broker_set_down(mc, 1);
      std::fprintf(stderr, "mock broker: down\n");
    } else if (sig == SIGHUP) {
      rd_kafka_resp_err_t errs[12];
      for (auto& e : errs) e = RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS;
      rd_kafka_mock_push_request_errors_array(mc, 0 /* Produce */, 12, errs);
      std::fprintf(stderr, "mock broker: failing produce requests\n");
    } else if (sig == SIGUSR2) {
      rd_kafka_mock_broker_set_up(mc, 1);
      std::fprintf(stderr, "mock broker: up\n");
    } else {
      break;
    }
  }
  rd_kafka_mock_cluster_destroy(mc);
  rd_kafka_destroy(rk);
  return 0;
}
