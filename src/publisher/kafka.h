// KafkaPublisher: the main output. Every event goes as one message (key: equipment_id, value:
// its published JSON) to the configured topic through an idempotent asynchronous producer.
// Events that cannot be handed to the producer, or whose delivery finally fails, go to the
// encrypted buffer and are replayed through sendDirect.
#pragma once

#include <librdkafka/rdkafkacpp.h>

#include <atomic>
#include <memory>
#include <mutex>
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

class KafkaPublisher : public EventPublisher {
 public:
  // Fails only for TLS file problems; unreachable brokers give a buffer-only publisher, which
  // keeps probing them (Probe) until they answer.
  // The wait for the brokers' first answer ends early when token fires.
  static base::Result<std::unique_ptr<KafkaPublisher>> NewKafkaPublisher(
      LocalBuffer* buffer, const config::KafkaConfig& cfg,
      std::chrono::milliseconds connect_wait = std::chrono::seconds(5), std::stop_token token = {});
  ~KafkaPublisher() override;

  base::Status Close() override;
  void Publish(const ucef::EventPtr& ev) override;
  void StartEventLoop(EventQueue& in) override;
  Counts Stats() const override { return {sent_.load(), dropped_.load()}; }

  // Hands one event's published bytes to the producer, waiting while its queue is full.
  base::Status sendDirect(std::string_view event_json);
  bool IsConnected() const { return connected_.load(); }
  // While not connected: tries to create the producer again. Returns IsConnected().
  bool Probe(std::stop_token token = {});
  // Writes the messages whose delivery failed to the buffer (done by the flush loop, since the
  // delivery reports arrive while a drain may hold the buffer).
  void BufferFailedDeliveries();

 private:
  class Reports;
  class ClientLog;
  KafkaPublisher(LocalBuffer* buffer, config::KafkaConfig cfg, std::chrono::milliseconds wait);
  base::Status configure(RdKafka::Conf& conf, std::string& pin_log);
  bool connect(std::stop_token token);
  base::Status produce(std::string_view key, std::string_view value, bool wait);

  LocalBuffer* const buffer_;
  const config::KafkaConfig cfg_;
  const std::chrono::milliseconds connect_wait_;
  std::unique_ptr<Reports> reports_;
  std::unique_ptr<ClientLog> client_log_;
  std::unique_ptr<RdKafka::SslCertificateVerifyCb> pin_cb_;
  std::mutex connect_mu_;
  std::unique_ptr<RdKafka::Producer> producer_;
  std::atomic<bool> connected_{false};
  std::atomic<int64_t> sent_{0}, dropped_{0};
  std::jthread poller_;
  std::string last_error_;  // why the last connection attempt failed
  bool closed_ = false;
  std::mutex failed_mu_;
  std::vector<std::string> failed_;  // payloads whose delivery failed, waiting for the buffer
};

// Every period (a floor of one second): probes the brokers while not connected, writes failed
// deliveries to the buffer, and drains the buffer through sendDirect while connected.
class FlushLoop {
 public:
  FlushLoop(LocalBuffer& buffer, KafkaPublisher& kafka, std::chrono::seconds period);
  ~FlushLoop();

 private:
  std::jthread thread_;
};

}  // namespace kesti::publisher
