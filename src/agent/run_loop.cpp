#include "agent/run_loop.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "collector/collector.h"
#include "collector/identity.h"
#include "collectors/metrics/cpu.h"
#include "collectors/metrics/disk.h"
#include "collectors/metrics/memory.h"
#include "config/config.h"
#include "logger/logger.h"

#ifndef KESTI_BUILD_LABEL
#define KESTI_BUILD_LABEL "dev"
#endif

namespace kesti::agent {

namespace {

constexpr const char* kBuild = KESTI_BUILD_LABEL;
constexpr size_t kEventQueueCapacity = 2000;

void waitForStop(std::stop_token token) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, token, [] { return false; });
}

}  // namespace

std::vector<std::string> loadProfiles(const base::StateLocations& state) {
  if (const char* env = std::getenv("NORVA_PROFILES")) {
    std::string_view v = base::TrimSpace(env);
    if (!v.empty()) return base::SplitTrimmed(v, ',');
  }
  for (const auto& path : state.Files("profile.json")) {
    auto text = base::ReadFile(path);
    if (!text) continue;
    try {
      auto doc = nlohmann::json::parse(*text);
      if (!doc.is_object() || !doc.contains("profiles")) continue;
      auto labels = doc["profiles"].get<std::vector<std::string>>();
      if (!labels.empty()) return labels;
    } catch (const nlohmann::json::exception&) {
      // A file that does not decode is passed over.
    }
  }
  return {};
}

std::vector<std::string> defaultYARAScanPaths() {
  std::vector<std::string> paths = {"/tmp", "/var/tmp", "/dev/shm"};
  if (std::string home = base::HomeDir(); !home.empty()) {
    paths.push_back(base::JoinPath(home, "Downloads"));
  }
  return paths;
}

void runAgent(std::stop_token token, const std::string& cfg_path, const std::string& broker,
              const RunEnv& env) {
  auto loaded = config::Load(cfg_path);
  if (!loaded) logger::Fatalf("load config: {}", loaded.error().Message());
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

  collector::EventQueue events(kEventQueueCapacity);
  collector::Manager manager(events, collector::HostEnv{env.state, "/"});
  const auto& iv = cfg.collection;
  manager.Register(std::make_shared<collectors::CPUCollector>(iv.cpu_interval_dur));
  manager.Register(std::make_shared<collectors::MemoryCollector>(iv.memory_interval_dur, 99.0));
  manager.Register(std::make_shared<collectors::DiskCollector>(iv.disk_interval_dur, 92.0, 97.0));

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

  logger::Info("[main] agent running",
               {{"collectors", static_cast<unsigned long>(manager.CollectorCount())}});

  waitForStop(token);

  logger::Info("[main] shutting down — draining events…");
  manager.Wait();
}

}  // namespace kesti::agent
