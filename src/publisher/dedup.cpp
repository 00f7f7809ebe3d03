#include "publisher/dedup.h"

#include <openssl/sha.h>

#include <algorithm>

#include "base/hex.h"
#include "base/utf8.h"

namespace kesti::publisher {

namespace {
using namespace std::chrono_literals;
constexpr auto kEvictEvery = 600s;
constexpr size_t kBatch = 256;  // events taken from the queue at one wake-up
constexpr size_t kSkeletonMax = 80;
}  // namespace

DedupConfig DedupConfig::From(const config::DedupConfig& c) {
  return DedupConfig{c.enabled, c.medium_cooldown_dur, c.high_cooldown_dur,
                     c.critical_cooldown_dur};
}

Deduplicator::Deduplicator(DedupConfig cfg, Now now)
    : cfg_(cfg),
      now_(now ? std::move(now) : [] { return std::chrono::steady_clock::now(); }),
      next_evict_(now_() + kEvictEvery) {}

Deduplicator::~Deduplicator() = default;

std::string Deduplicator::summarySkeleton(std::string_view summary) {
  // Only ASCII letters survive. Lower-casing keeps non-ASCII letters non-ASCII except for two:
  // DOTTED CAPITAL I and the KELVIN SIGN, which become i and k.
  std::string out;
  bool pending_space = false;
  size_t i = 0;
  while (i < summary.size()) {
    auto [r, n] = base::DecodeRune(summary.substr(i));
    if (n == 0) n = 1;
    i += n;
    if (r >= 'A' && r <= 'Z') r = r - 'A' + 'a';
    if (r == 0x130) r = 'i';
    if (r == 0x212a) r = 'k';
    bool letter = r >= 'a' && r <= 'z';
    if (!letter) {
      if (r == ' ') pending_space = true;
      continue;
    }
    if (pending_space && !out.empty()) out += ' ';
    pending_space = false;
    out += static_cast<char>(r);
  }
  if (out.size() > kSkeletonMax) out.resize(kSkeletonMax);
  return out;
}

std::string Deduplicator::dedupKey(const ucef::Event& ev, std::string_view subject) {
  std::string text;
  text.append(ucef::ToString(ev.event_type));
  text += '|';
  text.append(ucef::ToString(ev.anomaly_category));
  text += '|';
  text.append(ucef::ToString(ev.severity));
  text += '|';
  text += summarySkeleton(ev.summary);
  // An event with neither a source nor a subject is keyed by its kind alone.
  if (!ev.source.empty() || !subject.empty()) {
    text += '\x1f';
    text += ev.source;
    text += '\x1f';
    text += subject;
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base::HexEncode(std::string_view(reinterpret_cast<char*>(digest), 8));
}

std::vector<std::string> Deduplicator::subjectsOf(const ucef::Event& ev) {
  if (!ev.subjects.empty()) {
    const size_t n = std::min(ev.subjects.size(), kSubjectsMax);
    return {ev.subjects.begin(), ev.subjects.begin() + static_cast<std::ptrdiff_t>(n)};
  }
  // The members that name what a finding is about, as the collectors' details call them.
  static constexpr std::string_view kNaming[] = {
      "path",     "domain",  "remote_ip", "source_ip", "ip",  "mac", "user",
      "username", "account", "exe",       "process",   "pid", "dev"};
  std::string subject;
  for (std::string_view key : kNaming) {
    const ucef::Json* v = ev.details.Find(key);
    if (!v || v->IsNull() || v->Size() > 0) continue;  // a scalar only
    std::string text;
    if (!v->AppendTo(text)) continue;
    subject.append(key).append("=").append(text).append("\x1f");
  }
  return {subject};
}

bool Deduplicator::allow(ucef::Event& ev) {
  if (!cfg_.Enabled || ev.loss_record) return true;
  if (ev.severity == ucef::Severity::kInfo || ev.severity == ucef::Severity::kLow) return true;
  base::Duration cooldown = ev.severity == ucef::Severity::kCritical ? cfg_.CriticalCooldown
                            : ev.severity == ucef::Severity::kHigh   ? cfg_.HighCooldown
                                                                     : cfg_.MediumCooldown;
  std::vector<std::string> keys;
  for (const auto& subject : subjectsOf(ev)) keys.push_back(dedupKey(ev, subject));
  auto now = now_();
  std::lock_guard lock(mu_);
  const bool repeat = std::all_of(keys.begin(), keys.end(), [&](const std::string& key) {
    auto it = cache.find(key);
    return it != cache.end() && now - it->second < cooldown;
  });
  if (repeat) {
    if (!ev.cycle_report) return false;
    const std::string was(ucef::ToString(ev.severity));
    if (ev.details.IsRecord()) {
      ev.details.Add("repeated_alert", was);
    } else {
      if (!ev.details.IsMap()) ev.details = ucef::Json::MakeMap();
      ev.details.Set("repeated_alert", was);
    }
    ev.severity = ucef::Severity::kInfo;
    return true;
  }
  for (auto& key : keys) cache[std::move(key)] = now;
  return true;
}

void Deduplicator::evictExpired() {
  base::Duration longest =
      std::max({cfg_.MediumCooldown, cfg_.HighCooldown, cfg_.CriticalCooldown});
  auto cutoff = now_() - longest;
  std::lock_guard lock(mu_);
  std::erase_if(cache, [&](const auto& kv) { return kv.second < cutoff; });
}

size_t Deduplicator::CacheSize() const {
  std::lock_guard lock(mu_);
  return cache.size();
}

void Deduplicator::FilterBurst(std::vector<ucef::EventPtr>& burst) {
  // Eviction follows the deduplicator's clock, checked at every burst: a steady stream of events
  // never leaves it waiting.
  if (const auto now = now_(); now >= next_evict_) {
    evictExpired();
    next_evict_ = now + kEvictEvery;
  }
  std::erase_if(burst, [&](const ucef::EventPtr& ev) { return !allow(*ev); });
}

}  // namespace kesti::publisher
