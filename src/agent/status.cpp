#include "agent/status.h"

#include <fmt/format.h>
#include <signal.h>

#include <cerrno>
#include <iostream>

#include "base/files.h"
#include "base/json_read.h"
#include "base/thread.h"
#include "base/time.h"
#include "logger/logger.h"

namespace kesti::agent {

namespace {

const base::StateFile kStatusFile("agent-status.json", "what the running agent says of itself");

std::string cell(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

}  // namespace

std::string StatusFilePath(const base::StateLocations& state) {
  return base::FirstWritableStateFile(state, kStatusFile.Name());
}

StatusWriter::StatusWriter(std::string path, Snapshot snapshot, std::chrono::milliseconds every)
    : path_(std::move(path)), snapshot_(std::move(snapshot)) {
  if (path_.empty()) {
    logger::Printf("[main] status file: no writable state location; -status will not answer");
    return;
  }
  write(false);
  thread_ = std::jthread([this, every](std::stop_token token) {
    base::NameThread("kesti-status");
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, token, every, [] { return false; }) && !token.stop_requested()) {
      lock.unlock();
      write(false);
      lock.lock();
    }
  });
}

StatusWriter::~StatusWriter() { Stop(); }

void StatusWriter::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  if (!path_.empty()) write(true);
}

void StatusWriter::write(bool stopped) {
  nlohmann::ordered_json doc = snapshot_();
  doc["written_at"] = base::FormatRFC3339(std::chrono::system_clock::now());
  doc["running"] = !stopped;
  if (auto st = base::WriteFileAtomic(path_, doc.dump(1) + "\n", 0640); !st) {
    logger::Printf("[main] status file {}: {}", path_, st.error().Message());
  }
}

int RunStatus(bool json, const base::StateLocations& state) {
  std::string text, path;
  for (const auto& p : kStatusFile.Paths(state)) {
    if (p.empty() || p[0] != '/') continue;
    auto got = base::ReadTrustedFile(p, 1 << 20);
    if (!got) continue;
    text = std::move(*got);
    path = p;
    break;
  }
  if (path.empty()) {
    std::cerr << "status: no status file ("
              << fmt::format("{}", fmt::join(kStatusFile.Paths(state), ", "))
              << "): the agent is not running, or cannot write its state\n";
    return 2;
  }
  auto doc = base::ParseJson(text);
  if (!doc || !doc->is_object()) {
    std::cerr << "status: " << path << ": not a status file\n";
    return 2;
  }
  nlohmann::json& s = *doc;
  std::string why;
  const auto written = base::ParseRFC3339(s.value("written_at", ""));
  const auto age = written ? std::chrono::system_clock::now() - *written : kStatusStale * 2;
  const int64_t pid = s.value("pid", int64_t{0});
  if (!s.value("running", false)) {
    why = "the agent stopped at " + s.value("written_at", std::string("?"));
  } else if (age > kStatusStale) {
    why = fmt::format("written {} s ago: the agent no longer runs or is stuck",
                      std::chrono::duration_cast<std::chrono::seconds>(age).count());
  } else if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) {
    why = fmt::format("process {} is gone", pid);
  }
  if (json) {
    s["stale"] = !why.empty();
    if (!why.empty()) s["stale_reason"] = why;
    std::cout << s.dump(2) << "\n";
    return why.empty() ? 0 : 3;
  }
  std::cout << fmt::format("{} — PID {}, started {}, status written {} s ago ({})\n",
                           s.value("version", std::string("kesti-agent")), pid,
                           s.value("started_at", std::string("?")),
                           std::chrono::duration_cast<std::chrono::seconds>(age).count(), path);
  if (!why.empty()) std::cout << "NOT RUNNING: " << why << "\n";
  const auto& pub = s.value("publisher", nlohmann::json::object());
  std::cout << fmt::format(
      "publisher: mode {}, kafka {}, sent {}, dropped {}, buffer {} bytes\n",
      cell(pub.value("mode", nlohmann::json())), cell(pub.value("kafka", nlohmann::json("none"))),
      cell(pub.value("sent", nlohmann::json(0))), cell(pub.value("dropped", nlohmann::json(0))),
      cell(pub.value("buffer_bytes", nlohmann::json(0))));
  std::cout << "response engine: " << cell(s.value("response", nlohmann::json("?"))) << "\n";
  std::cout << "kernel: process notices lost " << cell(s.value("kernel_lost", nlohmann::json(0)))
            << "\n";
  std::cout << fmt::format("{:<18} {:<40} {:>8} {:>8} {:>7}  {}\n", "collector", "source", "events",
                           "dropped", "errors", "last event");
  for (const auto& c : s.value("collectors", nlohmann::json::array())) {
    std::cout << fmt::format(
        "{:<18} {:<40} {:>8} {:>8} {:>7}  {}\n", cell(c.value("name", nlohmann::json())),
        cell(c.value("source", nlohmann::json())), cell(c.value("events", nlohmann::json(0))),
        cell(c.value("dropped", nlohmann::json(0))), cell(c.value("errors", nlohmann::json(0))),
        cell(c.value("last_event", nlohmann::json())));
  }
  return why.empty() ? 0 : 3;
}

}  // namespace kesti::agent
