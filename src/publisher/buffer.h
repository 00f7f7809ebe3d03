// LocalBuffer: the outage buffer. One append-only file of events, one per line, each sealed
// with AES-256-GCM when a key is set; a fallback key still opens lines written under an earlier
// key. A line holds the exact published bytes of its event, so a replayed event's signature
// still verifies.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kesti::publisher {

inline constexpr std::string_view kSigningKeyLabel = "kesti-buffer-sig";
inline constexpr std::string_view kIdentityKeyLabel = "kesti-buffer-idn";

// SHA-256 of the signing key followed by its label; "" when the signing key is empty.
std::string WithEncryptionFromHMACKey(std::string_view signing_key);
// SHA-256 of the identity followed by its label; "" when the identity is empty.
std::string WithEncryption(std::string_view identity);

// "<24 hex nonce>:<base64 of ciphertext and tag>".
base::Result<std::string> encryptLine(std::string_view plain, std::string_view key);
base::Result<std::string> decryptLine(std::string_view line, std::string_view key);

class LocalBuffer {
 public:
  // Delivers one event's bytes; an error keeps the event in the buffer.
  using Deliver = std::function<base::Status(std::string_view)>;

  // The directory is created 0750 when missing and must then be a real directory (not a link)
  // owned by this user and not writable by group or others.
  static base::Result<std::unique_ptr<LocalBuffer>> NewLocalBufferWithFallback(
      const std::string& dir, int64_t max_size_mb, std::string key, std::string fallback_key);
  ~LocalBuffer();

  // Appends one event's published bytes (rotating first when the file has reached the limit).
  base::Status Write(std::string_view event_json);
  // Hands every buffered event to deliver, oldest first, and keeps those it refuses. A failure
  // to rewrite leaves the file as it was.
  base::Status Drain(const Deliver& deliver);

  std::string Path() const;

 private:
  LocalBuffer(int dir_fd, std::string dir, int64_t max_size, std::string key, std::string fallback);
  base::Status openAppendLocked();
  base::Status rotateLocked();
  std::string sealLocked(std::string_view json, base::Status* err) const;

  mutable std::mutex mu;
  const int dir_fd_;
  const std::string dir_;
  const int64_t maxSize;
  const std::string key;
  const std::string fallbackKey;
  int fd_ = -1;
};

}  // namespace kesti::publisher
