#include "response/engine.h"

#include <fmt/format.h>
#include <librdkafka/rdkafkacpp.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "base/channel.h"
#include "base/state.h"
#include "base/text.h"
#include "base/thread.h"
#include "logger/logger.h"
#include "publisher/kafka.h"
#include "response/revocation.h"
#include "security/command_sig.h"

namespace kesti::response {

namespace {
const base::StateFile kHandledFile("handled-commands", "the commands already handled");
}  // namespace

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPublishWait = 10s;     // for the leader's acknowledgement of one result
constexpr auto kFutureSkew = 5min;     // how far ahead of this clock a command may be dated
constexpr int kMetadataSliceMs = 250;  // waits on the client, so that a stop is seen at once
constexpr int kConsumeMs = 500;
constexpr int kBrokerCallMs = 5000;       // committed offsets and watermarks at assignment
constexpr size_t kPartitionBacklog = 64;  // commands waiting per partition

std::string joinBrokers(const std::vector<std::string>& brokers) {
  std::string out;
  for (size_t i = 0; i < brokers.size(); ++i) out += (i ? "," : "") + brokers[i];
  return out;
}

int msUntil(Deadline by, int cap) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(by - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, cap));
}

// The client's warnings in the agent's log, each kind of text at most once a minute (an absent
// broker would otherwise write a line per retry, each with its own counts and times).
class ClientLog : public RdKafka::EventCb {
 public:
  void event_cb(RdKafka::Event& e) override {
    if (e.type() != RdKafka::Event::EVENT_LOG) return;
    if (e.fac() == "OFFSET" && e.str().find("reset") != std::string::npos) {
      logger::Printf("[response] position hors du journal du broker — reprise au plus ancien : {}",
                     e.str());
    } else if (e.severity() <= RdKafka::Event::EVENT_SEVERITY_WARNING) {
      note(fmt::format("[response] kafka : {} {}", e.fac(), e.str()));
    }
  }
  void note(const std::string& text) {
    std::string kind;
    for (char c : text) {
      if (c < '0' || c > '9') kind += c;
    }
    std::lock_guard lock(mu_);
    auto now = Clock::now();
    if (auto it = last_.find(kind); it != last_.end() && now - it->second < 1min) return;
    if (last_.size() > 256) last_.clear();
    last_[kind] = now;
    logger::Plain(text);
  }

 private:
  std::mutex mu_;
  std::map<std::string, Clock::time_point> last_;
};

// The settings both clients share: brokers, protocol version, protection, logs.
base::Result<std::unique_ptr<RdKafka::SslCertificateVerifyCb>> baseConf(RdKafka::Conf& conf,
                                                                        const EngineOptions& o,
                                                                        ClientLog* log) {
  if (auto s = publisher::ApplySettings(conf, {{"bootstrap.servers", joinBrokers(o.brokers)},
                                               {"broker.version.fallback", "2.6.0"},
                                               {"reconnect.backoff.max.ms", "2000"}});
      !s) {
    return s.error();
  }
  std::string err;
  if (conf.set("event_cb", static_cast<RdKafka::EventCb*>(log), err) != RdKafka::Conf::CONF_OK) {
    return base::Error("kafka config event_cb: " + err);
  }
  config::KafkaConfig k = o.kafka;
  k.brokers = o.brokers;
  return publisher::ApplyConnectionSecurity(conf, k);
}

}  // namespace

// A producer that sends one result and waits for the partition leader's acknowledgement.
class Engine::Producer : public RdKafka::DeliveryReportCb {
 public:
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    RdKafka::ErrorCode err = RdKafka::ERR_NO_ERROR;
  };

  static base::Result<std::unique_ptr<Producer>> Create(const EngineOptions& o,
                                                        std::stop_token token) {
    std::unique_ptr<Producer> p(new Producer);
    std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
    auto pin = baseConf(*conf, o, &p->log_);
    if (!pin) return pin.error();
    p->pin_ = std::move(*pin);
    if (auto s = publisher::ApplySettings(
            *conf, {{"acks", "1"}, {"message.timeout.ms", "10000"}, {"linger.ms", "0"}});
        !s) {
      return s.error();
    }
    std::string err;
    if (conf->set("dr_cb", static_cast<RdKafka::DeliveryReportCb*>(p.get()), err) !=
        RdKafka::Conf::CONF_OK) {
      return base::Error("kafka config dr_cb: " + err);
    }
    p->producer_.reset(RdKafka::Producer::create(conf.get(), err));
    if (!p->producer_) return base::Error(err);
    // Creation asks no broker: a metadata answer within the wait proves one is there.
    auto deadline = Clock::now() + o.connect_wait;
    RdKafka::ErrorCode rc;
    do {
      RdKafka::Metadata* md = nullptr;
      rc = p->producer_->metadata(true, nullptr, &md, kMetadataSliceMs);
      delete md;
    } while (rc != RdKafka::ERR_NO_ERROR && !token.stop_requested() && Clock::now() < deadline);
    if (rc != RdKafka::ERR_NO_ERROR) return base::Error(RdKafka::err2str(rc));
    p->topic_ = o.result_topic;
    return p;
  }

  ~Producer() override {
    if (!producer_) return;
    // Whatever is still unanswered is given up; its reports free what they carry.
    producer_->purge(RdKafka::Producer::PURGE_QUEUE | RdKafka::Producer::PURGE_INFLIGHT);
    producer_->flush(1000);
  }

  base::Status Send(const std::string& value, Deadline by) {
    auto pending = std::make_shared<Pending>();
    auto* ref = new std::shared_ptr<Pending>(pending);  // owned by the delivery report
    RdKafka::ErrorCode rc =
        producer_->produce(topic_, RdKafka::Topic::PARTITION_UA, RdKafka::Producer::RK_MSG_COPY,
                           const_cast<char*>(value.data()), value.size(), nullptr, 0, 0, ref);
    if (rc != RdKafka::ERR_NO_ERROR) {
      delete ref;
      return base::Error(RdKafka::err2str(rc));
    }
    // Reports are served by whichever sender polls; each waits for its own.
    for (;;) {
      {
        std::unique_lock lock(pending->mu);
        if (pending->done) break;
      }
      if (Clock::now() >= std::min(by, stop_by_.load())) {
        return base::Error("pas d'accusé de réception du broker à temps");
      }
      producer_->poll(std::min(50, msUntil(by, 50)));
      std::unique_lock lock(pending->mu);
      pending->cv.wait_for(lock, 5ms, [&] { return pending->done; });
    }
    if (pending->err != RdKafka::ERR_NO_ERROR) return base::Error(RdKafka::err2str(pending->err));
    return {};
  }

  // From now on no send waits past by (the engine is stopping).
  void StopBy(Deadline by) { stop_by_.store(by); }

  void dr_cb(RdKafka::Message& m) override {
    std::unique_ptr<std::shared_ptr<Pending>> ref(
        static_cast<std::shared_ptr<Pending>*>(m.msg_opaque()));
    if (!ref) return;
    std::lock_guard lock((*ref)->mu);
    (*ref)->done = true;
    (*ref)->err = m.err();
    (*ref)->cv.notify_all();
  }

 private:
  Producer() = default;
  ClientLog log_;
  std::unique_ptr<RdKafka::SslCertificateVerifyCb> pin_;
  std::unique_ptr<RdKafka::Producer> producer_;
  std::string topic_;
  std::atomic<Deadline> stop_by_{Deadline::max()};
};

// The consumer group member: a consuming loop that hands each partition's commands, in offset
// order, to a worker of that partition, and stores a message's offset for the next automatic
// commit once it is handled.
class Engine::Consumer : public RdKafka::RebalanceCb {
 public:
  static base::Result<std::unique_ptr<Consumer>> Create(Engine& engine) {
    const EngineOptions& o = engine.o_;
    std::unique_ptr<Consumer> c(new Consumer(engine));
    std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
    auto pin = baseConf(*conf, o, &c->log_);
    if (!pin) return pin.error();
    c->pin_ = std::move(*pin);
    std::string err;
    // The member leaves the group when it closes, and a member that vanished without leaving is
    // given up after a short session, so that a restarted agent takes its partitions back within
    // seconds. A position off the broker's log goes back to the oldest command kept: the age
    // check and the record make reading again safe, skipping to the end would lose commands.
    for (auto [name, value] : {std::pair<std::string, std::string>{"group.id", o.group_id},
                               {"session.timeout.ms", "6000"},
                               {"auto.offset.reset", "earliest"},
                               {"enable.auto.commit", "true"},
                               {"auto.commit.interval.ms", "1000"},
                               {"enable.auto.offset.store", "false"},
                               {"enable.partition.eof", "false"}}) {
      if (conf->set(name, value, err) != RdKafka::Conf::CONF_OK) {
        return base::Error("kafka config " + name + ": " + err);
      }
    }
    if (conf->set("rebalance_cb", static_cast<RdKafka::RebalanceCb*>(c.get()), err) !=
        RdKafka::Conf::CONF_OK) {
      return base::Error("kafka config rebalance_cb: " + err);
    }
    c->consumer_.reset(RdKafka::KafkaConsumer::create(conf.get(), err));
    if (!c->consumer_) return base::Error(err);
    if (auto rc = c->consumer_->subscribe({o.command_topic}); rc != RdKafka::ERR_NO_ERROR) {
      return base::Error(RdKafka::err2str(rc));
    }
    return c;
  }

  void Loop(std::stop_token token) {
    while (!token.stop_requested()) {
      std::unique_ptr<RdKafka::Message> m(consumer_->consume(kConsumeMs));
      engine_.sayUnanswered();
      if (!m) continue;
      switch (m->err()) {
        case RdKafka::ERR_NO_ERROR:
          worker(m->partition()).queue.Send(std::move(m), token);
          break;
        case RdKafka::ERR__TIMED_OUT:
        case RdKafka::ERR__PARTITION_EOF:
          break;
        default:
          log_.note(fmt::format("[response] erreur consommation : {}", m->errstr()));
      }
    }
  }

  // Ends the workers (their running command ends with the engine's token), then leaves the group,
  // by `by` at the latest.
  void Close(Deadline by) {
    workers_.clear();
    std::unique_ptr<RdKafka::Queue> q(RdKafka::Queue::create(consumer_.get()));
    if (std::unique_ptr<RdKafka::Error> e(consumer_->close(q.get())); !e) {
      while (!consumer_->closed() && Clock::now() < by) {
        delete q->consume(std::min(100, msUntil(by, 100)));
      }
    }
    q.reset();
    consumer_.reset();
  }

  void rebalance_cb(RdKafka::KafkaConsumer* consumer, RdKafka::ErrorCode err,
                    std::vector<RdKafka::TopicPartition*>& parts) override {
    if (err != RdKafka::ERR__ASSIGN_PARTITIONS) {
      consumer->unassign();
      return;
    }
    // A partition without a committed offset starts at its end, as known now: commands sent
    // after this line are all seen.
    consumer->committed(parts, kBrokerCallMs);
    std::string list;
    for (auto* p : parts) {
      if (p->offset() < 0) {
        int64_t low = 0, high = 0;
        if (consumer->query_watermark_offsets(p->topic(), p->partition(), &low, &high,
                                              kBrokerCallMs) == RdKafka::ERR_NO_ERROR) {
          p->set_offset(high);
        } else {
          p->set_offset(RdKafka::Topic::OFFSET_END);
        }
      }
      if (!list.empty()) list += ',';
      list += std::to_string(p->partition());
    }
    consumer->assign(parts);
    logger::Printf("[response] partitions assignées : {}[{}]", engine_.o_.command_topic, list);
  }

 private:
  struct Worker {
    base::Channel<std::unique_ptr<RdKafka::Message>> queue{kPartitionBacklog};
    std::jthread thread;
  };
  explicit Consumer(Engine& engine) : engine_(engine) {}

  Worker& worker(int32_t partition) {
    auto& w = workers_[partition];
    if (!w) {
      w = std::make_unique<Worker>();
      w->thread = std::jthread([this, q = &w->queue, partition](std::stop_token token) {
        base::NameThread("kesti-cmd-" + std::to_string(partition));
        while (auto m = q->Recv(token)) {
          auto& msg = *m;
          engine_.handle(token,
                         std::string_view(static_cast<const char*>(msg->payload()), msg->len()));
          // Every message is marked handled, whatever came of it.
          std::unique_ptr<RdKafka::TopicPartition> at(RdKafka::TopicPartition::create(
              msg->topic_name(), msg->partition(), msg->offset() + 1));
          std::vector<RdKafka::TopicPartition*> list = {at.get()};
          consumer_->offsets_store(list);
        }
      });
    }
    return *w;
  }

  Engine& engine_;
  ClientLog log_;
  std::unique_ptr<RdKafka::SslCertificateVerifyCb> pin_;
  std::unique_ptr<RdKafka::KafkaConsumer> consumer_;
  // Declared last: destroyed (stopped and joined) before the consumer they use.
  std::map<int32_t, std::unique_ptr<Worker>> workers_;
};

Engine::Engine(EngineOptions o) : o_(std::move(o)) {}
Engine::~Engine() = default;

base::Result<std::unique_ptr<Engine>> Engine::NewEngine(EngineOptions o, std::stop_token token) {
  std::unique_ptr<Engine> e(new Engine(std::move(o)));
  auto p = Producer::Create(e->o_, token);
  if (!p) return base::Error("producer résultats : " + p.error().Message());
  e->producer_ = std::move(*p);
  if (!e->o_.rate_limiter) e->o_.rate_limiter = NewDefaultRateLimiter();
  e->o_.unanswered =
      e->o_.unanswered ? e->o_.unanswered : std::make_shared<std::atomic<int64_t>>(0);
  if (e->o_.public_key) {
    e->public_key_ = *e->o_.public_key;
  } else {
    e->loadKey();
  }
  if (!e->o_.breaker) {
    e->o_.breaker = NewCircuitBreaker(300, 20, DefaultCircuitBreakerPath(e->o_.state));
  }
  if (auto s = e->o_.breaker->State(); s.Tripped) {
    logger::Printf("[response] ⚠ circuit breaker TRIPPED au démarrage : {}", s.Reason);
  }
  if (!e->o_.record) {
    // Kept while the age check could still pass the command (for ever, up to the bound, when
    // there is no age check).
    const base::Duration keep = e->o_.max_command_age > base::Duration::zero()
                                    ? e->o_.max_command_age + kFutureSkew
                                    : base::Duration::zero();
    e->o_.record = std::make_unique<CommandRecord>(
        base::FirstWritableStateFile(e->o_.state, kHandledFile.Name()), keep);
  }
  return e;
}

base::Status Engine::Run(std::stop_token token, const std::function<Deadline()>& stop_by) {
  auto c = Consumer::Create(*this);
  if (!c) return base::Error("consumer group : " + c.error().Message());
  logger::Printf("[response] engine démarré — topic={} dry_run={} equipment={}", o_.command_topic,
                 base::BoolText(o_.dry_run), o_.equipment_id);
  (*c)->Loop(token);
  const Deadline by = stop_by();
  producer_->StopBy(by);
  (*c)->Close(by);
  return {};
}

void Engine::publish(const ActionResult& r) {
  auto wire = MarshalResult(r);
  if (!wire) {
    logger::Warnf("[response] sérialisation résultat : {}", wire.error().Message());
    return;
  }
  if (auto s = producer_->Send(*wire, Clock::now() + kPublishWait); !s) {
    logger::Warnf("[response] publication résultat : {}", s.error().Message());
  }
}

void Engine::deny(const Command& c, std::string_view status, const std::string& error) {
  ActionResult r = ActionResult::For(c);
  r.status = std::string(status);
  r.error = error;
  publish(r);
}

base::Status Engine::verify(const Command& c, const std::string& public_key) const {
  auto check = [&](bool with_details) {
    return security::VerifyCommandSignature(canonical(c, with_details), c.signature, public_key,
                                            o_.signing_key);
  };
  const bool with_details = o_.sign_details && !c.details.empty();
  auto v = check(with_details);
  if (v || !o_.sign_details) return v;
  // Without details, a back end that always appends them signs "|{}".
  if (!with_details) return check(true) ? base::Status{} : v;
  if (check(false)) {
    return base::Error(
        "signature sans les détails alors que response.sign_details est actif — refus");
  }
  return v;
}

void Engine::loadKey() {
  auto key = security::LoadVerifyPublicKey(o_.key_locations);
  std::lock_guard lock(key_mu_);
  key_checked_ = Clock::now();
  const bool was_refused = !key_refusal_.empty();
  if (!key) {
    if (!was_refused) {
      logger::Printf(
          "[response] ⚠ aucune commande ne sera exécutée tant que la clé publique "
          "est refusée : {}",
          key.error().Message());
    }
    key_refusal_ = key.error().Message();
    return;
  }
  key_refusal_.clear();
  public_key_ = key->value_or("");
  if (!public_key_.empty()) {
    logger::Printf("[response] mode ED25519 activé (clé publique Kesti chargée)");
  } else {
    logger::Printf("[response] mode HMAC legacy (pas de clé publique ED25519 configurée)");
  }
}

void Engine::sayUnanswered() {
  std::lock_guard lock(unauth_mu_);
  const auto now = Clock::now();
  if (unanswered_in_minute_ == 0) {
    summary_at_ = now;
    return;
  }
  if (now - summary_at_ < 1min) return;
  logger::Printf("[response] {} commande(s) non authentifiée(s) ignorée(s) sans réponse en {} s",
                 unanswered_in_minute_,
                 std::chrono::duration_cast<std::chrono::seconds>(now - summary_at_).count());
  unanswered_in_minute_ = 0;
  summary_at_ = now;
}

void Engine::unauthenticated(const Command* c, const std::string& why, std::string log_line) {
  bool answer = false;
  if (c && c->equipment_id == o_.equipment_id) {
    std::lock_guard lock(unauth_mu_);
    const auto now = Clock::now();
    if (now - answers_second_ >= 1s) {
      answers_second_ = now;
      answers_in_second_ = 0;
    }
    answer = answers_in_second_ < kUnauthenticatedAnswers;
    if (answer) ++answers_in_second_;
  }
  if (!answer) {
    o_.unanswered->fetch_add(1);
    {
      std::lock_guard lock(unauth_mu_);
      if (unanswered_in_minute_++ == 0) summary_at_ = Clock::now();
    }
    sayUnanswered();
    return;
  }
  if (log_line.empty()) {
    log_line = fmt::format("[response] cmd {} — REJET : {}", LogID(c->id), LogText(why));
  }
  logger::Plain(log_line);
  deny(*c, "denied", why);
}

void Engine::handle(std::stop_token token, std::string_view value) {
  // Another agent's command is left before its details are converted.
  auto decoded = DecodeCommand(value, o_.equipment_id);
  if (!decoded) {
    if (decoded.error().Kind() == base::ErrorKind::kNotFound) return;
    unauthenticated(nullptr, "commande JSON invalide : " + decoded.error().Message());
    return;
  }
  const Command& c = *decoded;
  std::string key;
  {
    std::unique_lock lock(key_mu_);
    if (!key_refusal_.empty()) {
      if (Clock::now() - key_checked_ >= 1s) {
        lock.unlock();
        loadKey();
        lock.lock();
      }
      if (!key_refusal_.empty()) {
        const std::string why = key_refusal_ + " — aucune commande n'est exécutée";
        lock.unlock();
        unauthenticated(&c, why);
        return;
      }
    }
    key = public_key_;
  }
  // A separator inside a field would let the signed boundaries move.
  if (auto field = FieldWithSeparator(c); !field.empty()) {
    unauthenticated(
        &c, fmt::format("le champ {} contient le séparateur \"|\" de la forme signée", field));
    return;
  }
  if (auto v = verify(c, key); !v) {
    unauthenticated(&c, v.error().Message(),
                    fmt::format("[response] signature invalide pour cmd {} — REJET : {}",
                                LogID(c.id), LogText(v.error().Message())));
    return;
  }
  auto refuse = [&](std::string_view status, const std::string& why) {
    logger::Printf("[response] cmd {} — REJET : {}", LogID(c.id), LogText(why));
    deny(c, status, why);
  };
  // The age check is what bounds how long a signature must be remembered: a command it cannot
  // date is refused rather than run unchecked.
  const base::Time now = std::chrono::system_clock::now();
  const bool age_checked = o_.max_command_age > base::Duration::zero();
  const auto issued = base::ParseRFC3339(c.issued_at);
  if (!issued && age_checked) {
    refuse("denied", "commande non datée : issued_at " + LogField(c.issued_at, 64) +
                         " n'est pas une date RFC 3339");
    return;
  }
  if (issued &&
      ((age_checked && *issued < now - o_.max_command_age) || *issued > now + kFutureSkew)) {
    refuse("denied", "commande expirée ou datée du futur : " + c.issued_at);
    return;
  }
  std::string why;
  switch (o_.record->FirstUse(c.signature, issued ? *issued : now, &why)) {
    case CommandRecord::Verdict::kFirst:
      break;
    case CommandRecord::Verdict::kReplay:
      refuse("denied", "commande déjà traitée (rejeu)");
      return;
    case CommandRecord::Verdict::kUnavailable:
      refuse("denied",
             "registre anti-rejeu non fiable (" + why + ") — aucune commande n'est exécutée");
      return;
  }
  if (auto allowed = o_.rate_limiter->Allow(c.action); !allowed) {
    logger::Warnf("[response] {}", LogText(allowed.error().Message()));
    deny(c, "denied", allowed.error().Message());
    return;
  }
  if (auto allowed = o_.breaker->ShouldAllow(c.action, c.triggered_by); !allowed) {
    logger::Warnf("[response] {}", LogText(allowed.error().Message()));
    deny(c, "forbidden", allowed.error().Message());
    return;
  }
  ActionResult r = o_.registry->Dispatch(token, c, o_.dry_run);
  publish(r);
  std::string status = r.status;
  for (auto& ch : status) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  logger::Warnf("[response] {} — {}({}) — {}", status, LogField(r.action), LogField(r.target),
                LogText(r.error));
}

ResponseEngine::~ResponseEngine() { Stop(Clock::now() + 5s); }

void ResponseEngine::Stop(Deadline by) {
  if (!thread_.joinable()) return;
  stop_by_.store(by);
  thread_.request_stop();
  thread_.join();
}

namespace {

std::shared_ptr<RevocationStore> loadRevocations(const base::StateLocations& state,
                                                 const std::string& public_key) {
  // The list of the first state location that has one; else where one would be looked for.
  std::string path;
  for (const auto& f : state.Files("revocations.json")) {
    if (f.empty() || f[0] != '/') continue;
    if (path.empty()) path = f;
    if (::access(f.c_str(), F_OK) == 0) {
      path = f;
      break;
    }
  }
  auto store = std::make_shared<RevocationStore>(path, public_key);
  if (auto s = store->Reload(); !s) {
    logger::Warnf("[revocation] liste refusée : {}", s.error().Message());
  }
  return store;
}

}  // namespace

std::unique_ptr<ResponseEngine> startResponseEngine(const config::Config& cfg,
                                                    const std::string& agent_id,
                                                    const std::string& signing_key,
                                                    const base::StateLocations& state) {
  const auto& rc = cfg.response;
  if (!rc.enabled) {
    logger::Info("[response] désactivé (cfg.response.enabled=false)");
    return nullptr;
  }
  const Policy default_policy = rc.default_policy.empty() ? "require_approval" : rc.default_policy;
  // The fleet key authenticates commands and revocation lists alike; the engine reads it itself
  // (and a refused one again until it is mended).
  auto key = security::LoadVerifyPublicKey();
  const std::string revocation_key = key && *key ? **key : "";
  ActionDeps deps;
  deps.quarantine_dir = rc.quarantine_dir;
  deps.scripts_dir = rc.scripts_dir;
  deps.signing_key = signing_key;
  deps.brokers = cfg.kafka.brokers;
  deps.revocations = loadRevocations(state, revocation_key);
  deps.program_timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(rc.program_timeout_dur);
  deps.update_timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(rc.update_timeout_dur);
  // The options of one attempt to connect: an attempt that fails consumes them.
  std::shared_ptr<Registry> registry = BuildRegistry(default_policy, rc.policies, deps);
  std::unique_ptr<ResponseEngine> re(new ResponseEngine);
  auto options = [registry, signing_key, agent_id, kafka = cfg.kafka, rc, state,
                  unanswered = re->unanswered_]() {
    EngineOptions each;
    each.brokers = kafka.brokers;
    each.command_topic = rc.command_topic.empty() ? "norva.commands" : rc.command_topic;
    each.result_topic = rc.result_topic.empty() ? "norva.actions" : rc.result_topic;
    each.group_id = rc.group_id.empty() ? "norva-response-" + agent_id : rc.group_id;
    each.equipment_id = agent_id;
    each.registry = registry;
    each.signing_key = signing_key;
    each.dry_run = rc.dry_run;
    each.kafka = kafka;
    each.max_command_age = rc.max_command_age_dur;
    each.sign_details = rc.sign_details;
    each.state = state;
    each.unanswered = unanswered;
    return each;
  };
  // The connection is made here, off the start-up path: an absent broker delays nothing else, and
  // one that is not there yet is tried again, 1 s after the first failure and at most 8 s apart (a
  // command is answered within seconds of the broker's return), until it answers or the agent
  // stops.
  re->thread_ =
      std::jthread([options = std::move(options), default_policy, engine_state = &re->state_,
                    stop_by = &re->stop_by_](std::stop_token token) {
        base::NameThread("kesti-response");
        std::mutex mu;
        std::condition_variable_any cv;
        auto delay = std::chrono::seconds(1);
        std::unique_ptr<Engine> engine;
        for (int attempt = 1; !token.stop_requested(); ++attempt) {
          auto made = Engine::NewEngine(options(), token);
          if (made) {
            engine = std::move(*made);
            break;
          }
          // A stop during a contact is not a failure of the engine.
          if (token.stop_requested()) return;
          engine_state->Set(ResponseEngine::State::kConnecting, made.error().Message());
          // Said at the first failure, then about once a minute.
          if (attempt == 1 || attempt % 8 == 0) {
            logger::Error("[response] init engine impossible — nouvel essai",
                          {{"err", made.error().Message()},
                           {"attempt", attempt},
                           {"retry_in", base::FormatDuration(delay)}});
          }
          std::unique_lock lock(mu);
          cv.wait_for(lock, token, delay, [] { return false; });
          delay = std::min<std::chrono::seconds>(delay * 2, std::chrono::seconds(8));
        }
        if (!engine) return;
        engine_state->Set(ResponseEngine::State::kRunning, "");
        logger::Info(
            "[response] moteur prêt",
            {{"actions", std::vector<std::string>{"quarantine_file", "restore_file", "kill_process",
                                                  "block_ip", "eject_usb", "isolate_machine",
                                                  "restart_service", "update_software", "update_os",
                                                  "run_script"}},
             {"default_policy", default_policy},
             {"dry_run", options().dry_run}});
        if (auto s = engine->Run(token, [stop_by] { return stop_by->load(); }); !s) {
          engine_state->Set(ResponseEngine::State::kStopped, s.error().Message());
          logger::Error("[response] engine arrêté", {{"err", s.error().Message()}});
          return;
        }
        engine_state->Set(ResponseEngine::State::kStopped, "");
      });
  return re;
}

std::string ResponseEngine::StateText() const {
  auto [state, why] = state_.Get();
  switch (state) {
    case State::kConnecting:
      return why.empty() ? "connecting" : "connecting (" + why + ")";
    case State::kRunning:
      return "running";
    case State::kStopped:
      return why.empty() ? "stopped" : "stopped (" + why + ")";
  }
  return "?";
}

}  // namespace kesti::response
