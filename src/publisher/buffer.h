// LocalBuffer: the outage buffer. One append-only file of events, one per line, each sealed
// with AES-256-GCM when a key is set; a fallback key still opens lines written under an earlier
// key. A line holds the exact published bytes of its event, so a replayed event's signature
// still verifies.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // Delivers a slice of events, oldest first; returns how many of them, counted from the first,
  // were delivered. The others stay in the buffer.
  using DeliverSlice = std::function<size_t(const std::vector<std::string>&)>;
  // The same, saying of each event of the slice whether it was delivered: the broker may answer
  // for a later one and not for an earlier one, and what it took is never sent again.
  using DeliverEach = std::function<std::vector<bool>(const std::vector<std::string>&)>;
  // Whether a line found in clear while a key is set may be replayed (an event this agent signed).
  using ClearLineCheck = std::function<bool(std::string_view)>;
  static constexpr size_t kSliceEvents = 256;
  // The file written is closed off as a segment of its own once it holds this share of the
  // limit (and at least kMinSegment): the limit is kept by dropping whole segments, oldest first.
  static constexpr int64_t kSegmentsPerLimit = 8;
  static constexpr int64_t kMinSegment = 64 * 1024;

  // The directory is created 0750 when missing and must then be a real directory (not a link)
  // owned by this user and not writable by group or others.
  static base::Result<std::unique_ptr<LocalBuffer>> NewLocalBufferWithFallback(
      const std::string& dir, int64_t max_size_mb, std::string key, std::string fallback_key);
  ~LocalBuffer();

  // Without a check, clear lines are never replayed while a key is set.
  void SetClearLineCheck(ClearLineCheck check);

  // Appends one event's published bytes. When what waits for delivery has reached the limit, the
  // oldest segment is dropped first: its events are counted (Dropped), their numbers written to
  // the loss book, and the drop is logged.
  base::Status Write(std::string_view event_json);
  // Replays the events buffered when the pass starts, oldest first, in slices: after each slice
  // the delivered part is committed to disk, so that a kill re-sends at most one slice. A slice
  // not wholly delivered ends the pass; what was not delivered stays. Damaged lines are discarded
  // (and logged once per pass). Memory stays bounded by one slice.
  base::Status DrainEach(const DeliverEach& deliver, size_t slice_events = kSliceEvents);
  // The same, with the delivered events counted from the first of each slice.
  base::Status DrainSlices(const DeliverSlice& deliver, size_t slice_events = kSliceEvents);
  // The same, one event at a time: the first event refused ends the pass.
  base::Status Drain(const Deliver& deliver);

  // The file events are appended to now.
  std::string Path() const;
  // Bytes waiting for delivery, in every segment.
  int64_t PendingBytes() const;
  struct DropCounts {
    int64_t events = 0;    // every event dropped since the start
    int64_t this_run = 0;  // of which written by this run (the others came from an earlier one)
  };
  DropCounts Dropped() const;

 private:
  struct Slice;
  struct Segment {
    uint64_t n = 0;  // "events.jsonl.<n>"; 0 for the file being written
    uint64_t ino = 0;
    int64_t size = 0;
  };
  LocalBuffer(int dir_fd, std::string dir, int64_t max_size, std::string key, std::string fallback);
  std::string nameOf(const Segment& s) const;
  base::Status scanLocked();
  base::Status openAppendLocked();
  base::Status sealCurrentLocked();
  // The oldest segment not being delivered, dropped whole; false when there is none.
  bool dropOldestLocked();
  std::string sealLocked(std::string_view json, base::Status* err) const;
  std::optional<std::string> decodeLocked(std::string_view line) const;
  base::Status readSliceLocked(int fd, int64_t from, size_t max, int64_t limit, Slice& slice);
  void loadPositionLocked();
  base::Status savePositionLocked();
  void finishPassLocked();
  base::Status compactLocked();
  Segment& oldestLocked();
  int64_t PendingBytesLocked() const;

  mutable std::mutex mu;
  const int dir_fd_;
  const std::string dir_;
  const int64_t maxSize;
  const int64_t segmentSize;
  const std::string key;
  const std::string fallbackKey;
  ClearLineCheck check_;
  int fd_ = -1;                    // the file being written, "events.jsonl"
  Segment current_;                // its inode and size
  std::vector<Segment> sealed_;    // closed segments, oldest first
  int64_t pos_ = 0;                // offset of the first line not yet delivered in the oldest
  uint64_t delivering_ino_ = 0;    // the segment a drain is handing over, never dropped
  uint64_t first_own_number_ = 0;  // the number of the first event this run wrote
  DropCounts dropped_;
};

}  // namespace kesti::publisher
