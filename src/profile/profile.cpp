#include "profile/profile.h"

#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/json_read.h"
#include "base/json_text.h"
#include "base/state.h"
#include "base/thread.h"
#include "logger/logger.h"

namespace kesti::profile {

namespace {

base::Time systemNow() { return std::chrono::system_clock::now(); }

// Labels an installer keeps in the same file: {"profiles": [...]}.
std::optional<nlohmann::json> labelsIn(const std::string& path) {
  auto text = base::ReadFileLimited(path, Profile::kMaxFile);
  if (!text) return std::nullopt;
  auto doc = base::ParseJson(*text);
  if (doc && doc->is_object() && doc->contains("profiles") && (*doc)["profiles"].is_array()) {
    return (*doc)["profiles"];
  }
  return std::nullopt;
}

}  // namespace

Profile::Profile(base::Duration warmup, std::vector<std::string> locations, NowFn now)
    : warmup_(warmup), locations_(std::move(locations)), now_(now ? std::move(now) : systemNow) {
  first_seen_ = now_();
}

Profile::~Profile() { Stop(); }

namespace {
const base::StateFile kProfileFile("profile.json", "the behavioural profile and the labels");
}  // namespace

std::unique_ptr<Profile> Profile::Load(const base::StateLocations& state, NowFn now) {
  auto p =
      std::make_unique<Profile>(std::chrono::hours(1), kProfileFile.Paths(state), std::move(now));
  for (const auto& path : p->locations_) {
    auto text = base::ReadFileLimited(path, kMaxFile);
    if (!text) continue;
    auto parsed = base::ParseJson(*text);
    // Passed over when it does not decode: the first save replaces it.
    if (!parsed || !parsed->is_object()) continue;
    const nlohmann::json& doc = *parsed;
    std::lock_guard lock(p->mu_);
    if (auto it = doc.find("seen"); it != doc.end() && it->is_object()) {
      for (const auto& [category, values] : it->items()) {
        if (!values.is_object()) continue;
        auto& into = p->seen_[category];
        for (const auto& [value, count] : values.items()) {
          if (into.size() >= kMaxValues) break;
          if (count.is_number_integer() && count.get<int64_t>() > 0) {
            into.emplace(value, count.get<int64_t>());
          }
        }
      }
    }
    if (auto it = doc.find("total"); it != doc.end() && it->is_object()) {
      for (const auto& [category, n] : it->items()) {
        if (n.is_number_integer() && n.get<int64_t>() >= 0) p->total_[category] = n.get<int64_t>();
      }
    }
    if (auto it = doc.find("first_seen"); it != doc.end() && it->is_string()) {
      if (auto t = base::ParseRFC3339(it->get<std::string>());
          t && t->time_since_epoch().count() > 0) {
        // A start in the future (the clock was set back since) would hold the warm-up off for
        // as long: learning is then counted from now.
        p->first_seen_ = std::min(*t, p->first_seen_);
      }
    }
    p->path_ = path;
    break;
  }
  return p;
}

base::Duration Profile::ageLocked() const {
  base::Time now = now_();
  if (first_seen_ > now) first_seen_ = now;  // the clock went back
  return now - first_seen_;
}

Observation Profile::Observe(std::string_view category, std::string_view value) {
  if (value.empty()) return {};
  bool save = false;
  Observation o;
  {
    std::lock_guard lock(mu_);
    bool warm = ageLocked() >= warmup_;
    auto cat = seen_.find(category);
    if (cat == seen_.end())
      cat = seen_.emplace(std::string(category), decltype(cat->second){}).first;
    auto& values = cat->second;
    auto it = values.find(value);
    auto total = total_.find(category);
    if (total == total_.end()) total = total_.emplace(std::string(category), 0).first;
    if (it == values.end() && values.size() >= kMaxValues) {
      ++total->second;
      return {};
    }
    bool was_new = it == values.end();
    if (was_new) it = values.emplace(std::string(value), 0).first;
    ++it->second;
    ++total->second;
    o.Count = it->second;
    o.Frequency =
        total->second > 0 ? static_cast<double>(o.Count) / static_cast<double>(total->second) : 0;
    o.IsNew = was_new && warm;
    o.Rare = warm && total->second >= 50 && o.Frequency < 0.01;
    if (++ops_ >= kSaveEvery) {
      ops_ = 0;
      save = save_wanted_ = true;
    }
  }
  if (save) save_cv_.notify_all();
  return o;
}

bool Profile::Known(std::string_view category, std::string_view value) const {
  if (value.empty()) return true;
  std::lock_guard lock(mu_);
  auto cat = seen_.find(category);
  return cat != seen_.end() && cat->second.find(value) != cat->second.end();
}

bool Profile::WarmedUp() const {
  std::lock_guard lock(mu_);
  return ageLocked() >= warmup_;
}

std::string Profile::Path() const {
  std::lock_guard lock(mu_);
  return path_;
}

base::Time Profile::FirstSeen() const {
  std::lock_guard lock(mu_);
  return first_seen_;
}

std::string Profile::serialiseLocked() const {
  // Keys in byte order, as the maps hold them.
  auto counts = [](std::string& out, const auto& m) {
    out += '{';
    bool first = true;
    for (const auto& [key, n] : m) {
      if (!first) out += ',';
      first = false;
      base::AppendJsonString(out, key);
      out += ':';
      out += std::to_string(n);
    }
    out += '}';
  };
  std::string out = "{\"seen\":{";
  bool first = true;
  for (const auto& [category, values] : seen_) {
    if (!first) out += ',';
    first = false;
    base::AppendJsonString(out, category);
    out += ':';
    counts(out, values);
  }
  out += "},\"total\":";
  counts(out, total_);
  out += ",\"first_seen\":";
  base::AppendJsonString(out, base::FormatRFC3339Nano(first_seen_));
  return out;
}

base::Status Profile::Persist() {
  if (locations_.empty()) return {};
  std::lock_guard save(save_mu_);
  std::string body;
  {
    std::lock_guard lock(mu_);
    body = serialiseLocked();
  }
  base::Status result = base::Error("no location for the profile");
  for (const auto& path : locations_) {
    std::string text = body;
    if (auto labels = labelsIn(path)) text += ",\"profiles\":" + labels->dump();
    text += "}\n";
    if (!base::MakeDirs(base::DirName(path), 0755)) {
      result = base::ErrnoError("create " + base::DirName(path), errno);
      continue;
    }
    result = base::WriteFileAtomic(path, text, 0640);
    if (result) {
      std::lock_guard lock(mu_);
      path_ = path;
      break;
    }
  }
  if (!result && !save_failing_) {
    logger::Warnf("[profile] save failed: {}", result.error().Message());
  }
  save_failing_ = !result;
  return result;
}

void Profile::StartSaving(base::Duration period) {
  Stop();
  saver_ = std::jthread([this, period](std::stop_token token) {
    base::NameThread("kesti-profile");
    saveLoop(token, period);
  });
}

void Profile::Stop() {
  if (!saver_.joinable()) return;
  saver_.request_stop();
  saver_.join();
}

void Profile::saveLoop(std::stop_token token, base::Duration period) {
  auto next = std::chrono::steady_clock::now() + period;
  while (!token.stop_requested()) {
    {
      std::unique_lock lock(mu_);
      save_cv_.wait_until(lock, token, next, [&] { return save_wanted_; });
      if (token.stop_requested()) return;
      save_wanted_ = false;
    }
    if (auto now = std::chrono::steady_clock::now(); now >= next) next = now + period;
    (void)Persist();
  }
}

}  // namespace kesti::profile
