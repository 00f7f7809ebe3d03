#include "collectors/files/yarascan.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/files.h"
#include "base/text.h"
#include "collector/hashing.h"
#include "collectors/files/change_analysis.h"
#include "kernel/inotify_watch.h"
#include "logger/logger.h"

namespace kesti::collectors {

namespace {

constexpr int64_t kDefaultMaxFile = 50LL << 20;

bool sameContent(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

bool isScannedExtension(const std::string& path) {
  static const std::set<std::string, std::less<>> exts = {
      ".exe", ".dll", ".sys",   ".scr", ".bat",   ".cmd",   ".ps1",  ".vbs",  ".js",
      ".jse", ".wsf", ".hta",   ".jar", ".class", ".sh",    ".bash", ".py",   ".rb",
      ".pl",  ".so",  ".dylib", ".bin", ".elf",   ".macho", ".docm", ".xlsm", ".pptm",
      ".rtf", ".pdf", ".html",  ".htm", ".lnk",   ""};
  return exts.contains(extensionOf(path));
}

bool isExecutableContent(std::string_view head, mode_t mode) {
  return (mode & 0111) || !ProgramKind(head).empty();
}

ucef::Severity yaraSeverity(const std::vector<YARAMatch>& matches) {
  for (const auto& m : matches) {
    for (const auto& tag : m.Tags) {
      std::string t = base::ToLower(tag);
      for (std::string_view word : {"ransom", "wiper", "rootkit", "lateral"}) {
        if (t.find(word) != std::string::npos) return ucef::Severity::kCritical;
      }
    }
  }
  return ucef::Severity::kHigh;
}

YARAScanCollector::YARAScanCollector(std::vector<std::string> paths, std::string rules_path,
                                     int64_t max_file_mb)
    : paths_(std::move(paths)),
      rulesPath_(std::move(rules_path)),
      maxFileSize_(max_file_mb < 1 ? kDefaultMaxFile : max_file_mb * 1048576) {}

bool YARAScanCollector::loadRules() {
  // The rule files, then what they included last time: a change to either recompiles.
  std::string files = YaraRules::Fingerprint(rulesPath_);
  std::string fp = files.empty() ? "" : files + YaraRules::Stamp(rules_included_);
  if (rules_ && fp == rules_fingerprint_) return true;
  // A rule set that failed is not tried again until a rule file changes.
  if (!rules_ && !rules_fingerprint_.empty() && fp == rules_fingerprint_) return false;
  YaraRules::Included included;
  auto compiled = YaraRules::Compile(rulesPath_, &included);
  rules_included_ = std::move(included.paths);
  rules_fingerprint_ = files.empty() ? "" : files + included.stamp;
  if (!compiled) {
    if (rules_) {
      logger::Warnf("[yarascan] règles invalides ({}) : {} — règles précédentes conservées",
                    rulesPath_, compiled.error().Message());
      return true;
    }
    logger::Warnf("[yarascan] règles invalides ({}) : {} — collecteur inactif", rulesPath_,
                  compiled.error().Message());
    return false;
  }
  logger::Printf("[yarascan] règles {} : {} ({} fichier(s))", rules_ ? "recompilées" : "chargées",
                 rulesPath_, (*compiled)->Files());
  rules_ = std::move(*compiled);
  return true;
}

YARAScanCollector& YARAScanCollector::WithFileEvents(std::shared_ptr<kernel::FileEvents> hub) {
  hub_ = std::move(hub);
  return *this;
}

YARAScanCollector& YARAScanCollector::WithAlertWindows(base::Duration high,
                                                       base::Duration critical) {
  high_window_ = high;
  critical_window_ = critical;
  return *this;
}

void YARAScanCollector::noteChange(const std::string& path, Clock::time_point at) {
  // What a file is, is read once it has settled.
  pending_.Note(path, at);
}

void YARAScanCollector::processPending(collector::EventSink out, const ucef::HostInfo& host,
                                       Clock::time_point now, std::stop_token token) {
  for (const auto& path : pending_.TakeSettled(now)) {
    if (token.stop_requested()) return;
    handle(path, out, host);
  }
}

void YARAScanCollector::handle(const std::string& path, collector::EventSink out,
                               const ucef::HostInfo& host) {
  if (!rules_) return;
  auto file = base::RegularFile::Open(path);
  if (!file || static_cast<int64_t>(file->size()) > maxFileSize_) return;
  if (!isScannedExtension(path)) {
    char head[4];
    const ssize_t n = ::pread(file->fd(), head, sizeof head, 0);
    if (!isExecutableContent(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0),
                             file->Stat().st_mode)) {
      return;
    }
  }
  auto digest = collector::sha256Descriptor(file->fd(), collector::kMaxHashSize);
  if (!digest) return;
  // Bytes scanned before, under this name or another: their verdict stands.
  if (const auto* known = cache_.Find(*digest)) {
    if (!known->empty()) report(path, *digest, file->size(), *known, false, out, host);
    return;
  }
  // Stored before the scan: a content whose scan fails is not tried again that day.
  cache_.Insert(*digest, std::chrono::system_clock::now());
  auto matches = rules_->ScanFd(file->fd(), kScanTimeout);
  // The scan maps the file as it is by then: when it changed since the open, the bytes scanned
  // may not be those hashed. The digest is then not kept as scanned (the change that made it
  // brings the file back), but what matched did stand in the file: a file that never stops
  // changing is still reported, its digest marked as taken before the change.
  struct stat now;
  const bool changed = ::fstat(file->fd(), &now) != 0 || !sameContent(file->Stat(), now);
  if (changed) cache_.Erase(*digest);
  if (changed && (!matches || matches->empty())) return;
  if (!matches) {
    logger::Warnf("[yarascan] erreur scan {} : {}", path, matches.error().Message());
    return;
  }
  if (!changed) cache_.SetVerdict(*digest, *matches);
  report(path, *digest, file->size(), std::move(*matches), changed, out, host);
}

void YARAScanCollector::report(const std::string& path, const std::string& digest, int64_t size,
                               std::vector<YARAMatch> matches, bool changed,
                               collector::EventSink out, const ucef::HostInfo& host) {
  // A file that keeps changing is scanned again and again: each rule is told once per window.
  const auto at = Clock::now();
  std::vector<YARAMatch> fresh;
  for (auto& m : matches) {
    const auto window =
        yaraSeverity({m}) == ucef::Severity::kCritical ? critical_window_ : high_window_;
    auto [it, first] = alerted_.try_emplace({path, m.Rule}, at);
    if (!first && window > base::Duration::zero() && at - it->second < window) continue;
    it->second = at;
    fresh.push_back(std::move(m));
  }
  if (alerted_.size() > kMaxAlerted) {
    const auto longest = std::max(high_window_, critical_window_);
    std::erase_if(alerted_, [&](const auto& e) { return at - e.second >= longest; });
    // Still over: all is forgotten (a rule told again early is better than memory unbounded).
    if (alerted_.size() > kMaxAlerted) alerted_.clear();
  }
  if (fresh.empty()) return;
  auto list = ucef::Json::MakeArray();
  for (const auto& m : fresh) list.Push(m.ToJson());
  const std::string name = base::BaseName(path);
  auto ev =
      ucef::NewEvent(ucef::EventType::kFilesystem, yaraSeverity(fresh),
                     fmt::format("YARA: {} règle(s) matchée(s) sur {}", fresh.size(), name), host);
  ev->anomaly_category = ucef::AnomalyCategory::kBehavioral;
  ev->details = ucef::Json::MakeRecord()
                    .Add("file_path", path)
                    .Add("filename", name)
                    .Add("sha256", digest)
                    .Add("size_bytes", size)
                    .Add("yara_matches", std::move(list));
  if (changed) ev->details.Add("changed_during_scan", true);
  for (const auto& m : fresh) ev->subjects.push_back(path + "\x1f" + m.Rule);
  if (out.TrySend(std::move(ev)) != base::SendStatus::kOk) {
    logger::Warnf("[yarascan] output channel full, dropping event for {}", path);
  }
}

void YARAScanCollector::purge(base::Time now) { cache_.Purge(now - kCacheAge); }

bool ScanCache::Insert(const std::string& digest, base::Time now) {
  if (auto it = index_.find(digest); it != index_.end()) {
    order_.splice(order_.begin(), order_, it->second);
    return false;
  }
  order_.push_front({digest, now, {}});
  index_.emplace(digest, order_.begin());
  if (index_.size() > kMax) {
    index_.erase(order_.back().digest);
    order_.pop_back();
  }
  return true;
}

void ScanCache::SetVerdict(const std::string& digest, std::vector<YARAMatch> matches) {
  if (auto it = index_.find(digest); it != index_.end()) it->second->matches = std::move(matches);
}

const std::vector<YARAMatch>* ScanCache::Find(const std::string& digest) {
  auto it = index_.find(digest);
  if (it == index_.end()) return nullptr;
  order_.splice(order_.begin(), order_, it->second);
  return &it->second->matches;
}

void ScanCache::Erase(const std::string& digest) {
  if (auto it = index_.find(digest); it != index_.end()) {
    order_.erase(it->second);
    index_.erase(it);
  }
}

void ScanCache::Purge(base::Time older_than) {
  for (auto it = order_.begin(); it != order_.end();) {
    if (it->at < older_than) {
      index_.erase(it->digest);
      it = order_.erase(it);
    } else {
      ++it;
    }
  }
}

void YARAScanCollector::Collect(std::stop_token token, ucef::HostInfo host,
                                collector::EventSink out) {
  std::error_code ec;
  if (!std::filesystem::exists(rulesPath_, ec)) {
    logger::Printf("[yarascan] règles introuvables ({}) — collecteur inactif", rulesPath_);
    return;
  }
  if (!loadRules()) return;
  auto hub = kernel::FileEvents::SharedOrOwn(hub_);
  if (!hub) {
    logger::Warnf("[yarascan] init notifier : {}", hub.error().Message());
    return;
  }
  kernel::FileWrites writes(**hub);
  for (const auto& p : paths_) {
    if (auto st = writes.Watch(p); !st) {
      logger::Warnf("[yarascan] watch {} : {}", p, st.error().Message());
    } else {
      logger::Printf("[yarascan] surveillance : {}", p);
    }
  }
  auto now = Clock::now();
  auto next_check = now + kRulesCheckEvery;
  auto next_purge = now + kPurgeEvery;
  std::vector<std::string> written;
  uint64_t lost = 0;
  for (;;) {
    auto until = std::min({next_check, next_purge, pending_.NextDue()});
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(
        std::max(until - now, Clock::duration::zero()));
    written.clear();
    if (!writes.Wait(token, wait, written, lost)) break;
    now = Clock::now();
    for (const auto& path : written) noteChange(path, now);
    if (lost > 0) {
      logger::Warnf("[yarascan] notifier err : inotify queue overflow, changes lost");
      lost = 0;
    }
    processPending(out, host, now, token);
    now = Clock::now();
    if (now >= next_check) {
      loadRules();
      next_check = now + kRulesCheckEvery;
    }
    if (now >= next_purge) {
      purge(std::chrono::system_clock::now());
      next_purge = now + kPurgeEvery;
    }
  }
}

}  // namespace kesti::collectors
