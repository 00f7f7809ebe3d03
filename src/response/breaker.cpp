#include "response/breaker.h"

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "base/json_read.h"
#include "base/state.h"
#include "base/text.h"
#include "logger/logger.h"

namespace kesti::response {

namespace {

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";
constexpr size_t kMaxStateBytes = 65536;

const std::set<std::string, std::less<>>& destructiveActions() {
  static const std::set<std::string, std::less<>> s = {"kill_process",    "quarantine_file",
                                                       "isolate_machine", "restart_service",
                                                       "update_software", "update_os"};
  return s;
}

base::Time systemNow() { return std::chrono::system_clock::now(); }

int localOffset(base::Time t) {
  time_t tt = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  struct tm tm;
  localtime_r(&tt, &tm);
  return static_cast<int>(tm.tm_gmtoff);
}

std::string tripTime(const BreakerState& s) {
  if (!s.TrippedAt) return std::string(kZeroTime);
  return base::FormatRFC3339At(*s.TrippedAt, s.TrippedAtOffset);
}

}  // namespace

bool isAnalystTriggered(std::string_view triggered_by) {
  return triggered_by.starts_with("analyst:");
}

namespace {
const base::StateFile kBreakerFile("circuit-breaker-state", "the response breaker's state");
}  // namespace

std::string DefaultCircuitBreakerPath(const base::StateLocations& state) {
  return base::FirstWritableStateFile(state, kBreakerFile.Name());
}

std::string MarshalBreakerState(const BreakerState& s) {
  nlohmann::ordered_json j;
  j["tripped"] = s.Tripped;
  j["tripped_at"] =
      s.TrippedAt ? base::FormatRFC3339At(*s.TrippedAt, s.TrippedAtOffset, -1) : kZeroTime;
  j["tripped_count"] = s.TrippedCount;
  if (!s.Reason.empty()) j["reason"] = s.Reason;
  return j.dump(2);
}

base::Result<BreakerState> ParseBreakerState(std::string_view text) {
  auto bad = [](std::string why) { return base::Error(std::move(why), base::ErrorKind::kInvalid); };
  auto parsed = base::ParseJson(text);
  if (!parsed || !parsed->is_object()) return bad("JSON mal formé");
  const nlohmann::json& j = *parsed;
  BreakerState s;
  for (const auto& [k, v] : j.items()) {
    std::string key = base::ToLower(k);
    if (v.is_null()) continue;
    if (key == "tripped") {
      if (!v.is_boolean()) return bad("tripped : booléen attendu");
      s.Tripped = v.get<bool>();
    } else if (key == "tripped_at") {
      if (!v.is_string()) return bad("tripped_at : chaîne attendue");
      const auto text_at = v.get<std::string>();
      if (text_at == kZeroTime) continue;
      int offset = 0;
      auto t = base::ParseRFC3339(text_at, &offset);
      if (!t) return t.error();
      s.TrippedAt = *t;
      s.TrippedAtOffset = offset;
    } else if (key == "tripped_count") {
      if (!v.is_number_integer()) return bad("tripped_count : entier attendu");
      s.TrippedCount = v.get<int64_t>();
    } else if (key == "reason") {
      if (!v.is_string()) return bad("reason : chaîne attendue");
      s.Reason = v.get<std::string>();
    }
  }
  return s;
}

CircuitBreaker::CircuitBreaker(int64_t window_sec, int64_t threshold, std::string state_path,
                               Clock now)
    : now_(now ? std::move(now) : Clock(systemNow)),
      windowSec_(window_sec),
      threshold_(threshold),
      statePath_(std::move(state_path)) {
  loadState();
}

std::unique_ptr<CircuitBreaker> NewCircuitBreaker(int64_t window_sec, int64_t threshold,
                                                  std::string state_path) {
  return std::make_unique<CircuitBreaker>(window_sec, threshold, std::move(state_path));
}

void CircuitBreaker::loadState() {
  if (statePath_.empty()) return;
  // A state another user could have written decides nothing: it is read like a missing one.
  auto text = base::ReadTrustedFile(statePath_, kMaxStateBytes);
  if (!text) {
    if (text.error().Kind() == base::ErrorKind::kInvalid) {
      logger::Warnf("[breaker] état persistant illisible ({}) — repart à zéro",
                    text.error().Message());
    }
    return;
  }
  auto s = ParseBreakerState(*text);
  if (!s) {
    logger::Warnf("[breaker] état persistant illisible ({}) — repart à zéro", s.error().Message());
    return;
  }
  state_ = std::move(*s);
  if (state_.Tripped) {
    logger::Printf("[breaker] mode TRIPPED restauré depuis {} — raison : {}", tripTime(state_),
                   state_.Reason);
  }
}

void CircuitBreaker::persistStateLocked() {
  if (statePath_.empty()) return;
  std::string dir = base::DirName(statePath_);
  if (!base::MakeDirs(dir, 0750)) {
    logger::Errorf("[breaker] mkdir {} échoué : {}", dir, std::strerror(errno));
    return;
  }
  if (auto w = base::WriteFileAtomic(statePath_, MarshalBreakerState(state_), 0600); !w) {
    logger::Errorf("[breaker] écriture état échouée : {}", w.error().Message());
  }
}

base::Status CircuitBreaker::ShouldAllow(const std::string& action,
                                         const std::string& triggered_by) {
  std::lock_guard lock(mu_);
  if (state_.Tripped) {
    if (isAnalystTriggered(triggered_by)) return {};
    return base::Error(fmt::format(
        "circuit breaker TRIPPED depuis {} (raison : {}) — toute action automatique nécessite une "
        "approbation analyste explicite",
        tripTime(state_), state_.Reason));
  }
  if (!destructiveActions().contains(action)) return {};
  const base::Time now = now_();
  const base::Time since = now - std::chrono::seconds(windowSec_);
  while (!timestamps_.empty() && timestamps_.front() <= since) timestamps_.pop_front();
  timestamps_.push_back(now);
  const auto count = static_cast<int64_t>(timestamps_.size());
  if (count <= threshold_) return {};
  state_.Tripped = true;
  state_.TrippedAt = now;
  state_.TrippedAtOffset = localOffset(now);
  state_.TrippedCount = count;
  state_.Reason = fmt::format(
      "{} actions destructives en {}s (seuil={}) — possible compromission "
      "Kesti",
      count, windowSec_, threshold_);
  persistStateLocked();
  return base::Error(state_.Reason);
}

BreakerState CircuitBreaker::State() {
  std::lock_guard lock(mu_);
  return state_;
}

void CircuitBreaker::Reset(const std::string& who) {
  std::lock_guard lock(mu_);
  state_ = BreakerState{};
  state_.Reason = "reset par " + who;
  timestamps_.clear();
  persistStateLocked();
}

}  // namespace kesti::response
