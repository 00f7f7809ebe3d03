#include "publisher/kafka.h"

#include <librdkafka/rdkafka.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <algorithm>
#include <condition_variable>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/hex.h"
#include "base/json_read.h"
#include "base/loss.h"
#include "base/text.h"
#include "base/thread.h"
#include "logger/logger.h"
#include "ucef/wire_pool.h"

namespace kesti::publisher {

namespace {

using namespace std::chrono_literals;
constexpr auto kStatsEvery = 30s;
constexpr int kCloseFlushMs = 10000;
constexpr size_t kMaxPemBytes = 1 << 20;
constexpr auto kReplayWait = 10s;  // for the broker's answers on one replayed slice

std::string lowerTrimmed(std::string_view s) { return base::ToLower(base::TrimSpace(s)); }

// The equipment_id of a published event, for the message key of a replayed one. The agent writes
// it near the start, after members that hold no quotes, so a scan finds it; a value with escapes,
// or a line of another shape, is decoded in full.
std::string equipmentId(std::string_view event_json) {
  constexpr std::string_view kMember = "\"equipment_id\":\"";
  if (size_t at = event_json.find(kMember); at != std::string_view::npos) {
    size_t from = at + kMember.size();
    size_t end = event_json.find_first_of("\"\\", from);
    if (end != std::string_view::npos && event_json[end] == '"') {
      return std::string(event_json.substr(from, end - from));
    }
  }
  auto doc = base::ParseJson(event_json);
  if (doc && doc->is_object() && doc->contains("equipment_id") &&
      (*doc)["equipment_id"].is_string()) {
    return (*doc)["equipment_id"].get<std::string>();
  }
  return "";
}

// Checks that a PEM file holds a certificate or a private key that OpenSSL can load.
base::Status loadPem(const std::string& path, bool key) {
  auto text = base::ReadFileLimited(path, kMaxPemBytes);
  if (!text) return text.error();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text->data(), static_cast<int>(text->size())), BIO_free);
  bool ok;
  if (key) {
    // No passphrase is ever asked for: an encrypted key fails at once instead of prompting.
    auto no_passphrase = [](char*, int, int, void*) { return 0; };
    EVP_PKEY* k = PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr);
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

base::Status ApplySettings(RdKafka::Conf& conf,
                           const std::vector<std::pair<std::string, std::string>>& settings) {
  std::string err;
  for (const auto& [name, value] : settings) {
    if (conf.set(name, value, err) != RdKafka::Conf::CONF_OK) {
      return base::Error("kafka config " + name + ": " + err);
    }
  }
  return {};
}

base::Result<std::unique_ptr<RdKafka::SslCertificateVerifyCb>> ApplyConnectionSecurity(
    RdKafka::Conf& conf, const config::KafkaConfig& cfg, std::string* pin_log) {
  std::string err;
  std::unique_ptr<RdKafka::SslCertificateVerifyCb> pin_cb;
  std::vector<std::pair<std::string, std::string>> settings;
  const bool tls = cfg.tls.enabled, sasl = cfg.sasl.enabled;
  if (tls || sasl) {
    settings.push_back({"security.protocol", tls ? (sasl ? "sasl_ssl" : "ssl") : "sasl_plaintext"});
  }
  if (tls) {
    if (!cfg.tls.ca_file.empty()) {
      if (auto ca = base::ReadFileLimited(cfg.tls.ca_file, kMaxPemBytes); !ca) {
        return base::Error::Wrap("kafka TLS: read CA file", ca.error());
      }
      settings.push_back({"ssl.ca.location", cfg.tls.ca_file});  // the only trusted roots
    }
    if (!cfg.tls.cert_file.empty() && !cfg.tls.key_file.empty()) {
      for (auto [path, is_key] : {std::pair{cfg.tls.cert_file, false}, {cfg.tls.key_file, true}}) {
        if (auto s = loadPem(path, is_key); !s) {
          return base::Error::Wrap("kafka TLS: load client cert", s.error());
        }
      }
      settings.push_back({"ssl.certificate.location", cfg.tls.cert_file});  // mutual TLS
      settings.push_back({"ssl.key.location", cfg.tls.key_file});
    }
    std::string pin(base::TrimSpace(cfg.tls.server_cert_sha256));
    if (cfg.tls.skip_verify) settings.push_back({"ssl.endpoint.identification.algorithm", "none"});
    if (pin.empty() && cfg.tls.skip_verify) {
      settings.push_back({"enable.ssl.certificate.verification", "false"});
    }
    if (!pin.empty() || cfg.tls.skip_verify) {
      // The pin is checked at the end of every handshake, after chain verification, and also
      // when that verification is skipped.
      pin_cb = std::make_unique<PinCheck>(pin, cfg.tls.skip_verify);
      if (conf.set("ssl_cert_verify_cb", pin_cb.get(), err) != RdKafka::Conf::CONF_OK) {
        return base::Error("kafka TLS: " + err);
      }
    }
    if (!pin.empty() && pin_log) *pin_log = pin.substr(0, 16);
  }
  if (sasl) {
    settings.push_back({"sasl.mechanisms", saslMechanism(cfg.sasl.mechanism)});
    settings.push_back({"sasl.username", cfg.sasl.username});
    settings.push_back({"sasl.password", cfg.sasl.password});
  }
  if (auto s = ApplySettings(conf, settings); !s) return s.error();
  return pin_cb;
}

// The client's own warnings and errors (a refused handshake, an unreachable broker) in the
// agent's log instead of on standard error; silent while the brokers are being probed again,
// so that a long outage does not fill the log. Every broker down, or a fatal producer error,
// counts as a lost connection.
class KafkaPublisher::ClientLog : public RdKafka::EventCb {
 public:
  explicit ClientLog(KafkaPublisher& p) : p_(p) {}
  void event_cb(RdKafka::Event& e) override {
    if (e.type() == RdKafka::Event::EVENT_ERROR &&
        (e.fatal() || e.err() == RdKafka::ERR__ALL_BROKERS_DOWN ||
         e.err() == RdKafka::ERR__FATAL)) {
      p_.lost_.store(true);
    }
    if (quiet.load()) return;
    if (e.type() == RdKafka::Event::EVENT_LOG &&
        e.severity() <= RdKafka::Event::EVENT_SEVERITY_WARNING) {
      logger::Printf("[kafka] client: {}", e.str());
    }
  }
  std::atomic<bool> quiet{false};

 private:
  KafkaPublisher& p_;
};

// The broker's answers on the events of the replay slice in progress. A message is tagged with
// the slice's generation and its index, so that a late answer on an abandoned slice is ignored.
struct KafkaPublisher::Replay {
  static constexpr int kIndexBits = 16;
  std::mutex mu;
  std::condition_variable_any cv;
  uintptr_t generation = 0;
  std::vector<int8_t> state;  // 0 waiting, 1 acknowledged, -1 failed
  size_t waiting = 0;

  void* tag(size_t index) const {
    return reinterpret_cast<void*>((generation << kIndexBits) | (index + 1));
  }
  void answer(void* opaque, bool ok) {
    auto t = reinterpret_cast<uintptr_t>(opaque);
    size_t index = (t & ((uintptr_t{1} << kIndexBits) - 1)) - 1;
    std::lock_guard lock(mu);
    if ((t >> kIndexBits) != generation || index >= state.size() || state[index] != 0) return;
    state[index] = ok ? 1 : -1;
    --waiting;
    cv.notify_all();
  }
};

class KafkaPublisher::Reports : public RdKafka::DeliveryReportCb {
 public:
  explicit Reports(KafkaPublisher& p) : p_(p) {}
  void dr_cb(RdKafka::Message& m) override {
    const bool ok = m.err() == RdKafka::ERR_NO_ERROR;
    const bool purged =
        m.err() == RdKafka::ERR__PURGE_QUEUE || m.err() == RdKafka::ERR__PURGE_INFLIGHT;
    if (!ok && !purged) {
      logger::Warnf("[kafka] producer error: {}", m.errstr());
      p_.lost_.store(true);  // deliveries failing: the connection is not to be trusted
    }
    if (m.msg_opaque() != nullptr) {
      // A replayed event: its line is still in the buffer until the slice is committed.
      p_.replay_->answer(m.msg_opaque(), ok);
      return;
    }
    if (ok) {
      p_.sent_.fetch_add(1);
      return;
    }
    p_.keep(std::string_view(static_cast<const char*>(m.payload()), m.len()));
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
      client_log_(new ClientLog(*this)),
      replay_(new Replay) {}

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
      // Every answer is reported: an event counts as sent once acknowledged, and a replayed
      // slice leaves the buffer only then.
      {"delivery.report.only.error", "false"},
      {"reconnect.backoff.max.ms", "2000"},  // back quickly after an outage
  };
  // The batch message count (the client needs at least one).
  if (cfg_.batch_size > 0)
    settings.push_back({"batch.num.messages", std::to_string(cfg_.batch_size)});
  auto security = ApplyConnectionSecurity(conf, cfg_, &pin_log);
  if (!security) return security.error();
  pin_cb_ = std::move(*security);
  if (auto s = ApplySettings(conf, settings); !s) return s;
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
  if (closed_) return false;
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string pin_log, err;
  if (auto s = configure(*conf, pin_log); !s) {
    last_error_ = s.error().Message();
    config_refused_ = true;
    return false;
  }
  std::unique_ptr<RdKafka::Producer> p(RdKafka::Producer::create(conf.get(), err));
  // No broker is asked yet: creation fails when the client refuses the settings (final), or for
  // want of a resource (descriptors, threads), which a later attempt may have.
  if (!p && rd_kafka_last_error() == RD_KAFKA_RESP_ERR__INVALID_ARG) config_refused_ = true;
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
  {
    std::unique_lock plock(producer_mu_);
    producer_ = std::move(p);
  }
  lost_.store(false);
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
    if (!s) {
      p->last_error_ = s.error().Message();
      p->config_refused_ = true;
    }
  }
  // The settings the client refuses are said as what they are, not as an unreachable broker.
  auto first_connect = [raw = p.get(), brokers = cfg.brokers](std::stop_token t) {
    if (!raw->config_refused_ && raw->connect(t)) return;
    std::lock_guard lock(raw->connect_mu_);
    if (raw->config_refused_) {
      logger::Error("[kafka] client configuration refused — using buffer only",
                    {{"err", raw->last_error_}});
    } else {
      logger::Warnf("[kafka] cannot connect to brokers {}: {} — using buffer only",
                    base::List(brokers), raw->last_error_);
    }
  };
  if (buffer && !p->config_refused_) {
    // With a buffer, nothing waits for the brokers: events are kept on disk until they answer,
    // and the collectors start at once.
    p->first_connect_ = std::jthread([first_connect, token] {
      base::NameThread("kesti-kconnect");
      first_connect(token);
    });
  } else {
    first_connect(token);
  }
  p->poller_ = std::jthread([raw = p.get()](std::stop_token token) {
    base::NameThread("kesti-kpoll");
    std::mutex mu;
    std::condition_variable_any cv;
    while (!token.stop_requested()) {
      if (raw->connected_.load()) {
        raw->producer_->poll(100);  // serves the delivery reports and the client's events
        if (raw->lost_.exchange(false)) raw->disconnect();
      } else {
        std::unique_lock lock(mu);
        cv.wait_for(lock, token, 100ms, [] { return false; });
      }
    }
  });
  return p;
}

bool KafkaPublisher::Probe(std::stop_token token) {
  // Settings the client refused will not be accepted later: no new producer is tried.
  return connected_.load() || (!config_refused_ && connect(token));
}

void KafkaPublisher::purgeAndServe(RdKafka::Producer& p, Deadline by) {
  p.purge(RdKafka::Producer::PURGE_QUEUE | RdKafka::Producer::PURGE_INFLIGHT);
  // Each purged message's report hands it to the buffer.
  do {
    p.poll(10);
  } while (p.outq_len() > 0 && std::chrono::steady_clock::now() < by);
}

void KafkaPublisher::disconnect() {
  lost_.store(false);
  std::unique_ptr<RdKafka::Producer> p;
  {
    std::unique_lock lock(producer_mu_);
    connected_.store(false);
    client_log_->quiet.store(true);  // what follows are probes
    p = std::move(producer_);
  }
  if (!p) return;
  logger::Warnf("[kafka] connection to brokers {} lost — using buffer only",
                base::List(cfg_.brokers));
  // What was never sent goes back to the buffer at once. What is in flight is given a second
  // for the broker's answer: an event the broker took but that came back purged would be sent
  // again from the buffer.
  p->purge(RdKafka::Producer::PURGE_QUEUE);
  (void)p->flush(1000);
  purgeAndServe(*p, std::chrono::steady_clock::now() + 2s);
}

base::Status KafkaPublisher::produceLocked(std::string_view key, std::string_view value,
                                           void* opaque) {
  RdKafka::ErrorCode rc = producer_->produce(
      cfg_.topic, RdKafka::Topic::PARTITION_UA, RdKafka::Producer::RK_MSG_COPY,
      const_cast<char*>(value.data()), value.size(), key.data(), key.size(), 0, opaque);
  if (rc == RdKafka::ERR_NO_ERROR) return {};
  base::ErrorKind kind = rc == RdKafka::ERR__QUEUE_FULL          ? base::ErrorKind::kTimeout
                         : rc == RdKafka::ERR_MSG_SIZE_TOO_LARGE ? base::ErrorKind::kInvalid
                                                                 : base::ErrorKind::kNone;
  return base::Error(RdKafka::err2str(rc), kind);
}

void KafkaPublisher::keep(std::string_view bytes) {
  if (buffer_) {
    auto s = buffer_->Write(bytes);
    // Said once per run of failures (a full disk fails every write), and again when it ends.
    if (s) {
      sent_.fetch_add(1);  // on disk, and replayed from there
      if (uint64_t lost = buffer_failures_.exchange(0); lost > 0) {
        logger::Printf("[kafka] buffer writes work again; {} event(s) dropped meanwhile", lost);
      }
    } else {
      lose(bytes, "buffer_write_failed");
      const uint64_t dropped = dropped_.load();
      // With the count so far: a run of failures after another one is never taken for a repeat.
      if (buffer_failures_.fetch_add(1) == 0) {
        logger::Warnf(
            "[kafka] buffer write error: {} — events are dropped until a write succeeds ({} "
            "dropped since the start)",
            s.error().Message(), dropped);
      }
    }
    return;
  }
  lose(bytes, "no_broker_no_buffer");
  // Nowhere to keep it: said once a minute while it lasts, with how many were lost.
  discarded_unlogged_.fetch_add(1);
  std::lock_guard lock(discard_log_mu_);
  auto now = std::chrono::steady_clock::now();
  if (now < next_discard_log_) return;
  next_discard_log_ = now + 60s;
  logger::Warn("[kafka] events discarded: no broker and no buffer",
               {{"discarded", static_cast<long>(discarded_unlogged_.exchange(0))}});
}

void KafkaPublisher::lose(std::string_view bytes, std::string_view cause) {
  dropped_.fetch_add(1);
  const ucef::WireFacts f = ucef::ReadWireFacts(bytes);
  base::Losses().AddNumbered(cause, "kafka", f.sequence_number, f.alert);
}

Counts KafkaPublisher::Stats() const {
  Counts c{sent_.load(), dropped_.load()};
  if (buffer_) {
    const auto d = buffer_->Dropped();
    c.sent -= d.this_run;
    c.dropped += d.events;
  }
  return c;
}

void KafkaPublisher::Publish(const ucef::EventPtr& ev) {
  if (!ev) return;
  std::string scratch;
  auto bytes = WireBytes(*ev, scratch);
  if (!bytes) {
    logger::Warnf("[kafka] marshal error: {}", bytes.error().Message());
    dropped_.fetch_add(1);
    base::Losses().AddNumbered("unencodable", "kafka", ev->sequence_number,
                               ev->severity >= ucef::Severity::kMedium);
    return;
  }
  {
    std::shared_lock lock(producer_mu_);
    if (producer_) {
      auto s = produceLocked(ev->equipment_id, *bytes, nullptr);
      if (s) return;  // counted when the broker answers
      if (s.error().Is(base::ErrorKind::kTimeout)) {
        logger::Printf("[kafka] input channel full, buffering event");
      } else {
        logger::Warnf("[kafka] producer error: {}", s.error().Message());
      }
    }
  }
  keep(*bytes);
}

std::vector<bool> KafkaPublisher::ReplaySlice(const std::vector<std::string>& events, Deadline by,
                                              std::stop_token token) {
  Replay& r = *replay_;
  const size_t n = std::min(events.size(), (size_t{1} << Replay::kIndexBits) - 1);
  {
    std::lock_guard lock(r.mu);
    ++r.generation;
    r.state.assign(n, 0);
    r.waiting = 0;
  }
  size_t offered = 0;
  {
    std::mutex mu;
    std::condition_variable_any cv;
    while (offered < n && !token.stop_requested()) {
      base::Status s;
      {
        std::shared_lock lock(producer_mu_);
        if (!producer_) break;
        void* tag;
        {
          std::lock_guard rlock(r.mu);
          tag = r.tag(offered);
          ++r.waiting;
        }
        s = produceLocked(equipmentId(events[offered]), events[offered], tag);
        if (!s) {
          std::lock_guard rlock(r.mu);
          --r.waiting;
        }
      }
      if (s) {
        ++offered;
        continue;
      }
      if (s.error().Is(base::ErrorKind::kInvalid)) {
        // Never to be taken (larger than any message may be): it must not hold up the rest.
        logger::Warnf("[kafka] buffered event refused by the client, discarded: {}",
                      s.error().Message());
        lose(events[offered], "refused_by_client");
        std::lock_guard rlock(r.mu);
        r.state[offered++] = 1;
        continue;
      }
      if (!s.error().Is(base::ErrorKind::kTimeout)) break;
      // The producer's queue is full: room comes back as the broker answers.
      if (std::chrono::steady_clock::now() >= by) break;
      std::unique_lock lock(mu);
      cv.wait_for(lock, token, 5ms, [] { return false; });
    }
  }
  // Every answer is awaited, those of a connection lost meanwhile too (its purge reports each
  // event the producer held): an event the broker took is never left in the buffer to be sent
  // again because an earlier one failed or the connection went.
  std::unique_lock lock(r.mu);
  r.cv.wait_until(lock, token, by, [&] { return r.waiting == 0; });
  std::vector<bool> acked(events.size(), false);
  for (size_t i = 0; i < offered; ++i) acked[i] = r.state[i] == 1;
  ++r.generation;  // answers still to come belong to an abandoned slice
  return acked;
}

void KafkaPublisher::StartEventLoop(EventQueue& in) {
  auto next = std::chrono::steady_clock::now() + kStatsEvery;
  std::vector<ucef::EventPtr> batch;
  batch.reserve(kOutputBatch);
  for (;;) {
    batch.clear();
    auto status = in.RecvBatch(batch, kOutputBatch, next, std::stop_token{}, base::kBurstLinger);
    if (status == base::RecvStatus::kClosed) return;
    if (std::chrono::steady_clock::now() >= next) {
      const Counts c = Stats();
      logger::Printf("[kafka] stats: sent={} dropped={} connected={}", c.sent, c.dropped,
                     base::BoolText(connected_.load()));
      next += kStatsEvery;
    }
    for (const auto& ev : batch) Publish(ev);
    ucef::WirePool::Shared().GiveBack(batch);
  }
}

base::Status KafkaPublisher::Close(Deadline by) {
  std::lock_guard lock(connect_mu_);
  if (closed_) return {};
  closed_ = true;
  poller_.request_stop();
  if (poller_.joinable()) poller_.join();
  std::unique_ptr<RdKafka::Producer> p;
  {
    std::unique_lock plock(producer_mu_);
    connected_.store(false);
    p = std::move(producer_);
  }
  {
    std::lock_guard rlock(replay_->mu);
    replay_->cv.notify_all();
  }
  if (!p) return {};
  // What the producer still holds is sent while time allows; the rest goes to the buffer.
  auto now = std::chrono::steady_clock::now();
  auto flush_for = std::chrono::milliseconds(kCloseFlushMs);
  if (by != Deadline::max()) {
    flush_for = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(by - now) - 500ms,
                           0ms, flush_for);
  }
  base::Status result;
  if (p->flush(static_cast<int>(flush_for.count())) != RdKafka::ERR_NO_ERROR) {
    int left = p->outq_len();
    purgeAndServe(*p, std::chrono::steady_clock::now() + 400ms);
    result = base::Error("kafka: " + std::to_string(left) +
                         " messages not delivered at close, moved to the buffer");
  }
  return result;
}

FlushLoop::FlushLoop(LocalBuffer& buffer, KafkaPublisher& kafka, std::chrono::seconds period) {
  if (period < std::chrono::seconds(1)) period = std::chrono::seconds(1);
  thread_ = std::jthread([&buffer, &kafka, period](std::stop_token token) {
    base::NameThread("kesti-flush");
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    while (!cv.wait_for(lock, token, period, [] { return false; }) && !token.stop_requested()) {
      if (!kafka.Probe(token)) continue;
      auto replay = [&](const std::vector<std::string>& events) {
        return kafka.ReplaySlice(events, std::chrono::steady_clock::now() + kReplayWait, token);
      };
      if (auto s = buffer.DrainEach(replay); !s) {
        logger::Warnf("[buffer] drain error: {}", s.error().Message());
      }
    }
  });
}

FlushLoop::~FlushLoop() { Stop(); }

void FlushLoop::Stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace kesti::publisher
