#include "collectors/files/fim.h"

#include <fmt/format.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json_read.h"
#include "base/text.h"
#include "collector/hashing.h"
#include "logger/logger.h"
#include "security/signing.h"

namespace kesti::collectors {

namespace {

const base::StateFile kBaseline("fim-baseline.json", "the digests of the watched files");
const base::StateFile kBaselineSeal("fim-baseline.json.sig", "the baseline's seal");

std::string sealPath(const std::string& baseline) { return baseline + ".sig"; }

ucef::Json entryJson(const std::string& path, const std::string& stored, const std::string& current,
                     bool modified, bool missing) {
  auto j = ucef::Json::MakeRecord()
               .Add("path", path)
               .Add("stored_hash", stored)
               .Add("current_hash", current)
               .Add("modified", modified);
  if (missing) j.Add("missing", true);
  return j;
}

}  // namespace

const std::vector<std::string>& fimWatchedFiles() {
  static const std::vector<std::string> files = {"/bin/bash",        "/bin/sh",
                                                 "/bin/dash",        "/bin/zsh",
                                                 "/usr/bin/sudo",    "/usr/bin/su",
                                                 "/usr/bin/login",   "/usr/bin/passwd",
                                                 "/usr/bin/ssh",     "/usr/bin/scp",
                                                 "/usr/bin/curl",    "/usr/bin/wget",
                                                 "/usr/bin/python3", "/usr/bin/python",
                                                 "/usr/bin/perl",    "/usr/bin/ruby",
                                                 "/usr/bin/crontab", "/usr/sbin/cron",
                                                 "/etc/passwd",      "/etc/shadow",
                                                 "/etc/sudoers",     "/etc/ssh/sshd_config",
                                                 "/etc/crontab",     "/etc/hosts"};
  return files;
}

FIMCollector::FIMCollector(base::Duration interval, std::string baseline_file, std::string seal_key,
                           std::vector<std::string> watched)
    : TickCollector(interval),
      baselineFile_(baseline_file.empty() ? kDefaultBaseline : std::move(baseline_file)),
      key_(std::move(seal_key)),
      watched_(std::move(watched)) {
  initBaseline();
}

void FIMCollector::initBaseline() {
  std::lock_guard lock(mu_);
  bool rebuilt = false;
  if (key_.empty()) {
    logger::Warnf("[fim] no signing key: the baseline cannot be sealed and is rebuilt at start");
    rebuilt = true;
  } else if (auto text = base::ReadTrustedFile(baselineFile_, kMaxBaseline); !text) {
    if (text.error().Kind() != base::ErrorKind::kNotFound) {
      // Too large (padded), a link, or open to others: not the baseline this agent wrote.
      altered_ = "baseline refused: " + text.error().Message();
    } else if (::access(sealPath(baselineFile_).c_str(), F_OK) == 0) {
      // A seal without its baseline: the baseline was removed to have every file accepted anew.
      altered_ = "the baseline file was removed, its seal is still there";
    }
  } else {
    auto seal = base::ReadTrustedFile(sealPath(baselineFile_), 256);
    if (!seal) {
      altered_ = "seal unreadable: " + seal.error().Message();
    } else if (!security::VerifyEvent(*text, key_, base::TrimSpace(*seal))) {
      altered_ = "the seal does not match the baseline's bytes";
    } else {
      // Sealed, but not what this agent writes (an object of digests by path).
      auto doc = base::ParseJson(*text, {.max_bytes = kMaxBaseline, .max_depth = 2});
      bool strings = doc && doc->is_object();
      std::map<std::string, std::string> loaded;
      for (auto it = strings ? doc->begin() : nlohmann::json::iterator();
           strings && it != doc->end(); ++it) {
        strings = it->is_string();
        if (strings) loaded[it.key()] = it->get<std::string>();
      }
      if (strings) {
        baseline_ = std::move(loaded);
      } else {
        altered_ = "the sealed baseline is not an object of digests";
      }
      rebuilt = baseline_.empty();
    }
  }
  if (altered_) {
    logger::Printf("[fim] baseline altered ({}): {}; rebuilt from the current files", baselineFile_,
                   *altered_);
    rebuilt = true;
  }
  bool added = false;
  for (const auto& path : watched_) {
    if (baseline_.contains(path)) continue;
    if (auto digest = collector::sha256FileLimited(path)) {
      baseline_[path] = std::move(*digest);
      added = true;
    }
  }
  if (added || rebuilt) saveBaselineLocked();
}

void FIMCollector::saveBaselineLocked() {
  nlohmann::json doc = baseline_;
  const std::string bytes = doc.dump();
  base::Status st;
  if (bytes.size() > kMaxBaseline) {
    // What is written must read back: never a baseline the next start would refuse.
    st = base::Error(fmt::format("{} bytes, over the limit of {}", bytes.size(), kMaxBaseline));
  } else if (!base::MakeDirs(base::DirName(baselineFile_), 0750)) {
    st = base::Error("cannot create " + base::DirName(baselineFile_));
  } else {
    st = base::WriteFileAtomic(baselineFile_, bytes, 0640);
    if (st) {
      if (key_.empty()) {
        ::unlink(sealPath(baselineFile_).c_str());
      } else {
        st = base::WriteFileAtomic(sealPath(baselineFile_), security::SignEvent(bytes, key_), 0640);
      }
    }
  }
  // The baseline in memory stays the reference; a failure is told once until a save succeeds.
  if (!st && !save_failing_) logger::Warnf("[fim] baseline not saved: {}", st.error().Message());
  save_failing_ = !st;
}

collector::result FIMCollector::collect(const ucef::HostInfo& host) {
  std::lock_guard lock(mu_);
  int64_t checked = 0;
  auto modified = ucef::Json::MakeArray();
  auto missing = ucef::Json::MakeArray();
  size_t n_modified = 0, n_missing = 0;
  std::vector<std::string> subjects;
  bool changed = false;
  for (const auto& path : watched_) {
    auto digest = collector::sha256FileLimited(path);
    auto known = baseline_.find(path);
    if (!digest) {
      if (known != baseline_.end()) {
        missing.Push(entryJson(path, known->second, "", false, true));
        subjects.push_back("missing\x1f" + path);
        ++n_missing;
      }
      continue;
    }
    ++checked;
    if (known == baseline_.end()) {
      baseline_[path] = *digest;
      changed = true;
    } else if (known->second != *digest) {
      modified.Push(entryJson(path, known->second, *digest, true, false));
      subjects.push_back("modified\x1f" + path + "\x1f" + *digest);
      ++n_modified;
      known->second = *digest;
      changed = true;
    }
  }
  if (changed) saveBaselineLocked();
  if (n_modified == 0 && n_missing == 0) return {};
  auto ev = ucef::NewEvent(
      ucef::EventType::kSecurity, ucef::Severity::kCritical,
      fmt::format("FIM CRITICAL: {} file(s) modified, {} file(s) missing", n_modified, n_missing),
      host);
  ev->anomaly_category = ucef::AnomalyCategory::kBehavioral;
  auto details = ucef::Json::MakeRecord();
  details.Add("checked", checked);
  if (n_modified > 0) details.Add("modified", std::move(modified));
  if (n_missing > 0) details.Add("missing", std::move(missing));
  ev->details = std::move(details);
  ev->subjects = std::move(subjects);
  return {ev, std::nullopt};
}

ucef::EventPtr FIMCollector::alteredEvent(const ucef::HostInfo& host) const {
  if (!altered_) return nullptr;
  auto ev = ucef::NewEvent(ucef::EventType::kSecurity, ucef::Severity::kCritical,
                           "FIM CRITICAL: baseline altered", host);
  ev->anomaly_category = ucef::AnomalyCategory::kBehavioral;
  ev->details = ucef::Json::MakeRecord()
                    .Add("baseline_file", baselineFile_)
                    .Add("reason", *altered_)
                    .Add("rebuilt", true);
  return ev;
}

void FIMCollector::Begin(const ucef::HostInfo& host, collector::EventSink& out) {
  if (auto ev = alteredEvent(host); ev && out.TrySend(ev) != base::SendStatus::kOk) {
    logger::Warnf("[fim] output channel full, dropping event");
  }
}

std::string FIMCollector::BaselineFile(const base::StateLocations& state) {
  std::string path = base::FirstWritableStateFile(state, kBaseline.Name());
  if (!path.empty()) return path;
  auto places = kBaseline.Paths(state);
  return places.empty() ? "" : places.front();
}

size_t FIMCollector::WatchedCount() {
  std::lock_guard lock(mu_);
  return baseline_.size();
}

std::vector<std::string> FIMCollector::WatchedPaths() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [path, digest] : baseline_) out.push_back(path);
  return out;
}

}  // namespace kesti::collectors
