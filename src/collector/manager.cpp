#include "base/thread.h"
#include "collector/collector.h"
#include "collector/identity.h"
#include "collector/scheduler.h"
#include "logger/logger.h"

namespace kesti::collector {

namespace {

std::string joinOr(const std::vector<std::string>& items, const char* none) {
  if (items.empty()) return none;
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out;
}

}  // namespace

void TickCollector::Begin(const ucef::HostInfo&, EventSink&) {}

CollectFunc TickCollector::Job(ucef::HostInfo host) {
  return [self = std::static_pointer_cast<TickCollector>(shared_from_this()),
          host = std::move(host)](std::stop_token t) { return self->CollectOnce(host, t); };
}

void TickCollector::Collect(std::stop_token token, ucef::HostInfo host, EventSink out) {
  Begin(host, out);
  Scheduler scheduler(out.Queue(), 1);
  scheduler.Add(std::string(Name()), interval_, Job(std::move(host)), ReportsEveryCycle());
  scheduler.Start();
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, token, [] { return false; });
}

Manager::Manager(EventQueue& out, HostEnv env) : out_(out), env_(std::move(env)) {}

Manager::~Manager() { Wait(); }

void Manager::Register(std::shared_ptr<Collector> c) { collectors_.push_back(std::move(c)); }

base::Status Manager::Start(std::stop_token token, const std::string& agent_id,
                            const std::string& tenant_id, const std::string& location,
                            const std::string& equipment_type, const std::string& user_link_code,
                            const std::vector<std::string>& profiles) {
  auto host = resolveHostInfo(agent_id, tenant_id, location, equipment_type, user_link_code,
                              env_.state, env_.root);
  if (!host) return base::Error::Wrap("resolve host info", host.error());
  host->profiles = std::make_shared<const std::vector<std::string>>(profiles);
  host_ = std::move(*host);
  logger::Printf("[manager] host={} ip={} os={}/{} user_link={} profils={}", host_.hostname,
                 host_.ip_address, host_.os, host_.os_version,
                 host_.user_link_code.empty() ? "unbound" : host_.user_link_code,
                 joinOr(profiles, "aucun"));
  scheduler_ = std::make_unique<Scheduler>(out_);
  scheduler_->SetActivity(activity_);
  for (const auto& c : collectors_) {
    logger::Printf("[manager] starting collector: {}", c->Name());
    EventSink sink(out_, c->Name(), c->ReportsEveryCycle(), activity_.get());
    if (auto tick = std::dynamic_pointer_cast<TickCollector>(c)) {
      tick->Begin(host_, sink);
      scheduler_->Add(std::string(c->Name()), tick->Interval(), tick->Job(host_),
                      c->ReportsEveryCycle());
      continue;
    }
    tasks_.emplace_back([token, c, sink, host = host_] {
      base::NameThread(std::string("col-").append(c->Name()));
      c->Collect(token, host, sink);
    });
  }
  scheduler_->Start();
  stop_scheduler_.emplace(token, [s = scheduler_.get()] { s->RequestStop(); });
  return {};
}

std::vector<Manager::CollectorState> Manager::States() const {
  const auto book = activity_->Snapshot();
  std::vector<CollectorState> out;
  for (const auto& c : collectors_) {
    CollectorState st{std::string(c->Name()),
                      c->Source(),
                      std::dynamic_pointer_cast<TickCollector>(c) == nullptr,
                      {}};
    if (auto it = book.find(c->Name()); it != book.end()) st.activity = it->second;
    out.push_back(std::move(st));
  }
  return out;
}

void Manager::Wait(std::chrono::steady_clock::time_point deadline) {
  for (auto& t : tasks_) {
    if (t.joinable()) t.join();
  }
  stop_scheduler_.reset();
  if (scheduler_) scheduler_->Stop(deadline);
}

}  // namespace kesti::collector
