#include "publisher/buffer.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/files.h"
#include "base/hex.h"
#include "base/loss.h"
#include "logger/logger.h"
#include "ucef/event.h"

namespace kesti::publisher {

namespace {

constexpr const char* kFile = "events.jsonl";
constexpr const char* kTmp = "events.jsonl.tmp";
constexpr const char* kPos = "events.jsonl.pos";
constexpr const char* kPosTmp = "events.jsonl.pos.tmp";
// A pass that ends with at least this much delivered ahead of undelivered lines rewrites the file.
constexpr int64_t kCompactAt = 1 << 20;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

std::string sha256With(std::string_view data, std::string_view label) {
  std::string in(data);
  in.append(label);
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> unbase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(3 * text.size() / 4, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// A buffered line is kept only when it is a JSON object (an event).
bool isEvent(std::string_view text) {
  size_t first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && text[first] == '{' && nlohmann::json::accept(text);
}

// Sequential lines of a file from an offset, with the offset where each one starts and ends.
class LineReader {
 public:
  LineReader(int fd, int64_t from) : fd_(fd), off_(from), file_off_(from) {}
  // False at the end of the file or on a read error (error() tells).
  bool Next(std::string& line, int64_t& start) {
    line.clear();
    start = off_;
    for (;;) {
      size_t nl = buf_.find('\n', at_);
      if (nl != std::string::npos) {
        line.append(buf_, at_, nl - at_);
        off_ += static_cast<int64_t>(nl - at_ + 1);
        at_ = nl + 1;
        return true;
      }
      line.append(buf_, at_, std::string::npos);
      off_ += static_cast<int64_t>(buf_.size() - at_);
      buf_.clear();
      at_ = 0;
      buf_.resize(65536);
      ssize_t n = ::pread(fd_, buf_.data(), buf_.size(), file_off_);
      if (n < 0 && errno == EINTR) n = 0;
      if (n < 0) err_ = errno;
      buf_.resize(n > 0 ? static_cast<size_t>(n) : 0);
      if (n <= 0) return !line.empty() && err_ == 0;  // a last line without its line feed
      file_off_ += n;
    }
  }
  int64_t Offset() const { return off_; }
  int error() const { return err_; }

 private:
  int fd_;
  int64_t off_;       // where the next line starts
  int64_t file_off_;  // where the next read starts
  std::string buf_;
  size_t at_ = 0;
  int err_ = 0;
};

}  // namespace

std::string WithEncryptionFromHMACKey(std::string_view signing_key) {
  return signing_key.empty() ? "" : sha256With(signing_key, kSigningKeyLabel);
}

std::string WithEncryption(std::string_view identity) {
  return identity.empty() ? "" : sha256With(identity, kIdentityKeyLabel);
}

base::Result<std::string> encryptLine(std::string_view plain, std::string_view key) {
  unsigned char nonce[kNonceSize];
  if (RAND_bytes(nonce, sizeof nonce) != 1) {
    return base::Error::Wrap("generate nonce", base::Error("the random source failed"));
  }
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  if (!ctx || key.size() != 32 ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), nonce) != 1) {
    return base::Error::Wrap("create cipher", base::Error("AES-256-GCM unavailable or bad key"));
  }
  std::string sealed(plain.size() + kTagSize, '\0');
  int len = 0, fin = 0;
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  if (EVP_EncryptUpdate(ctx.get(), out, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out + len + fin) != 1) {
    return base::Error::Wrap("create GCM", base::Error("sealing failed"));
  }
  return base::HexEncode(std::string_view(reinterpret_cast<char*>(nonce), sizeof nonce)) + ":" +
         base64(sealed);
}

base::Result<std::string> decryptLine(std::string_view line, std::string_view key) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return base::Error("invalid encrypted line format");
  auto nonce = base::HexDecode(line.substr(0, colon));
  if (!nonce || nonce->size() != kNonceSize) {
    return base::Error::Wrap("decode nonce", base::Error("bad nonce"));
  }
  auto sealed = unbase64(line.substr(colon + 1));
  if (!sealed || sealed->size() < kTagSize) {
    return base::Error::Wrap("decode ciphertext", base::Error("bad base64"));
  }
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  if (!ctx || key.size() != 32 ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce->data())) != 1) {
    return base::Error::Wrap("create cipher", base::Error("AES-256-GCM unavailable or bad key"));
  }
  size_t body = sealed->size() - kTagSize;
  std::string plain(body, '\0');
  int len = 0, fin = 0;
  auto* in = reinterpret_cast<const unsigned char*>(sealed->data());
  if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, in,
                        static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                          const_cast<unsigned char*>(in + body)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) !=
          1) {
    return base::Error::Wrap("decrypt", base::Error("message authentication failed"));
  }
  return plain;
}

struct LocalBuffer::Slice {
  std::vector<std::string> events;  // decoded, in file order
  std::vector<int64_t> starts;      // where each one's line starts
  int64_t end = 0;                  // where the line after the slice starts
  size_t damaged = 0;
};

LocalBuffer::LocalBuffer(int dir_fd, std::string dir, int64_t max_size, std::string k,
                         std::string fallback)
    : dir_fd_(dir_fd),
      dir_(std::move(dir)),
      maxSize(max_size),
      segmentSize(std::max(max_size / kSegmentsPerLimit, kMinSegment)),
      key(std::move(k)),
      fallbackKey(std::move(fallback)) {}

LocalBuffer::~LocalBuffer() {
  if (fd_ >= 0) ::close(fd_);
  ::close(dir_fd_);
}

base::Result<std::unique_ptr<LocalBuffer>> LocalBuffer::NewLocalBufferWithFallback(
    const std::string& dir, int64_t max_size_mb, std::string key, std::string fallback_key) {
  auto fail = [](const std::string& why) {
    return base::Error::Wrap("create buffer dir", base::Error(why));
  };
  std::string parent = dir.find('/') == std::string::npos ? "." : dir.substr(0, dir.rfind('/'));
  if (!parent.empty() && !base::MakeDirs(parent, 0750)) {
    return base::Error::Wrap("create buffer dir", base::ErrnoError("mkdir " + parent, errno));
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Error::Wrap("create buffer dir", base::ErrnoError("mkdir " + dir, errno));
  }
  // The directory may sit in a shared place such as /tmp: it must be ours and closed to others,
  // and a symbolic link in its place is refused.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0)
    return base::Error::Wrap("create buffer dir", base::ErrnoError("open " + dir, errno));
  struct stat st;
  if (::fstat(dfd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    ::close(dfd);
    return fail(dir + " is not owned by this user or is writable by group or others");
  }
  std::unique_ptr<LocalBuffer> b(new LocalBuffer(dfd, dir,
                                                 std::max<int64_t>(0, max_size_mb) * 1048576,
                                                 std::move(key), std::move(fallback_key)));
  std::lock_guard lock(b->mu);
  if (auto s = b->openAppendLocked(); !s) return base::Error::Wrap("open buffer file", s.error());
  if (auto s = b->scanLocked(); !s) return base::Error::Wrap("open buffer file", s.error());
  b->loadPositionLocked();
  return b;
}

void LocalBuffer::SetClearLineCheck(ClearLineCheck check) {
  std::lock_guard lock(mu);
  check_ = std::move(check);
}

std::string LocalBuffer::Path() const { return base::JoinPath(dir_, kFile); }

std::string LocalBuffer::nameOf(const Segment& s) const {
  return s.n == 0 ? std::string(kFile) : std::string(kFile) + "." + std::to_string(s.n);
}

int64_t LocalBuffer::PendingBytes() const {
  std::lock_guard lock(mu);
  return PendingBytesLocked();
}

int64_t LocalBuffer::PendingBytesLocked() const {
  int64_t total = current_.size;
  for (const auto& s : sealed_) total += s.size;
  return std::max<int64_t>(0, total - pos_);
}

LocalBuffer::DropCounts LocalBuffer::Dropped() const {
  std::lock_guard lock(mu);
  return dropped_;
}

LocalBuffer::Segment& LocalBuffer::oldestLocked() {
  return sealed_.empty() ? current_ : sealed_.front();
}

// The closed segments an earlier run left, oldest first.
base::Status LocalBuffer::scanLocked() {
  DIR* d = ::fdopendir(::dup(dir_fd_));
  if (!d) return base::ErrnoError("list " + dir_, errno);
  const std::string prefix = std::string(kFile) + ".";
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(prefix)) continue;
    uint64_t n = 0;
    const std::string_view digits = name.substr(prefix.size());
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size() || n == 0) continue;
    struct stat st;
    if (::fstatat(dir_fd_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    sealed_.push_back({n, static_cast<uint64_t>(st.st_ino), st.st_size});
  }
  ::closedir(d);
  std::sort(sealed_.begin(), sealed_.end(),
            [](const Segment& a, const Segment& b) { return a.n < b.n; });
  return {};
}

base::Status LocalBuffer::openAppendLocked() {
  if (fd_ >= 0) ::close(fd_);
  current_ = Segment{};
  fd_ = ::openat(dir_fd_, kFile, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd_ < 0) return base::ErrnoError("open " + Path(), errno);
  // A line torn by a crash is ended, so that the next event does not run into it.
  struct stat st;
  char last = '\n';
  if (::fstat(fd_, &st) == 0) {
    if (st.st_size > 0 && ::pread(fd_, &last, 1, st.st_size - 1) == 1 && last != '\n' &&
        base::WriteAll(fd_, "\n")) {
      ++st.st_size;
    }
    current_.ino = st.st_ino;
    current_.size = st.st_size;
  }
  return {};
}

base::Status LocalBuffer::sealCurrentLocked() {
  const uint64_t n = sealed_.empty() ? 1 : sealed_.back().n + 1;
  Segment closed = current_;
  closed.n = n;
  if (::renameat(dir_fd_, kFile, dir_fd_, nameOf(closed).c_str()) != 0) {
    return base::ErrnoError("rename " + Path(), errno);
  }
  sealed_.push_back(closed);
  return openAppendLocked();
}

bool LocalBuffer::dropOldestLocked() {
  size_t at = 0;  // in sealed_, then the current file
  const size_t count = sealed_.size() + 1;
  auto segment = [&](size_t i) -> Segment& { return i < sealed_.size() ? sealed_[i] : current_; };
  if (segment(0).ino == delivering_ino_) at = 1;
  if (at >= count || (at == sealed_.size() && fd_ < 0)) return false;
  Segment& victim = segment(at);
  const bool is_current = at == sealed_.size();
  const bool is_oldest = at == 0;
  // Counted before it goes: how many events, which numbers, whether alerts were among them.
  int64_t events = 0, alerts = 0, own = 0;
  int in = is_current
               ? ::dup(fd_)
               : ::openat(dir_fd_, nameOf(victim).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in >= 0) {
    LineReader reader(in, is_oldest ? pos_ : 0);
    std::string line;
    int64_t start = 0;
    while (reader.Next(line, start)) {
      std::string_view text = line;
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      if (text.empty()) continue;
      auto ev = decodeLocked(text);
      if (!ev) continue;
      const ucef::WireFacts f = ucef::ReadWireFacts(*ev);
      ++events;
      if (f.alert) ++alerts;
      if (first_own_number_ != 0 && f.sequence_number >= first_own_number_) ++own;
      base::Losses().AddNumbered("buffer_full", "buffer", f.sequence_number, f.alert);
    }
    ::close(in);
  }
  if (is_current) {
    ::close(fd_);
    fd_ = -1;
    (void)::unlinkat(dir_fd_, kFile, 0);
    current_ = Segment{};
  } else {
    (void)::unlinkat(dir_fd_, nameOf(victim).c_str(), 0);
    sealed_.erase(sealed_.begin() + static_cast<ptrdiff_t>(at));
  }
  if (is_oldest) {
    pos_ = 0;
    (void)::unlinkat(dir_fd_, kPos, 0);
  }
  dropped_.events += events;
  dropped_.this_run += own;
  logger::Warn(
      fmt::format("[buffer] max size reached ({} MB), dropping oldest entries", maxSize / 1048576),
      {{"dropped", static_cast<long>(events)},
       {"alerts", static_cast<long>(alerts)},
       {"dropped_since_start", static_cast<long>(dropped_.events)}});
  return true;
}

std::string LocalBuffer::sealLocked(std::string_view json, base::Status* err) const {
  if (key.empty()) return std::string(json) + "\n";
  auto sealed = encryptLine(json, key);
  if (!sealed) {
    *err = base::Error::Wrap("encrypt event", sealed.error());
    return "";
  }
  return *sealed + "\n";
}

base::Status LocalBuffer::Write(std::string_view event_json) {
  std::lock_guard lock(mu);
  if (first_own_number_ == 0) first_own_number_ = ucef::ReadWireFacts(event_json).sequence_number;
  struct stat st;
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0) {
    current_.size = st.st_size;
    if (st.st_nlink == 0) {
      // The file was removed from under us: a new one keeps what follows.
      if (sealed_.empty()) pos_ = 0;
      if (auto s = openAppendLocked(); !s) return s;
    }
  }
  while (PendingBytesLocked() >= maxSize && dropOldestLocked()) {
  }
  if (fd_ < 0) {
    if (auto s = openAppendLocked(); !s) return s;
  }
  if (current_.size >= segmentSize) {
    if (auto s = sealCurrentLocked(); !s) return s;
  }
  base::Status err;
  std::string line = sealLocked(event_json, &err);
  if (!err) return err;
  // A write cut short (a full disk) is cut back to the last whole line: a torn line would be
  // counted as kept and then lost at the replay, and the next event would run into it.
  const off_t end = ::lseek(fd_, 0, SEEK_END);
  base::Status s = base::WriteAll(fd_, line);
  if (!s && end >= 0 && ::ftruncate(fd_, end) != 0) {
    return base::Error::Wrap(
        "write " + Path(),
        base::Error(s.error().Message() + "; cut back failed: " + std::strerror(errno)));
  }
  if (s) current_.size = end >= 0 ? end + static_cast<int64_t>(line.size()) : current_.size;
  return s;
}
std::optional<std::string> LocalBuffer::decodeLocked(std::string_view line) const {
  if (!key.empty()) {
    if (auto p = decryptLine(line, key))
      return isEvent(*p) ? std::optional(std::move(*p)) : std::nullopt;
    if (!fallbackKey.empty()) {
      if (auto f = decryptLine(line, fallbackKey)) {
        return isEvent(*f) ? std::optional(std::move(*f)) : std::nullopt;
      }
    }
    // In clear while a key is set: replayed only when this agent signed it, since anyone who
    // could write into the file could otherwise send events in the agent's name.
    if (check_ && isEvent(line) && check_(line)) return std::string(line);
    return std::nullopt;
  }
  if (isEvent(line)) return std::string(line);
  return std::nullopt;
}

void LocalBuffer::loadPositionLocked() {
  pos_ = 0;
  int fd = ::openat(dir_fd_, kPos, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  char buf[64] = {};
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  unsigned long long ino = 0;
  long long off = 0;
  // The position names the file it belongs to, which is always the oldest.
  const Segment& oldest = oldestLocked();
  if (n > 0 && std::sscanf(buf, "%llu %lld", &ino, &off) == 2 && oldest.ino == ino && off >= 0 &&
      off <= oldest.size) {
    pos_ = off;
  }
}

base::Status LocalBuffer::savePositionLocked() {
  if (pos_ == 0) {
    if (::unlinkat(dir_fd_, kPos, 0) != 0 && errno != ENOENT) {
      return base::ErrnoError("remove " + base::JoinPath(dir_, kPos), errno);
    }
    return {};
  }
  // The position names the file it belongs to, so that it never applies to another one.
  std::string text = std::to_string(oldestLocked().ino) + " " + std::to_string(pos_) + "\n";
  int out = ::openat(dir_fd_, kPosTmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (out < 0) return base::ErrnoError("create " + base::JoinPath(dir_, kPosTmp), errno);
  base::Status s = base::WriteAll(out, text);
  if (s && ::fsync(out) != 0) s = base::ErrnoError("fsync", errno);
  if (::close(out) != 0 && s) s = base::ErrnoError("close", errno);
  if (s && ::renameat(dir_fd_, kPosTmp, dir_fd_, kPos) != 0) s = base::ErrnoError("rename", errno);
  if (!s) ::unlinkat(dir_fd_, kPosTmp, 0);
  return s;
}

base::Status LocalBuffer::readSliceLocked(int fd, int64_t from, size_t max, int64_t limit,
                                          Slice& slice) {
  slice = Slice{};
  slice.end = from;
  LineReader reader(fd, from);
  std::string line;
  int64_t start = 0;
  while (slice.events.size() < max && reader.Offset() < limit && reader.Next(line, start)) {
    slice.end = reader.Offset();
    std::string_view text = line;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (text.empty()) continue;
    if (auto ev = decodeLocked(text)) {
      slice.events.push_back(std::move(*ev));
      slice.starts.push_back(start);
    } else {
      ++slice.damaged;
    }
  }
  if (int err = reader.error(); err != 0) return base::ErrnoError("read " + dir_, err);
  return {};
}

base::Status LocalBuffer::compactLocked() {
  // Only the undelivered tail of the file being written is kept; until the rename the old file
  // stays whole.
  int out = ::openat(dir_fd_, kTmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (out < 0) return base::ErrnoError("create " + base::JoinPath(dir_, kTmp), errno);
  base::Status s;
  std::string buf(65536, '\0');
  for (int64_t off = pos_; s && off < current_.size;) {
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      s = base::ErrnoError("read", n < 0 ? errno : EIO);
      break;
    }
    s = base::WriteAll(out, std::string_view(buf.data(), static_cast<size_t>(n)));
    off += n;
  }
  if (s && ::fsync(out) != 0) s = base::ErrnoError("fsync", errno);
  if (::close(out) != 0 && s) s = base::ErrnoError("close", errno);
  if (s && ::renameat(dir_fd_, kTmp, dir_fd_, kFile) != 0) s = base::ErrnoError("rename", errno);
  if (!s) {
    ::unlinkat(dir_fd_, kTmp, 0);
    return base::Error::Wrap("rewrite buffer", s.error());
  }
  pos_ = 0;
  (void)::unlinkat(dir_fd_, kPos, 0);
  return openAppendLocked();
}

void LocalBuffer::finishPassLocked() {
  if (!sealed_.empty() || fd_ < 0) return;
  if (pos_ >= current_.size && pos_ > 0) {
    // Everything was delivered. The position goes first: a crash in between re-sends, never
    // skips.
    if (::unlinkat(dir_fd_, kPos, 0) == 0 || errno == ENOENT) {
      if (::ftruncate(fd_, 0) == 0) {
        pos_ = 0;
        current_.size = 0;
      }
    }
  } else if (pos_ >= kCompactAt && pos_ * 2 >= current_.size) {
    if (auto s = compactLocked(); !s) {
      logger::Warnf("[buffer] drain error: {}", s.error().Message());
    }
  }
}

base::Status LocalBuffer::DrainEach(const DeliverEach& deliver, size_t slice_events) {
  if (slice_events == 0) slice_events = 1;
  std::unique_lock lock(mu);
  struct stat now;
  if (fd_ >= 0 && ::fstat(fd_, &now) == 0) current_.size = now.st_size;
  // Only what is there now: events written during the pass wait for the next one. The file
  // being written is known by its inode, which it keeps when it is closed off as a segment.
  const uint64_t stop_ino = current_.ino;
  const int64_t stop_at = current_.size;
  size_t damaged = 0;
  base::Status status;
  Slice slice;
  for (bool more = true; more && status;) {
    Segment& oldest = oldestLocked();
    const uint64_t ino = oldest.ino;
    const bool sealed = !sealed_.empty();
    if (!sealed && (fd_ < 0 || ino != stop_ino)) break;  // nothing, or only what came since
    const int64_t limit = ino == stop_ino ? std::min(stop_at, oldest.size) : oldest.size;
    int in = ::openat(dir_fd_, nameOf(oldest).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (in >= 0 && (::fstat(in, &st) != 0 || st.st_ino != ino)) {
      ::close(in);
      in = -1;
      errno = ENOENT;
    }
    if (in < 0) {
      if (errno != ENOENT) {
        status = base::ErrnoError("open " + base::JoinPath(dir_, nameOf(oldest)), errno);
        break;
      }
      // Gone from under us: what it held is lost to the buffer, the next one is read.
      if (!sealed) break;
      sealed_.erase(sealed_.begin());
      pos_ = 0;
      status = savePositionLocked();
      continue;
    }
    while (pos_ < limit) {
      if (status = readSliceLocked(in, pos_, slice_events, limit, slice); !status) break;
      damaged += slice.damaged;
      if (slice.end == pos_) break;  // nothing more to read
      std::vector<bool> delivered;
      if (!slice.events.empty()) {
        delivering_ino_ = ino;
        // The lock is not held while the events are handed over: writers never wait on delivery.
        lock.unlock();
        delivered = deliver(slice.events);
        lock.lock();
        delivering_ino_ = 0;
        if (oldestLocked().ino != ino) {  // the file was replaced meanwhile
          more = false;
          break;
        }
      }
      delivered.resize(slice.events.size(), false);
      const size_t first_left =
          std::find(delivered.begin(), delivered.end(), false) - delivered.begin();
      const bool later_taken = std::find(delivered.begin() + static_cast<ptrdiff_t>(first_left),
                                         delivered.end(), true) != delivered.end();
      if (later_taken) {
        // What the broker took after one it did not is never sent again: the events left over
        // go to the end of the buffer, and the slice is passed.
        base::Status moved = fd_ >= 0 ? base::Status{} : openAppendLocked();
        for (size_t i = first_left; i < slice.events.size() && moved; ++i) {
          if (delivered[i]) continue;
          std::string line = sealLocked(slice.events[i], &moved);
          if (moved) moved = base::WriteAll(fd_, line);
          if (moved) current_.size += static_cast<int64_t>(line.size());
        }
        pos_ = moved ? slice.end : slice.starts[first_left];
      } else {
        pos_ = first_left < slice.events.size() ? slice.starts[first_left] : slice.end;
      }
      if (status = savePositionLocked(); !status) break;
      if (first_left < slice.events.size()) {
        more = false;
        break;
      }
    }
    ::close(in);
    if (!more || !status || pos_ < limit || !sealed) break;
    // A closed segment delivered to its end goes, and the next one is read from its start.
    if (oldestLocked().ino == ino && pos_ >= oldestLocked().size) {
      (void)::unlinkat(dir_fd_, nameOf(sealed_.front()).c_str(), 0);
      sealed_.erase(sealed_.begin());
      pos_ = 0;
      status = savePositionLocked();
    } else {
      break;
    }
  }
  if (damaged > 0) logger::Warnf("[buffer] {} damaged lines discarded", damaged);
  finishPassLocked();
  return status;
}

base::Status LocalBuffer::DrainSlices(const DeliverSlice& deliver, size_t slice_events) {
  return DrainEach(
      [&](const std::vector<std::string>& events) {
        std::vector<bool> each(events.size(), false);
        const size_t n = std::min(deliver(events), events.size());
        std::fill(each.begin(), each.begin() + static_cast<ptrdiff_t>(n), true);
        return each;
      },
      slice_events);
}

base::Status LocalBuffer::Drain(const Deliver& deliver) {
  return DrainSlices([&](const std::vector<std::string>& events) {
    size_t n = 0;
    while (n < events.size() && deliver(events[n])) ++n;
    return n;
  });
}

}  // namespace kesti::publisher
