#include "response/command_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstring>

#include "base/files.h"
#include "logger/logger.h"

namespace kesti::response {

namespace {

constexpr size_t kMaxLineBytes = 160;  // seconds, a space, 128 digits, a line feed

base::Time systemNow() { return std::chrono::system_clock::now(); }

int64_t unixSeconds(base::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string line(base::Time at, std::string_view sig) {
  return std::to_string(unixSeconds(at)) + " " + std::string(sig) + "\n";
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
  loadLocked();
  rewriteLocked();
}

CommandRecord::~CommandRecord() {
  if (fd_ >= 0) ::close(fd_);
}

void CommandRecord::loadLocked() {
  auto text = base::ReadTrustedFile(path_, max_ * kMaxLineBytes * 4);
  if (!text) {
    if (text.error().Kind() != base::ErrorKind::kNotFound) {
      logger::Printf("[response] ⚠ registre des commandes traitées illisible ({}) — repart vide",
                     text.error().Message());
    }
    return;
  }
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
    order_.emplace_back(base::Time{std::chrono::seconds(secs)}, sig);
    seen_.insert(std::move(sig));
  }
  expireLocked(now_());
}

void CommandRecord::expireLocked(base::Time now) {
  while (!order_.empty() && (order_.size() > max_ || order_.front().first <= now - retention_)) {
    seen_.erase(order_.front().second);
    order_.pop_front();
  }
}

void CommandRecord::rewriteLocked() {
  std::string all;
  for (const auto& [at, sig] : order_) all += line(at, sig);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (auto w = base::WriteFileAtomic(path_, all, 0600); !w) {
    logger::Printf("[response] ⚠ registre des commandes traitées non écrit : {}",
                   w.error().Message());
    return;
  }
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  lines_ = order_.size();
}

bool CommandRecord::FirstUse(std::string_view signature) {
  std::string sig = base::ToLower(base::TrimSpace(signature));
  std::lock_guard lock(mu_);
  const base::Time now = now_();
  expireLocked(now);
  if (seen_.contains(sig)) return false;
  order_.emplace_back(now, sig);
  seen_.insert(sig);
  expireLocked(now);
  if (path_.empty()) return true;
  // The file grows by a line per command and is compacted once it holds many expired ones.
  if (lines_ >= 2 * max_) {
    rewriteLocked();
    return true;
  }
  auto w = fd_ < 0 ? base::Status(base::Error("not open")) : base::WriteAll(fd_, line(now, sig));
  if (w && ::fdatasync(fd_) != 0) w = base::ErrnoError("fdatasync", errno);
  if (!w) {
    if (!write_failed_) {
      logger::Printf(
          "[response] ⚠ registre des commandes traitées non écrit ({}) : un rejeu "
          "après redémarrage ne serait pas reconnu",
          w.error().Message());
    }
    write_failed_ = true;
    return true;
  }
  write_failed_ = false;
  ++lines_;
  return true;
}

size_t CommandRecord::Size() {
  std::lock_guard lock(mu_);
  return order_.size();
}

}  // namespace kesti::response
