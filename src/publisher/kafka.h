// KafkaPublisher: the main output. Every event goes as one message (key: equipment_id, value:
// its published JSON) to the configured topic through an idempotent asynchronous producer.
// Events that cannot be handed to the producer, or whose delivery finally fails, go to the
// encrypted buffer, which the flush loop replays through the producer a slice at a time
// (ReplaySlice) once the brokers are back.
#pragma once

#include <librdkafka/rdkafkacpp.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "publisher/buffer.h"
#include "publisher/publisher.h"

namespace kesti::publisher {

// The SASL mechanism used for a configured word: exact SCRAM names, else PLAIN.
std::string saslMechanism(const std::string& configured);
// Whether the SHA-256 of a certificate (64 lower-case hex digits) matches a configured pin:
// white space around the pin is ignored, letter case too; separators are not removed.
bool pinMatches(const std::string& digest_hex, const std::string& pin);

// Sets each named property of a client configuration; the first the client refuses is the error
// ("kafka config <name>: <why>").
base::Status ApplySettings(RdKafka::Conf& conf,
                           const std::vector<std::pair<std::string, std::string>>& settings);

// Adds to a client configuration the connection's protection that cfg asks for: TLS (trusted
// roots, client certificate, certificate pin) and SASL. The returned certificate check, when
// there is one, is referenced by conf and must outlive every client made from it. pin_log, when
// given, receives the start of the pin for the log.
base::Result<std::unique_ptr<RdKafka::SslCertificateVerifyCb>> ApplyConnectionSecurity(
    RdKafka::Conf& conf, const config::KafkaConfig& cfg, std::string* pin_log = nullptr);

class KafkaPublisher : public EventPublisher {
 public:
  // Fails only for TLS file problems; unreachable brokers give a buffer-only publisher, which
  // keeps probing them (Probe) until they answer.
  // The wait for the brokers' first answer ends early when token fires.
  static base::Result<std::unique_ptr<KafkaPublisher>> NewKafkaPublisher(
      LocalBuffer* buffer, const config::KafkaConfig& cfg,
      std::chrono::milliseconds connect_wait = std::chrono::seconds(5), std::stop_token token = {});
  ~KafkaPublisher() override;

  // Sends what the producer still holds until the deadline (10 s at most), then moves the rest
  // into the buffer.
  base::Status Close(Deadline by = Deadline::max()) override;
  // Never waits for the broker: what the producer cannot take goes to the buffer.
  void Publish(const ucef::EventPtr& ev) override;
  void StartEventLoop(EventQueue& in) override;
  // sent: acknowledged by the broker or written to the buffer (less what the buffer dropped
  // since); dropped: lost, the buffer's drops included.
  Counts Stats() const override;

  // Hands buffered events to the producer in order, waiting for room at most until the deadline,
  // then waits (until the same deadline, or the token) for the broker's answer on each. Says of
  // each one whether the broker acknowledged it.
  std::vector<bool> ReplaySlice(const std::vector<std::string>& events, Deadline by,
                                std::stop_token token);
  bool IsConnected() const { return connected_.load(); }
  // While not connected: tries to create the producer again. Returns IsConnected().
  bool Probe(std::stop_token token = {});

 private:
  class Reports;
  class ClientLog;
  struct Replay;
  KafkaPublisher(LocalBuffer* buffer, config::KafkaConfig cfg, std::chrono::milliseconds wait);
  base::Status configure(RdKafka::Conf& conf, std::string& pin_log);
  bool connect(std::stop_token token);
  // Drops the producer after a lost connection; what it held goes to the buffer.
  void disconnect();
  // Purges the producer and serves the delivery reports of what it held (until the deadline).
  static void purgeAndServe(RdKafka::Producer& p, Deadline by);
  base::Status produceLocked(std::string_view key, std::string_view value, void* opaque);
  // An event that did not reach the broker: into the buffer, else lost.
  void keep(std::string_view bytes);
  // One event lost for good: counted, and its number written to the loss book.
  void lose(std::string_view bytes, std::string_view cause);

  LocalBuffer* const buffer_;
  const config::KafkaConfig cfg_;
  const std::chrono::milliseconds connect_wait_;
  std::unique_ptr<Reports> reports_;
  std::unique_ptr<ClientLog> client_log_;
  std::unique_ptr<RdKafka::SslCertificateVerifyCb> pin_cb_;
  std::mutex connect_mu_;
  // Held shared while producing, exclusively while the producer is replaced or dropped.
  std::shared_mutex producer_mu_;
  std::unique_ptr<RdKafka::Producer> producer_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> lost_{false};  // set by the client's callbacks, acted on by the poller
  std::atomic<int64_t> sent_{0}, dropped_{0};
  std::mutex discard_log_mu_;
  std::atomic<int64_t> discarded_unlogged_{0};
  std::atomic<uint64_t> buffer_failures_{0};  // buffer writes failed since the last that worked
  std::chrono::steady_clock::time_point next_discard_log_{};
  std::unique_ptr<Replay> replay_;
  std::jthread poller_;
  std::string last_error_;                   // why the last connection attempt failed
  std::atomic<bool> config_refused_{false};  // by the client: no broker was even asked
  bool closed_ = false;
  // The first connection, when a buffer lets the start go on without it. Last: joined first.
  std::jthread first_connect_;
};

// Every period (a floor of one second): probes the brokers while not connected, and replays the
// buffer through the producer while connected.
class FlushLoop {
 public:
  FlushLoop(LocalBuffer& buffer, KafkaPublisher& kafka, std::chrono::seconds period);
  ~FlushLoop();
  // Stops the loop, abandoning a replay in progress (what it had not committed stays buffered).
  void Stop();

 private:
  std::jthread thread_;
};

}  // namespace kesti::publisher
