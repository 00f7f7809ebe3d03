#include "publisher/kafka.h"

#include <openssl/pem.h>
#include <openssl/sha.h>

#include <condition_variable>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/hex.h"
#include "base/text.h"
#include "logger/logger.h"

namespace kesti::publisher {

namespace {

using namespace std::chrono_literals;
constexpr auto kStatsEvery = 30s;
constexpr int kCloseFlushMs = 10000;

std::string lowerTrimmed(std::string_view s) { return base::ToLower(base::TrimSpace(s)); }

// The equipment_id of a published event, for the message key of a replayed one.
std::string equipmentId(std::string_view event_json) {
  try {
    auto doc = nlohmann::json::parse(event_json);
    if (doc.is_object() && doc.contains("equipment_id") && doc["equipment_id"].is_string()) {
      return doc["equipment_id"].get<std::string>();
    }
  } catch (const nlohmann::json::exception&) {
  }
  return "";
}

// Checks that a PEM file holds a certificate or a private key that OpenSSL can load.
base::Status loadPem(const std::string& path, bool key) {
  auto text = base::ReadFile(path);
  if (!text) return text.error();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text->data(), static_cast<int>(text->size())), BIO_free);
  bool ok;
  if (key) {
    EVP_PKEY* k = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    ok = k != nullptr;
    EVP_PKEY_free(k);
  } else {
    X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    ok = c != nullptr;
    X509_free(c);
  }
  if (!ok) return base::Error(path + ": no PEM " + (key ? "private key" : "certificate"));
  return {};
}

class PinCheck : public RdKafka::SslCertificateVerifyCb {
 public:
  PinCheck(std::string pin, bool skip_verify) : pin_(std::move(pin)), skip_(skip_verify) {}
  bool ssl_cert_verify_cb(const std::string&, int32_t, int* x509_error, int depth, const char* buf,
                          size_t size, std::string& errstr) override {
    if (*x509_error != 0) {
      if (!skip_) return false;  // the chain does not verify: the client's own verdict stands
      *x509_error = 0;
    }
    if (depth != 0) return true;
    if (pin_.empty()) return true;
    if (size == 0) {
      errstr = "kafka TLS: no server certificate presented";
      logger::Printf("{}", errstr);
      return false;
    }
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(buf), size, d);
    std::string got = base::HexEncode(std::string_view(reinterpret_cast<char*>(d), sizeof d));
    if (!pinMatches(got, pin_)) {
      errstr = "kafka TLS: certificate pin mismatch — got " + got + ", want " + pin_;
      logger::Printf("{}", errstr);
      return false;
    }
    return true;
  }

 private:
  const std::string pin_;
  const bool skip_;
};

}  // namespace

std::string saslMechanism(const std::string& configured) {
  if (configured == "SCRAM-SHA-256" || configured == "SCRAM-SHA-512") return configured;
  return "PLAIN";
}

bool pinMatches(const std::string& digest_hex, const std::string& pin) {
  return lowerTrimmed(pin) == base::ToLower(digest_hex);
}

// The client's own warnings and errors (a refused handshake, an unreachable broker) in the
// agent's log instead of on standard error; silent while the brokers are being probed again,
// so that a long outage does not fill the log.
class KafkaPublisher::ClientLog : public RdKafka::EventCb {
 public:
  void event_cb(RdKafka::Event& e) override {
    if (quiet.load()) return;
    if (e.type() == RdKafka::Event::EVENT_LOG &&
        e.severity() <= RdKafka::Event::EVENT_SEVERITY_WARNING) {
      logger::Printf("[kafka] client: {}", e.str());
    }
  }
  std::atomic<bool> quiet{false};
};

class KafkaPublisher::Reports : public RdKafka::DeliveryReportCb {
 public:
  explicit Reports(KafkaPublisher& p) : p_(p) {}
  void dr_cb(RdKafka::Message& m) override {
    if (m.err() == RdKafka::ERR_NO_ERROR) return;
    logger::Printf("[kafka] producer error: {}", m.errstr());
    p_.dropped_.fetch_add(1);
    // Kept for the buffer; written there by the flush loop, never from this callback, which
    // runs while a drain may hold the buffer and wait on this very producer.
    std::lock_guard lock(p_.failed_mu_);
    p_.failed_.emplace_back(static_cast<const char*>(m.payload()), m.len());
  }

 private:
  KafkaPublisher& p_;
};

KafkaPublisher::KafkaPublisher(LocalBuffer* buffer, config::KafkaConfig cfg,
                               std::chrono::milliseconds wait)
    : buffer_(buffer),
      cfg_(std::move(cfg)),
      connect_wait_(wait),
      reports_(new Reports(*this)),
      client_log_(new ClientLog) {}

KafkaPublisher::~KafkaPublisher() { (void)Close(); }

// The producer settings, one per line.
base::Status KafkaPublisher::configure(RdKafka::Conf& conf, std::string& pin_log) {
  std::string err;
  std::string brokers;
  for (size_t i = 0; i < cfg_.brokers.size(); ++i) brokers += (i ? "," : "") + cfg_.brokers[i];
  std::vector<std::pair<std::string, std::string>> settings = {
      {"bootstrap.servers", brokers},
      {"broker.version.fallback", "2.1.0"},            // the protocol version assumed
      {"acks", "all"},                                 // every in-sync replica acknowledges
      {"enable.idempotence", "true"},                  // no duplicate or reordered retries
      {"max.in.flight.requests.per.connection", "1"},  // one request in flight per broker
      {"compression.codec", "snappy"},                 // Kafka codec 2
      {"linger.ms", std::to_string(std::max<int64_t>(0, cfg_.flush_interval_ms))},  // flush period
      {"message.send.max.retries",
       std::to_string(cfg_.retry_max)},         // 0 is refused with idempotence
      {"message.max.bytes", "10485760"},        // 10 MiB messages
      {"queue.buffering.max.messages", "256"},  // a full input queue refuses at once
      {"delivery.report.only.error", "true"},   // successes are not reported, errors are
      {"reconnect.backoff.max.ms", "2000"},     // back quickly after an outage
  };
  // The batch message count (the client needs at least one).
  if (cfg_.batch_size > 0)
    settings.push_back({"batch.num.messages", std::to_string(cfg_.batch_size)});
  const bool tls = cfg_.tls.enabled, sasl = cfg_.sasl.enabled;
  if (tls || sasl) {
    settings.push_back({"security.protocol", tls ? (sasl ? "sasl_ssl" : "ssl") : "sasl_plaintext"});
  }
  if (tls) {
    if (!cfg_.tls.ca_file.empty()) {
      if (auto ca = base::ReadFile(cfg_.tls.ca_file); !ca) {
        return base::Error::Wrap("kafka TLS: read CA file", ca.error());
      }
      settings.push_back({"ssl.ca.location", cfg_.tls.ca_file});  // the only trusted roots
    }
    if (!cfg_.tls.cert_file.empty() && !cfg_.tls.key_file.empty()) {
      for (auto [path, is_key] :
           {std::pair{cfg_.tls.cert_file, false}, {cfg_.tls.key_file, true}}) {
        if (auto s = loadPem(path, is_key); !s) {
          return base::Error::Wrap("kafka TLS: load client cert", s.error());
        }
      }
      settings.push_back({"ssl.certificate.location", cfg_.tls.cert_file});  // mutual TLS
      settings.push_back({"ssl.key.location", cfg_.tls.key_file});
    }
    std::string pin(base::TrimSpace(cfg_.tls.server_cert_sha256));
    if (cfg_.tls.skip_verify) settings.push_back({"ssl.endpoint.identification.algorithm", "none"});
    if (pin.empty() && cfg_.tls.skip_verify) {
      settings.push_back({"enable.ssl.certificate.verification", "false"});
    }
    if (!pin.empty() || cfg_.tls.skip_verify) {
      // The pin is checked at the end of every handshake, after chain verification, and also
      // when that verification is skipped.
      pin_cb_ = std::make_unique<PinCheck>(pin, cfg_.tls.skip_verify);
      if (conf.set("ssl_cert_verify_cb", pin_cb_.get(), err) != RdKafka::Conf::CONF_OK) {
        return base::Error("kafka TLS: " + err);
      }
    }
    if (!pin.empty()) pin_log = pin.substr(0, 16);
  }
  if (sasl) {
    settings.push_back({"sasl.mechanisms", saslMechanism(cfg_.sasl.mechanism)});
    settings.push_back({"sasl.username", cfg_.sasl.username});
    settings.push_back({"sasl.password", cfg_.sasl.password});
  }
  for (const auto& [name, value] : settings) {
    if (conf.set(name, value, err) != RdKafka::Conf::CONF_OK) {
      return base::Error("kafka config " + name + ": " + err);
    }
  }
  if (conf.set("dr_cb", static_cast<RdKafka::DeliveryReportCb*>(reports_.get()), err) !=
          RdKafka::Conf::CONF_OK ||
      conf.set("event_cb", static_cast<RdKafka::EventCb*>(client_log_.get()), err) !=
          RdKafka::Conf::CONF_OK) {
    return base::Error("kafka config callbacks: " + err);
  }
  return {};
}

bool KafkaPublisher::connect(std::stop_token token) {
  std::lock_guard lock(connect_mu_);
  if (connected_.load()) return true;
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string pin_log, err;
  if (auto s = configure(*conf, pin_log); !s) {
    last_error_ = s.error().Message();
    return false;
  }
  std::unique_ptr<RdKafka::Producer> p(RdKafka::Producer::create(conf.get(), err));
  if (p) {
    // Creation contacts the brokers: no metadata answer within the wait counts as a failure.
    // The wait is taken in short slices so that a stop request is seen at once.
    auto deadline = std::chrono::steady_clock::now() + connect_wait_;
    RdKafka::ErrorCode rc;
    do {
      RdKafka::Metadata* md = nullptr;
      rc = p->metadata(true, nullptr, &md, 250);
      delete md;
    } while (rc != RdKafka::ERR_NO_ERROR && !token.stop_requested() &&
             std::chrono::steady_clock::now() < deadline);
    if (rc != RdKafka::ERR_NO_ERROR) {
      err = RdKafka::err2str(rc);
      p.reset();
    }
  }
  if (!p) {
    last_error_ = err;
    client_log_->quiet.store(true);  // later attempts are probes
    return false;
  }
  producer_ = std::move(p);
  client_log_->quiet.store(false);
  connected_.store(true);
  logger::Printf("[kafka] connected to brokers: {}, topic: {}", base::List(cfg_.brokers),
                 cfg_.topic);
  return true;
}

base::Result<std::unique_ptr<KafkaPublisher>> KafkaPublisher::NewKafkaPublisher(
    LocalBuffer* buffer, const config::KafkaConfig& cfg, std::chrono::milliseconds connect_wait,
    std::stop_token token) {
  std::unique_ptr<KafkaPublisher> p(new KafkaPublisher(buffer, cfg, connect_wait));
  {
    // The TLS files are checked once here: a problem with them is the only construction error.
    std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
    std::string pin_log;
    auto s = p->configure(*conf, pin_log);
    if (!s && s.error().Message().starts_with("kafka TLS")) return s.error();
    if (cfg.tls.enabled) {
      if (!pin_log.empty()) {
        logger::Printf("[kafka] TLS certificate pinning enabled (pin={}…)", pin_log);
      }
      logger::Printf("[kafka] TLS enabled (skip_verify={})", base::BoolText(cfg.tls.skip_verify));
    }
    if (cfg.sasl.enabled) {
      logger::Printf("[kafka] SASL enabled mechanism={} user={}", cfg.sasl.mechanism,
                     cfg.sasl.username);
    }
    if (!s) p->last_error_ = s.error().Message();
  }
  if (p->last_error_.empty() && p->connect(token)) {
    // connected
  } else {
    logger::Printf("[kafka] cannot connect to brokers {}: {} — using buffer only",
                   base::List(cfg.brokers), p->last_error_);
  }
  p->poller_ = std::jthread([raw = p.get()](std::stop_token token) {
    std::mutex mu;
    std::condition_variable_any cv;
    while (!token.stop_requested()) {
      if (raw->connected_.load()) {
        raw->producer_->poll(100);  // serves the delivery reports
      } else {
        std::unique_lock lock(mu);
        cv.wait_for(lock, token, 100ms, [] { return false; });
      }
    }
  });
  return p;
}

bool KafkaPublisher::Probe(std::stop_token token) { return connected_.load() || connect(token); }

base::Status KafkaPublisher::produce(std::string_view key, std::string_view value, bool wait) {
  int flags = RdKafka::Producer::RK_MSG_COPY | (wait ? RdKafka::Producer::RK_MSG_BLOCK : 0);
  RdKafka::ErrorCode rc = producer_->produce(cfg_.topic, RdKafka::Topic::PARTITION_UA, flags,
                                             const_cast<char*>(value.data()), value.size(),
                                             key.data(), key.size(), 0, nullptr);
  if (rc == RdKafka::ERR_NO_ERROR) return {};
  return base::Error(RdKafka::err2str(rc), rc == RdKafka::ERR__QUEUE_FULL
                                               ? base::ErrorKind::kTimeout
                                               : base::ErrorKind::kNone);
}

void KafkaPublisher::Publish(const ucef::EventPtr& ev) {
  if (!ev) return;
  std::string scratch;
  if (connected_.load()) {
    auto bytes = WireBytes(*ev, scratch);
    if (!bytes) {
      logger::Printf("[kafka] marshal error: {}", bytes.error().Message());
      return;
    }
    auto s = produce(ev->equipment_id, *bytes, false);
    if (s) {
      sent_.fetch_add(1);
      return;
    }
    if (s.error().Is(base::ErrorKind::kTimeout)) {
      logger::Printf("[kafka] input channel full, buffering event");
    } else {
      logger::Printf("[kafka] producer error: {}", s.error().Message());
    }
    if (buffer_) (void)buffer_->Write(*bytes);
    dropped_.fetch_add(1);
    return;
  }
  if (!buffer_) return;
  auto bytes = WireBytes(*ev, scratch);
  if (!bytes) {
    logger::Printf("[kafka] marshal error: {}", bytes.error().Message());
    return;
  }
  if (auto s = buffer_->Write(*bytes); !s) {
    logger::Printf("[kafka] buffer write error: {}", s.error().Message());
    dropped_.fetch_add(1);
  }
}

base::Status KafkaPublisher::sendDirect(std::string_view event_json) {
  if (!connected_.load()) return base::Error("not connected");
  return produce(equipmentId(event_json), event_json, true);
}

void KafkaPublisher::StartEventLoop(EventQueue& in) {
  auto next = std::chrono::steady_clock::now() + kStatsEvery;
  for (;;) {
    auto got = in.RecvUntil(next, std::stop_token{});
    if (got.status == base::RecvStatus::kClosed) return;
    if (got.status == base::RecvStatus::kTimeout) {
      logger::Printf("[kafka] stats: sent={} dropped={} connected={}", sent_.load(),
                     dropped_.load(), base::BoolText(connected_.load()));
      next += kStatsEvery;
      continue;
    }
    if (got.value) Publish(*got.value);
  }
}

void KafkaPublisher::BufferFailedDeliveries() {
  std::vector<std::string> failed;
  {
    std::lock_guard lock(failed_mu_);
    failed.swap(failed_);
  }
  if (!buffer_) return;
  for (const auto& f : failed) {
    if (auto s = buffer_->Write(f); !s) {
      logger::Printf("[kafka] buffer write error: {}", s.error().Message());
    }
  }
}

base::Status KafkaPublisher::Close() {
  std::lock_guard lock(connect_mu_);
  if (closed_) return {};
  closed_ = true;
  poller_.request_stop();
  if (poller_.joinable()) poller_.join();
  base::Status result;
  if (producer_) {
    // What the producer still holds is sent; what it cannot send in time goes to the buffer.
    if (producer_->flush(kCloseFlushMs) != RdKafka::ERR_NO_ERROR) {
      int left = producer_->outq_len();
      producer_->purge(RdKafka::Producer::PURGE_QUEUE | RdKafka::Producer::PURGE_INFLIGHT);
      producer_->poll(0);
      result = base::Error("kafka: " + std::to_string(left) + " messages not delivered at close");
    }
    producer_.reset();
  }
  BufferFailedDeliveries();
  return result;
}

FlushLoop::FlushLoop(LocalBuffer& buffer, KafkaPublisher& kafka, std::chrono::seconds period) {
  if (period < std::chrono::seconds(1)) period = std::chrono::seconds(1);
  thread_ = std::jthread([&buffer, &kafka, period](std::stop_token token) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    while (!cv.wait_for(lock, token, period, [] { return false; }) && !token.stop_requested()) {
      kafka.BufferFailedDeliveries();
      if (!kafka.Probe(token)) continue;
      if (auto s = buffer.Drain([&](std::string_view ev) { return kafka.sendDirect(ev); }); !s) {
        logger::Printf("[buffer] drain error: {}", s.error().Message());
      }
    }
  });
}

FlushLoop::~FlushLoop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace kesti::publisher
