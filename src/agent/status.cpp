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

// The status file is read as something another process wrote: a member of the wrong type, or a
// record that is not an object, reads as absent.
const nlohmann::json& member(const nlohmann::json& obj, const char* key) {
  static const nlohmann::json absent;
  if (!obj.is_object()) return absent;
  auto it = obj.find(key);
  return it == obj.end() ? absent : *it;
}

std::string textMember(const nlohmann::json& obj, const char* key, std::string fallback) {
  const auto& v = member(obj, key);
  return v.is_string() ? v.get<std::string>() : fallback;
}

// A short printable cell: strings as they are, numbers and booleans in JSON, anything else
// (a list, a record) as its kind, so that a hostile file cannot fill the terminal.
std::string cell(const nlohmann::json& v, std::string fallback = "") {
  constexpr size_t kMaxCell = 200;
  std::string out;
  if (v.is_string()) {
    out = v.get<std::string>();
  } else if (v.is_number() || v.is_boolean()) {
    out = v.dump();
  } else if (v.is_null()) {
    return fallback;
  } else {
    return v.is_array() ? "[list]" : "{record}";
  }
  for (auto& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  if (out.size() > kMaxCell) out = out.substr(0, kMaxCell) + "...";
  return out;
}

}  // namespace

std::string StatusFilePath(const base::StateLocations& state) {
  return base::FirstWritableStateFile(state, kStatusFile.Name());
}

StatusWriter::StatusWriter(std::string path, Snapshot snapshot, std::chrono::milliseconds every)
    : path_(std::move(path)), snapshot_(std::move(snapshot)) {
  if (path_.empty()) {
    logger::Errorf("[main] status file: no writable state location; -status will not answer");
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
    logger::Warnf("[main] status file {}: {}", path_, st.error().Message());
  }
}

int RunStatus(bool json, const base::StateLocations& state) {
  std::string text, path, unreadable;
  for (const auto& p : kStatusFile.Paths(state)) {
    if (p.empty() || p[0] != '/') continue;
    auto got = base::ReadTrustedFile(p, 1 << 20);
    if (!got) {
      // A file there that this user may not read is not an agent that does not run.
      if (unreadable.empty() && ::access(p.c_str(), F_OK) == 0) unreadable = got.error().Message();
      continue;
    }
    text = std::move(*got);
    path = p;
    break;
  }
  if (path.empty() && !unreadable.empty()) {
    std::cerr << "status: " << unreadable << " (the status file is the agent's: run -status as "
              << "root)\n";
    return 2;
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
  const std::string written_at = textMember(s, "written_at", "?");
  const auto written = base::ParseRFC3339(written_at);
  const auto age = written ? std::chrono::system_clock::now() - *written : kStatusStale * 2;
  const auto& pid_v = member(s, "pid");
  const int64_t pid = pid_v.is_number_integer() ? pid_v.get<int64_t>() : 0;
  const auto& running = member(s, "running");
  if (!running.is_boolean() || !running.get<bool>()) {
    why = "the agent stopped at " + written_at;
  } else if (age > kStatusStale) {
    why = fmt::format("written {} s ago: the agent no longer runs or is stuck",
                      std::chrono::duration_cast<std::chrono::seconds>(age).count());
  } else if (pid <= 0 || pid > INT32_MAX ||
             (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) {
    why = fmt::format("process {} is gone", pid);
  }
  if (json) {
    s["stale"] = !why.empty();
    if (!why.empty()) s["stale_reason"] = why;
    std::cout << s.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return why.empty() ? 0 : 3;
  }
  std::cout << fmt::format("{} — PID {}, started {}, status written {} s ago ({})\n",
                           cell(member(s, "version"), "kesti-agent"), pid,
                           cell(member(s, "started_at"), "?"),
                           std::chrono::duration_cast<std::chrono::seconds>(age).count(), path);
  if (!why.empty()) std::cout << "NOT RUNNING: " << why << "\n";
  const auto& pub = member(s, "publisher");
  std::cout << fmt::format("publisher: mode {}, kafka {}, sent {}, dropped {}, buffer {} bytes\n",
                           cell(member(pub, "mode")), cell(member(pub, "kafka"), "none"),
                           cell(member(pub, "sent"), "0"), cell(member(pub, "dropped"), "0"),
                           cell(member(pub, "buffer_bytes"), "0"));
  std::cout << "response engine: " << cell(member(s, "response"), "?");
  if (const auto& n = member(s, "response_unanswered"); n.is_number()) {
    std::cout << ", unauthenticated commands dropped unanswered " << cell(n);
  }
  std::cout << "\n";
  std::cout << "kernel: process notices lost " << cell(member(s, "kernel_lost"), "0") << "\n";
  if (const auto& why = member(s, "sequence_not_saved"); why.is_string()) {
    std::cout << "sequence counter NOT SAVED (numbered from the clock): " << cell(why) << "\n";
  }
  std::cout << fmt::format("{:<18} {:<40} {:>8} {:>8} {:>7}  {}\n", "collector", "source", "events",
                           "dropped", "errors", "last event");
  const auto& collectors = member(s, "collectors");
  if (collectors.is_array()) {
    for (const auto& c : collectors) {
      std::cout << fmt::format("{:<18} {:<40} {:>8} {:>8} {:>7}  {}\n", cell(member(c, "name")),
                               cell(member(c, "source")), cell(member(c, "events"), "0"),
                               cell(member(c, "dropped"), "0"), cell(member(c, "errors"), "0"),
                               cell(member(c, "last_event")));
    }
  }
  return why.empty() ? 0 : 3;
}

}  // namespace kesti::agent
