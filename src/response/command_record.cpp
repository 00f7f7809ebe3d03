#include "response/command_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstring>

#include "base/files.h"
#include "base/text.h"
#include "logger/logger.h"

namespace kesti::response {

namespace {

constexpr size_t kMaxLineBytes = 160;  // seconds, a space, 128 digits, a line feed

base::Time systemNow() { return std::chrono::system_clock::now(); }

int64_t unixSeconds(base::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string line(base::Time issued, std::string_view sig) {
  return std::to_string(unixSeconds(issued)) + " " + std::string(sig) + "\n";
}

}  // namespace

CommandRecord::CommandRecord(std::string path, base::Duration retention, size_t max_entries,
                             Clock now)
    : path_(std::move(path)),
      retention_(retention),
      max_(std::max<size_t>(1, max_entries)),
      now_(now ? std::move(now) : Clock(systemNow)) {
  std::lock_guard lock(mu_);
  if (path_.empty()) return;
  if (loadLocked()) rewriteLocked();
}

CommandRecord::~CommandRecord() {
  if (fd_ >= 0) ::close(fd_);
}

bool CommandRecord::loadLocked() {
  by_issue_.clear();
  seen_.clear();
  newest_ = {};
  auto text = base::ReadTrustedFile(path_, max_ * kMaxLineBytes * 4);
  if (!text && text.error().Kind() != base::ErrorKind::kNotFound) {
    // What another user could have written cannot say which commands ran, and rewriting it would
    // bless it: nothing runs until it is mended.
    const std::string why = text.error().Message();
    if (refused_ != why) {
      logger::Error(
          "[response] registre des commandes traitées refusé — toute commande sera refusée "
          "tant qu'il n'est pas corrigé",
          {{"path", path_}, {"err", why}});
    }
    refused_ = why;
    return false;
  }
  if (!refused_.empty()) {
    logger::Printf("[response] registre des commandes traitées de nouveau fiable ({}) — reprise",
                   path_);
    refused_.clear();
  }
  if (!text) return true;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    // A last line without its line feed was cut by a crash while written: left out.
    if (nl == std::string_view::npos) break;
    std::string_view l = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    size_t sp = l.find(' ');
    if (sp == std::string_view::npos) continue;
    int64_t secs = 0;
    auto [p, ec] = std::from_chars(l.data(), l.data() + sp, secs);
    std::string sig(l.substr(sp + 1));
    if (ec != std::errc() || p != l.data() + sp || sig.empty() || seen_.contains(sig)) continue;
    insertLocked(base::Time{std::chrono::seconds(secs)}, std::move(sig));
  }
  expireLocked();
  return true;
}

void CommandRecord::insertLocked(base::Time issued, std::string sig) {
  newest_ = std::max(newest_, issued);
  seen_.insert(sig);
  by_issue_.emplace(issued, std::move(sig));
}

void CommandRecord::expireLocked() {
  auto drop = [this](std::multimap<base::Time, std::string>::iterator it) {
    seen_.erase(it->second);
    return by_issue_.erase(it);
  };
  while (by_issue_.size() > max_) drop(by_issue_.begin());
  if (retention_ <= base::Duration::zero()) return;
  // An entry goes once its command fails the age check whatever the clock says: past its
  // issued_at plus the retention both by this clock and by the newest command seen, so that a
  // clock that jumps ahead cannot empty the record.
  const base::Time horizon = std::min(now_(), newest_) - retention_;
  while (!by_issue_.empty() && by_issue_.begin()->first < horizon) drop(by_issue_.begin());
}

bool CommandRecord::stillTrustedLocked() {
  // The file this record appends to is still the one at its path, and nobody else may write it.
  struct stat open_st, path_st;
  return ::fstat(fd_, &open_st) == 0 && ::lstat(path_.c_str(), &path_st) == 0 &&
         open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino &&
         (open_st.st_mode & 022) == 0 && (open_st.st_uid == 0 || open_st.st_uid == ::geteuid());
}

void CommandRecord::rewriteLocked() {
  std::string all;
  for (const auto& [issued, sig] : by_issue_) all += line(issued, sig);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (auto w = base::WriteFileAtomic(path_, all, 0600); !w) {
    logger::Warnf("[response] ⚠ registre des commandes traitées non écrit : {}",
                  w.error().Message());
    return;
  }
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  lines_ = by_issue_.size();
}

CommandRecord::Verdict CommandRecord::FirstUse(std::string_view signature, base::Time issued_at,
                                               std::string* why) {
  std::string sig = base::ToLower(base::TrimSpace(signature));
  std::lock_guard lock(mu_);
  if (refused_.empty() && fd_ >= 0 && !stillTrustedLocked() && loadLocked()) rewriteLocked();
  if (!refused_.empty()) {
    if (!loadLocked()) {
      if (why) *why = refused_;
      return Verdict::kUnavailable;
    }
    rewriteLocked();
  }
  expireLocked();
  if (seen_.contains(sig)) return Verdict::kReplay;
  insertLocked(issued_at, sig);
  expireLocked();
  if (path_.empty()) return Verdict::kFirst;
  // The file grows by a line per command and is compacted once it holds many expired ones.
  if (lines_ >= 2 * max_) {
    rewriteLocked();
    return Verdict::kFirst;
  }
  auto w =
      fd_ < 0 ? base::Status(base::Error("not open")) : base::WriteAll(fd_, line(issued_at, sig));
  if (w && ::fdatasync(fd_) != 0) w = base::ErrnoError("fdatasync", errno);
  if (!w) {
    if (!write_failed_) {
      logger::Printf(
          "[response] ⚠ registre des commandes traitées non écrit ({}) : un rejeu "
          "après redémarrage ne serait pas reconnu",
          w.error().Message());
    }
    write_failed_ = true;
    return Verdict::kFirst;
  }
  write_failed_ = false;
  ++lines_;
  return Verdict::kFirst;
}

size_t CommandRecord::Size() {
  std::lock_guard lock(mu_);
  return by_issue_.size();
}

}  // namespace kesti::response
