#include <algorithm>

#include "collector/collector.h"
#include "collector/identity.h"
#include "logger/logger.h"

namespace kesti::collector {

namespace {
constexpr size_t kCollectorQueueCapacity = 64;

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
  for (const auto& c : collectors_) {
    tasks_.emplace_back([this, token, c] { runCollector(token, c); });
  }
  return {};
}

void Manager::runCollector(std::stop_token token, const std::shared_ptr<Collector>& c) {
  logger::Printf("[manager] starting collector: {}", c->Name());
  EventQueue queue(kCollectorQueueCapacity);
  std::jthread forwarder([this, &queue, c, cycle_report = c->ReportsEveryCycle()] {
    // Drains until the queue is closed, whatever the stop token says.
    while (auto ev = queue.Recv(std::stop_token{})) {
      if ((*ev)->source.empty()) (*ev)->source = c->Name();
      (*ev)->cycle_report = cycle_report;
      if (out_.TrySend(std::move(*ev)) != base::SendStatus::kOk) {
        logger::Printf("[{}] output channel full, dropping event", c->Name());
      }
    }
  });
  c->Collect(token, host_, queue);
  queue.Close();
}

void Manager::Wait() {
  for (auto& t : tasks_) {
    if (t.joinable()) t.join();
  }
}

}  // namespace kesti::collector
