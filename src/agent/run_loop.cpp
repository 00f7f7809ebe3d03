#include "agent/run_loop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "agent/flags.h"
#include "agent/loss_report.h"
#include "agent/restart.h"
#include "agent/status.h"
#include "agent/systemd.h"
#include "base/json_read.h"
#include "base/loss.h"
#include "base/text.h"
#include "base/thread.h"
#include "base/time.h"
#include "collector/collector.h"
#include "collector/context.h"
#include "collector/identity.h"
#include "collector/registry.h"
#include "collectors/table.h"
#include "config/config.h"
#include "kernel/file_events.h"
#include "kernel/process_source.h"
#include "logger/logger.h"
#include "profile/profile.h"
#include "publisher/buffer.h"
#include "publisher/dedup.h"
#include "publisher/file.h"
#include "publisher/kafka.h"
#include "publisher/publisher.h"
#include "response/engine.h"
#include "security/signing.h"

#ifndef KESTI_BUILD_LABEL
#define KESTI_BUILD_LABEL "dev"
#endif

namespace kesti::agent {

namespace {

constexpr const char* kBuild = KESTI_BUILD_LABEL;
constexpr size_t kEventQueueCapacity = 2000;
constexpr auto kDrainTimeout = std::chrono::seconds(10);
// The whole stop fits in the 15 s the service manager's stop waits for, with a margin; the
// output's close gets what is left, and at least this much of it.
constexpr auto kStopBudget = std::chrono::milliseconds(14000);
constexpr auto kCloseReserve = std::chrono::seconds(3);
// Running commands and the command connection get this much of the budget, first.
constexpr auto kResponseStopWait = std::chrono::seconds(3);
// The collection runs still going at the stop get this much of what is left.
constexpr auto kRunWait = std::chrono::seconds(3);
constexpr auto kProfileSaveEvery = std::chrono::seconds(300);
constexpr auto kRegistryWindow = std::chrono::seconds(30);
constexpr size_t kRegistryMax = 512;

const base::StateFile kBufferDir("buffer", "the private event buffer (a directory)");

std::shared_ptr<publisher::EventPublisher> makeFilePublisher(const config::Config& cfg,
                                                             std::string* dir) {
  auto p = publisher::FilePublisher::New(publisher::FileConfig::From(cfg.file));
  if (!p) logger::FatalConfigf("file publisher: {}", p.error().Message());
  logger::Printf("[main] events written to {}", (*p)->CurrentPath());
  *dir = base::DirName((*p)->CurrentPath());
  return std::shared_ptr<publisher::EventPublisher>(std::move(*p));
}

std::shared_ptr<publisher::KafkaPublisher> makeKafkaPublisher(const config::Config& cfg,
                                                              publisher::LocalBuffer* buffer,
                                                              std::stop_token token) {
  auto p = publisher::KafkaPublisher::NewKafkaPublisher(buffer, cfg.kafka, std::chrono::seconds(5),
                                                        token);
  if (!p) logger::FatalConfigf("kafka publisher: {}", p.error().Message());
  return std::shared_ptr<publisher::KafkaPublisher>(std::move(*p));
}

struct Output {
  std::shared_ptr<publisher::EventPublisher> publisher;
  std::shared_ptr<publisher::KafkaPublisher> kafka;  // when one of the outputs is Kafka
};

Output makeOutput(const config::Config& cfg, publisher::LocalBuffer* buffer, std::stop_token token,
                  std::string* events_dir) {
  const std::string& mode = cfg.publisher.mode;
  if (mode == "both") {
    logger::Printf("[main] publisher mode=both (Kafka + JSONL local)");
    auto kafka = makeKafkaPublisher(cfg, buffer, token);
    auto multi = std::make_shared<publisher::MultiPublisher>(
        std::vector<std::shared_ptr<publisher::EventPublisher>>{
            kafka, makeFilePublisher(cfg, events_dir)});
    return {multi, kafka};
  }
  if (mode == "file") {
    logger::Printf("[main] publisher mode=file (JSONL local, pas de Kafka)");
    return {makeFilePublisher(cfg, events_dir), nullptr};
  }
  logger::Printf("[main] publisher mode=kafka");
  auto kafka = makeKafkaPublisher(cfg, buffer, token);
  return {kafka, kafka};
}

// Whether a line is an event signed with key: its signature is the HMAC of the line without
// its signature member.
bool signedWith(std::string_view line, const std::string& key) {
  auto doc = base::ParseJson(line);
  if (!doc || !doc->is_object() || !doc->contains("signature") ||
      !(*doc)["signature"].is_string()) {
    return false;
  }
  const std::string signature = (*doc)["signature"].get<std::string>();
  std::string member = ",\"signature\":\"";
  member.append(signature).append("\"");
  size_t at = line.find(member);
  if (at == std::string_view::npos) return false;
  std::string unsigned_bytes(line.substr(0, at));
  unsigned_bytes.append(line.substr(at + member.size()));
  return security::VerifyEvent(unsigned_bytes, key, signature);
}

}  // namespace

std::unique_ptr<publisher::LocalBuffer> openBuffer(const config::Config& cfg,
                                                   const std::string& signing_key,
                                                   const base::StateLocations& state) {
  const char* env_id = std::getenv("NORVA_AGENT_ID");
  std::string identity = env_id && *env_id ? env_id : cfg.agent.id;
  std::string key_s = publisher::WithEncryptionFromHMACKey(signing_key);
  std::string key_i = publisher::WithEncryption(identity);
  std::string primary = !key_s.empty() ? key_s : key_i;
  std::string fallback = !key_s.empty() ? key_i : "";
  auto b = publisher::LocalBuffer::NewLocalBufferWithFallback(
      cfg.buffer.path, cfg.buffer.max_size_mb, primary, fallback);
  if (!b) {
    // The configured place may be taken by someone else (it lies in /tmp by default): the
    // buffer then lives in a private directory of the agent's own state.
    for (const auto& dir : kBufferDir.Paths(state)) {
      if (!base::MakeDirs(base::DirName(dir), 0750)) continue;
      if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) continue;
      auto own = publisher::LocalBuffer::NewLocalBufferWithFallback(dir, cfg.buffer.max_size_mb,
                                                                    primary, fallback);
      if (!own) continue;
      logger::Warn("[main] buffer directory refused, using a private one",
                   {{"refused", cfg.buffer.path}, {"reason", b.error().Message()}, {"path", dir}});
      b = std::move(own);
      break;
    }
  }
  if (!b) {
    logger::Errorf("[main] buffer init failed (non-fatal): {}", b.error().Message());
    return nullptr;
  }
  if (!signing_key.empty()) {
    (*b)->SetClearLineCheck(
        [signing_key](std::string_view line) { return signedWith(line, signing_key); });
  }
  return std::move(*b);
}

namespace {

// Publishes what the signed queue still holds, until the deadline.
void drain(security::EventQueue& signed_queue, publisher::EventPublisher& output,
           std::chrono::steady_clock::time_point deadline) {
  while (true) {
    auto got = signed_queue.RecvUntil(deadline, std::stop_token{});
    if (got.status == base::RecvStatus::kClosed) return;
    if (got.status != base::RecvStatus::kValue) {
      logger::Printf("[main] drain timeout reached");
      return;
    }
    output.Publish(*got.value);
  }
}

// A CRITICAL security event about the agent's own state.
ucef::EventPtr stateEvent(const ucef::HostInfo& host, std::string summary, const char* reason,
                          const std::string& detail) {
  auto ev = ucef::NewEvent(ucef::EventType::kSecurity, ucef::Severity::kCritical,
                           std::move(summary), host);
  ev->details = ucef::Json::MakeRecord().Add("reason", reason).Add("detail", detail);
  return ev;
}

void waitForStop(std::stop_token token) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, token, [] { return false; });
}

}  // namespace

void StopSignalRelay::Set(Handler h) {
  std::lock_guard lock(mu_);
  handler_ = std::move(h);
}

bool StopSignalRelay::Deliver(const collectors::StopSignal& s) {
  std::lock_guard lock(mu_);
  if (!handler_) return false;
  handler_(s);
  return true;
}

std::vector<std::string> loadProfiles(const base::StateLocations& state) {
  if (const char* env = std::getenv("NORVA_PROFILES")) {
    std::string_view v = base::TrimSpace(env);
    if (!v.empty()) return base::SplitTrimmed(v, ',');
  }
  for (const auto& path : state.Files("profile.json")) {
    auto text = base::ReadFileLimited(path, 1 << 20);
    if (!text) continue;
    // A file that does not decode, or whose labels are not a list of strings, is passed over.
    auto doc = base::ParseJson(*text);
    if (!doc || !doc->is_object() || !doc->contains("profiles")) continue;
    const nlohmann::json& list = (*doc)["profiles"];
    if (!list.is_array() ||
        !std::all_of(list.begin(), list.end(), [](const auto& v) { return v.is_string(); })) {
      continue;
    }
    auto labels = list.get<std::vector<std::string>>();
    if (!labels.empty()) return labels;
  }
  return {};
}

void runAgent(std::stop_token token, const std::string& cfg_path, const std::string& broker,
              const RunEnv& env) {
  if (struct stat st; ::stat(cfg_path.c_str(), &st) != 0 && errno == ENOENT) {
    logger::Warn(
        fmt::format("[config] configuration file {} not found: using the built-in "
                    "configuration (Kafka on localhost:9092, response engine enabled)",
                    base::Quote(cfg_path)));
  }
  auto loaded = config::Load(cfg_path);
  if (!loaded) logger::FatalConfigf("load config: {}", loaded.error().Message());
  const config::Config cfg = [&] {
    config::Config c = std::move(*loaded);
    if (!broker.empty()) c.kafka.brokers = {broker};
    return c;
  }();

  logger::Info("=== NORVA — Endpoint Agent v0.2.0 ===");
  logger::Info("[main] démarrage", {{"build", kBuild},
                                    {"args", env.args},
                                    {"broker_recu", broker},
                                    {"broker_effectif", cfg.kafka.brokers}});

  std::string key_replaced;
  auto key = security::LoadOrCreateSigningKey(env.state, &key_replaced);
  if (!key) logger::Errorf("[main] signing key unavailable (non-fatal): {}", key.error().Message());
  const std::string signing_key = key ? *key : "";
  if (!key_replaced.empty()) {
    logger::Error("[main] signing key damaged, a new one was made", {{"reason", key_replaced}});
  }
  std::unique_ptr<security::Sequence> seq = security::NewSequence(env.state);
  if (!seq->Damage().empty()) {
    logger::Error(
        "[main] sequence counter unreadable, numbering goes on above a floor",
        {{"reason", seq->Damage()}, {"floor", static_cast<unsigned long>(seq->Current())}});
  }

  // One profile and one registry, shared by the collectors that learn from and feed them.
  std::shared_ptr<profile::Profile> prof = profile::Profile::Load(env.state);
  prof->StartSaving(kProfileSaveEvery);
  auto registry = std::make_shared<collector::ProcRegistry>(kRegistryWindow, kRegistryMax);
  // Process starts and exits as the kernel announces them, when it can.
  std::shared_ptr<kernel::ProcessSource> process_source = kernel::ProcessSource::Start();
  // File changes, for every collector that watches files.
  std::shared_ptr<kernel::FileEvents> file_events;
  if (auto hub = kernel::FileEvents::Start()) {
    file_events = std::move(*hub);
  } else {
    logger::Error("[main] file event hub unavailable", {{"reason", hub.error().Message()}});
  }

  std::unique_ptr<publisher::LocalBuffer> buffer;
  if (cfg.buffer.enabled) buffer = openBuffer(cfg, signing_key, env.state);
  std::string events_dir;
  Output out = makeOutput(cfg, buffer.get(), token, &events_dir);
  std::shared_ptr<publisher::EventPublisher> output = out.publisher;
  // Whether the last run was killed or crashed, decided before this run's heartbeat is written,
  // and only once the configuration's outputs are made: a start that ends on a configuration
  // error leaves no heartbeat to be taken for a crash.
  const std::vector<std::string> heartbeats = heartbeatLocations(env.state, env.runtime_dir);
  const bool restarted = logRestartStatus(heartbeats);
  HeartbeatWriter heartbeat(heartbeats);
  // Whenever a buffer and a Kafka output exist, the buffer is drained (and the brokers probed
  // while they are away), whatever the mode.
  std::unique_ptr<publisher::FlushLoop> flush;
  if (buffer && out.kafka) {
    flush = std::make_unique<publisher::FlushLoop>(
        *buffer, *out.kafka, std::chrono::seconds(cfg.buffer.flush_interval_seconds));
  }

  collector::EventQueue events(kEventQueueCapacity);
  collector::Manager manager(events, collector::HostEnv{env.state, "/"});
  // The agent's own files: changes to them are not findings where no author is known.
  std::vector<std::string> own_paths = base::DeclaredStatePaths(env.state);
  own_paths.push_back(cfg.buffer.path);
  if (!events_dir.empty()) own_paths.push_back(events_dir);
  collectors::RegisterCollectors(manager,
                                 collector::CollectorContext{.cfg = cfg,
                                                             .state = env.state,
                                                             .own_paths = std::move(own_paths),
                                                             .signing_key = signing_key,
                                                             .profile = prof,
                                                             .registry = registry,
                                                             .process_source = process_source,
                                                             .file_events = file_events});
  if (process_source->Live()) {
    logger::Printf("[processevents] source: {}", process_source->Description());
  } else {
    logger::Printf("[processevents] source: /proc polling every {} ({})",
                   base::FormatDuration(cfg.collection.procevents_interval_dur),
                   process_source->Description());
  }

  const char* env_id = std::getenv("NORVA_AGENT_ID");
  const std::string agent_id = collector::LoadOrCreateAgentID(
      env_id && *env_id ? std::string(env_id) : cfg.agent.id, env.state);
  const std::string tenant =
      collector::ResolveTenantID(agent_id, cfg.agent.tenant_id, cfg.agent.enrollment_key,
                                 cfg.agent.enroll_endpoint, env.state);
  const std::vector<std::string> profiles = loadProfiles(env.state);
  if (auto started = manager.Start(token, agent_id, tenant, cfg.agent.location,
                                   cfg.agent.equipment_type, cfg.agent.user_link_code, profiles);
      !started) {
    logger::Fatalf("start collectors: {}", started.error().Message());
  }

  // Damaged state is a finding of its own: the back end learns why signatures stopped matching
  // or why the numbering jumped.
  if (!seq->Damage().empty()) {
    (void)events.TrySend(stateEvent(manager.Host(),
                                    "Compteur de séquence illisible : numérotation reprise à " +
                                        std::to_string(seq->Current() + 1),
                                    "sequence_state_unreadable", seq->Damage()));
  }
  if (!seq->Unsaved().empty()) {
    (void)events.TrySend(stateEvent(manager.Host(),
                                    "Compteur de séquence non enregistrable : numérotation reprise "
                                    "à " +
                                        std::to_string(seq->Current() + 1) + " (horloge)",
                                    "sequence_state_unsaved", seq->Unsaved()));
  }
  if (!key_replaced.empty()) {
    (void)events.TrySend(stateEvent(
        manager.Host(),
        "Clé de signature endommagée remplacée : les signatures antérieures ne se vérifient plus",
        "signing_key_replaced", key_replaced));
  }

  // Every loss written down anywhere becomes a signed record of the stream within ten seconds.
  LossReporter losses(base::Losses(), events, manager.Host());
  base::Losses().PutBack(TakeUnsaid(env.state, signing_key));

  // Deduplicated on the signing stage's thread, a burst at a time: one hand-over fewer per event.
  publisher::Deduplicator dedup(publisher::DedupConfig::From(cfg.deduplication));
  auto signing = security::signAndSequence(
      events, signing_key, *seq,
      [&dedup](std::vector<ucef::EventPtr>& burst) { dedup.FilterBurst(burst); });
  auto& signed_queue = signing->Out();
  std::jthread output_loop([&] {
    base::NameThread("kesti-output");
    output->StartEventLoop(signed_queue);
  });
  // Numbered and signed like every other event, so that the back end can tell it from a forgery.
  // Offered like a collector's event: the run loop never waits on the queue.
  if (restarted && events.TrySend(buildRestartEvent(manager.Host())) != base::SendStatus::kOk) {
    logger::Warnf("[main] output channel full, dropping the restart event");
  }
  std::unique_ptr<response::ResponseEngine> response_engine =
      response::startResponseEngine(cfg, agent_id, signing_key, env.state);

  // What the agent says of itself to -status, every 10 s and once more with the final counters.
  auto kernel_lost = std::make_shared<std::atomic<uint64_t>>(0);
  process_source->Subscribe(
      [kernel_lost](const std::vector<kernel::ProcessNotice>&, uint64_t lost) {
        *kernel_lost += lost;
        base::Losses().Add("kernel_overflow", "processevents", lost);
      });
  const std::string started_at = base::FormatRFC3339(std::chrono::system_clock::now());
  StatusWriter status(StatusFilePath(env.state), [&]() {
    nlohmann::ordered_json s;
    s["version"] = VersionText();
    s["pid"] = ::getpid();
    s["started_at"] = started_at;
    s["agent_id"] = agent_id;
    const auto counts = output->Stats();
    nlohmann::ordered_json pub = {
        {"mode", cfg.publisher.mode.empty() ? "kafka" : cfg.publisher.mode},
        {"sent", counts.sent},
        {"dropped", counts.dropped}};
    if (out.kafka) pub["kafka"] = out.kafka->IsConnected() ? "connected" : "not connected";
    if (buffer) {
      pub["buffer_bytes"] = buffer->PendingBytes();
      pub["buffer_dropped"] = buffer->Dropped().events;
    }
    s["publisher"] = std::move(pub);
    s["response"] = response_engine        ? response_engine->StateText()
                    : cfg.response.enabled ? "not started"
                                           : "disabled";
    if (response_engine) s["response_unanswered"] = response_engine->Unanswered();
    if (!seq->Unsaved().empty()) s["sequence_not_saved"] = seq->Unsaved();
    s["kernel_lost"] = kernel_lost->load();
    auto list = nlohmann::ordered_json::array();
    for (const auto& c : manager.States()) {
      list.push_back(
          {{"name", c.name},
           {"source", c.source.empty() ? (c.own_loop ? "own loop" : "polling") : c.source},
           {"events", c.activity.events},
           {"dropped", c.activity.dropped},
           {"errors", c.activity.errors},
           {"last_event", c.activity.events == 0 ? nlohmann::ordered_json()
                                                 : nlohmann::ordered_json(base::FormatRFC3339(
                                                       c.activity.last_event))}});
    }
    s["collectors"] = std::move(list);
    return s;
  });

  // A stop asked by anyone but the service manager is a finding, queued before the stop begins.
  const auto& disabled = cfg.collection.disabled;
  if (std::find(disabled.begin(), disabled.end(), "selfprotect") == disabled.end()) {
    env.stop_signals->Set([&events, &manager](const collectors::StopSignal& s) {
      if (collectors::FromServiceManager(s)) return;
      if (events.TrySend(collectors::StopSignalEvent(s, manager.Host())) != base::SendStatus::kOk) {
        logger::Warnf("[selfprotect] output channel full, dropping the stop-signal event");
      }
    });
  }

  logger::Info("[main] agent running",
               {{"collectors", static_cast<unsigned long>(manager.CollectorCount())}});
  // Under systemd (Type=notify), the start is complete only now: a start that fails before is
  // seen as failed by systemctl and the package's scripts.
  NotifyServiceManager("READY=1");

  waitForStop(token);
  NotifyServiceManager("STOPPING=1");
  env.stop_signals->Clear();
  losses.Stop();
  const auto stop_by = std::chrono::steady_clock::now() + kStopBudget;

  logger::Info("[main] shutting down — draining events…");
  // No command is taken once the stop has begun; a running action ends with the engine.
  if (response_engine) {
    response_engine->Stop(
        std::min(std::chrono::steady_clock::now() + kResponseStopWait, stop_by - kCloseReserve));
  }
  // The collectors' last findings (a decision that was waiting, a cycle under way) go in before
  // the pipeline's input closes; the pipeline runs on meanwhile.
  manager.Wait(std::min(std::chrono::steady_clock::now() + kRunWait, stop_by - kCloseReserve));
  // Nothing more enters the pipeline: what is queued is signed and passed on, and a finding
  // offered from now on (by a collector past its wait) is refused and counted as lost.
  events.Close();
  (void)seq->PersistCurrent();
  drain(signed_queue, *output,
        std::min(std::chrono::steady_clock::now() + kDrainTimeout, stop_by - kCloseReserve));
  // The signing stage ends once its input is closed and passed on, or now if the drain gave up.
  signing->Stop();
  // Numbers issued after the persist above reserved their own range; the last value is written.
  (void)seq->PersistCurrent();
  output_loop.join();
  if (flush) flush->Stop();
  process_source->Stop();
  if (file_events) file_events->Stop();
  // Saved once nothing observes any more.
  prof->Stop();
  (void)prof->Persist();
  // The counters are final once the output is closed: what it still held is then delivered or
  // kept in the buffer.
  if (auto closed = output->Close(stop_by); !closed) {
    logger::Warnf("[main] output close: {}", closed.error().Message());
  }
  status.Stop();
  // What was lost too late to be said in this run is said by the next one.
  KeepUnsaid(base::Losses().Take(), env.state, signing_key);
  // A clean stop leaves no heartbeat behind.
  heartbeat.Stop();
  removeHeartbeats(heartbeats);
  auto stats = output->Stats();
  logger::Info("[main] stopped", {{"sent", static_cast<long>(stats.sent)},
                                  {"dropped", static_cast<long>(stats.dropped)}});
}

}  // namespace kesti::agent
