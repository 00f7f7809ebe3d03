#include "publisher/buffer.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/files.h"
#include "base/hex.h"
#include "logger/logger.h"

namespace kesti::publisher {

namespace {

constexpr const char* kFile = "events.jsonl";
constexpr const char* kOld = "events.jsonl.old";
constexpr const char* kTmp = "events.jsonl.tmp";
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
  try {
    return nlohmann::json::parse(text).is_object();
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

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

LocalBuffer::LocalBuffer(int dir_fd, std::string dir, int64_t max_size, std::string k,
                         std::string fallback)
    : dir_fd_(dir_fd),
      dir_(std::move(dir)),
      maxSize(max_size),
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
  if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) {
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
  std::unique_ptr<LocalBuffer> b(
      new LocalBuffer(dfd, dir, max_size_mb * 1048576, std::move(key), std::move(fallback_key)));
  std::lock_guard lock(b->mu);
  if (auto s = b->openAppendLocked(); !s) return base::Error::Wrap("open buffer file", s.error());
  return b;
}

std::string LocalBuffer::Path() const { return base::JoinPath(dir_, kFile); }

base::Status LocalBuffer::openAppendLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::openat(dir_fd_, kFile, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd_ < 0) return base::ErrnoError("open " + Path(), errno);
  return {};
}

base::Status LocalBuffer::rotateLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  (void)::renameat(dir_fd_, kFile, dir_fd_, kOld);
  return openAppendLocked();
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
  struct stat st;
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && st.st_size >= maxSize) {
    logger::Printf("[buffer] max size reached ({} MB), dropping oldest entries", maxSize / 1048576);
    if (auto s = rotateLocked(); !s) return s;
  }
  if (fd_ < 0) {
    if (auto s = openAppendLocked(); !s) return s;
  }
  base::Status err;
  std::string line = sealLocked(event_json, &err);
  if (!err) return err;
  return base::WriteAll(fd_, line);
}

base::Status LocalBuffer::Drain(const Deliver& deliver) {
  std::lock_guard lock(mu);
  int in = ::openat(dir_fd_, kFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) {
    if (errno == ENOENT) return {};
    return base::ErrnoError("open " + Path(), errno);
  }
  // The whole file is read: lines of any length are kept, so none is lost to a limit.
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(in);

  std::vector<std::string> kept;  // published bytes of the events not delivered, in file order
  std::string_view rest = content;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    std::string text(line);
    if (!key.empty()) {
      if (auto p = decryptLine(line, key)) {
        text = std::move(*p);
      } else if (!fallbackKey.empty()) {
        if (auto f = decryptLine(line, fallbackKey)) text = std::move(*f);
      }
    }
    if (!isEvent(text)) continue;  // neither sealed under a known key nor an event: dropped
    if (!deliver(text)) kept.push_back(std::move(text));
  }

  // Rewrite: the events kept, sealed under the primary key. Until the rename the old file stays
  // whole, so a failure here loses nothing (delivered events may then be delivered again).
  int out = ::openat(dir_fd_, kTmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (out < 0) {
    int err = errno;
    (void)openAppendLocked();
    return base::ErrnoError("create " + base::JoinPath(dir_, kTmp), err);
  }
  base::Status status;
  for (const auto& ev : kept) {
    std::string sealed = sealLocked(ev, &status);
    if (!status) break;  // never written in clear while a key is set
    if (status = base::WriteAll(out, sealed); !status) break;
  }
  if (status && ::fsync(out) != 0) status = base::ErrnoError("fsync", errno);
  if (::close(out) != 0 && status) status = base::ErrnoError("close", errno);
  if (status && ::renameat(dir_fd_, kTmp, dir_fd_, kFile) != 0) {
    status = base::ErrnoError("rename", errno);
  }
  if (!status) ::unlinkat(dir_fd_, kTmp, 0);
  if (auto reopened = openAppendLocked(); !reopened && status) status = reopened;
  return status.has_value() ? status : base::Error::Wrap("rewrite buffer", status.error());
}

}  // namespace kesti::publisher
