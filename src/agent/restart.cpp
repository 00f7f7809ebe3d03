#include "agent/restart.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "base/state.h"
#include "base/text.h"
#include "base/thread.h"
#include "logger/logger.h"

namespace kesti::agent {

namespace {
const base::StateFile kHeartbeatFile("agent-heartbeat", "the liveness mark a clean stop removes");
}  // namespace

std::string RuntimeDirectory() {
  const char* env = std::getenv("RUNTIME_DIRECTORY");
  if (!env) return "";
  std::string first(std::string_view(env).substr(0, std::string_view(env).find(':')));
  return !first.empty() && first[0] == '/' ? first : "";
}

std::vector<std::string> heartbeatLocations(const base::StateLocations& state,
                                            const std::string& runtime_dir) {
  std::vector<std::string> out;
  if (!runtime_dir.empty() && runtime_dir[0] == '/') {
    out.push_back(base::JoinPath(runtime_dir, kHeartbeatFile.Name()));
  }
  for (auto& f : kHeartbeatFile.Paths(state)) {
    if (!f.empty() && f[0] == '/') out.push_back(std::move(f));
  }
  return out;
}

RestartCheck checkUnexpectedRestart(const std::vector<std::string>& locations, base::Time now) {
  for (const auto& path : locations) {
    auto text = base::ReadTrustedFile(path, base::kStateFileMax);
    if (!text) continue;
    std::string_view t = base::TrimSpace(*text);
    int64_t secs = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), secs);
    if (ec != std::errc() || p != t.data() + t.size()) continue;
    // Seconds far outside what the time type holds are not a heartbeat this agent wrote.
    if (secs < -9000000000LL || secs > 9000000000LL) continue;
    base::Time last{std::chrono::seconds(secs)};
    return {now - last < kHeartbeatFresh, last};
  }
  return {};
}

bool logRestartStatus(const std::vector<std::string>& locations) {
  const base::Time now = std::chrono::system_clock::now();
  RestartCheck c = checkUnexpectedRestart(locations, now);
  if (c.unclean) {
    logger::Warn("[agent] REDÉMARRAGE INATTENDU DÉTECTÉ",
                 {{"last_heartbeat", base::FormatRFC3339Local(c.last)},
                  {"ago", base::FormatDuration(
                              base::RoundDuration(now - c.last, std::chrono::seconds(1)))}});
  }
  return c.unclean;
}

void writeHeartbeat(const std::vector<std::string>& locations) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  const std::string content = std::to_string(secs) + "\n";
  for (const auto& path : locations) {
    if (!base::MakeDirs(base::DirName(path), 0750)) continue;
    if (base::WriteFileAtomic(path, content, 0644)) return;
  }
}

void removeHeartbeats(const std::vector<std::string>& locations) {
  for (const auto& path : locations) ::unlink(path.c_str());
}

ucef::EventPtr buildRestartEvent(const ucef::HostInfo& host) {
  auto ev = ucef::NewEvent(
      ucef::EventType::kSecurity, ucef::Severity::kCritical,
      "ALERTE : Redémarrage inattendu de l'agent détecté — possible arrêt forcé ou crash", host);
  ev->anomaly_category = ucef::AnomalyCategory::kBehavioral;
  ev->details = ucef::Json::MakeMap()
                    .Set("reason", "heartbeat_file_recent_at_startup")
                    .Set("action", "investigate_process_kill_or_crash");
  return ev;
}

HeartbeatWriter::HeartbeatWriter(std::vector<std::string> locations,
                                 std::chrono::milliseconds every)
    : locations_(std::move(locations)) {
  thread_ = std::jthread([this, every](std::stop_token token) {
    base::NameThread("kesti-alive");
    std::unique_lock lock(mu_);
    do {
      writeHeartbeat(locations_);
    } while (!cv_.wait_for(lock, token, every, [] { return false; }) && !token.stop_requested());
  });
}

HeartbeatWriter::~HeartbeatWriter() { Stop(); }

void HeartbeatWriter::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

}  // namespace kesti::agent
