// The agent's event signing key, the persistent sequence counter and the signing stage that
// numbers and signs every event after deduplication.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/files.h"
#include "base/result.h"
#include "base/state.h"
#include "ucef/event.h"

namespace kesti::security {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kMaxKeyFile = 65536;

// NORVA_AGENT_KEY_PATH when set and not empty, then agent.key in each state location.
std::vector<std::string> keyLocations(const base::StateLocations& state);

// The first key file holding at least 32 bytes (its first 32 bytes), else 32 new random bytes
// saved at the first location that takes them (directory 0750, file 0600, replaced atomically).
// A key file that exists but cannot be read is an error: it is never replaced.
// A damaged key file (shorter than a key, empty, a directory, a link to nothing) is moved aside as
// "<path>.damaged-<UTC time>" before the new key is made, and replaced says so.
base::Result<std::string> LoadOrCreateSigningKey(
    const base::StateLocations& state = base::StateLocations::Default(),
    std::string* replaced = nullptr);

// The signing key as LoadOrCreateSigningKey finds it, for readers of what the agent signed; an
// error (kind kNotFound when there is none) instead of a new key.
base::Result<std::string> LoadSigningKey(
    const base::StateLocations& state = base::StateLocations::Default());

// HMAC-SHA256 of bytes under key, as 64 lower-case hexadecimal digits.
std::string SignEvent(std::string_view bytes, std::string_view key);

// Whether signature (hexadecimal, either case) is the HMAC-SHA256 of bytes under key; the
// comparison takes the same time wherever the first difference is.
bool VerifyEvent(std::string_view bytes, std::string_view key, std::string_view signature);

// The per-agent event counter. The file always names a number at least as high as every number
// handed out: before the first number past the persisted value is issued, the next multiple of
// 50 is written, so a restart after a crash continues above every issued number.
class Sequence {
 public:
  // Not persisted.
  Sequence() = default;
  // Counter read from path (0 when unreadable); path "" means not persisted.
  Sequence(uint64_t start, std::string path)
      : counter_(start), reserved_(start), path_(std::move(path)) {}

  uint64_t Next();
  uint64_t Current() const { return counter_.load(); }
  // Writes the current value (the run loop does at shutdown); later numbers reserve again.
  base::Status PersistCurrent();
  const std::string& Path() const { return path_; }
  // Why a sequence file could not be read, when one could not; "" otherwise.
  const std::string& Damage() const { return damage_; }
  // Why no location took the counter at the start, when none did (the numbering then starts at
  // the floor); "" otherwise.
  const std::string& Unsaved() const { return unsaved_; }

 private:
  friend std::unique_ptr<Sequence> NewSequence(const base::StateLocations&, uint64_t);
  base::Status persist(uint64_t value);

  std::atomic<uint64_t> counter_{0};
  std::mutex mu_;
  uint64_t reserved_ = 0;  // highest number the file covers
  std::string path_;
  bool persist_failing_ = false;
  std::string damage_;
  std::string unsaved_;
};

// Milliseconds since the epoch: above every number issued before, short of more than one event
// per millisecond for the agent's whole life.
uint64_t SequenceFloor();

// Starts above the highest agent-sequence file that parses (0 when none does) and keeps the counter
// at the first location where writing it succeeds (directory 0750). When none takes it, the
// counter is not persisted, which is an ERROR, and it starts at floor at least: a run whose
// numbers were never saved cannot have its numbers issued again by the next one. A file that is
// there but does not hold a number (garbage, empty, negative, beyond 64 bits, not a regular file)
// is damage: the counter then starts at floor at least, and Damage() says what was wrong.
std::unique_ptr<Sequence> NewSequence(
    const base::StateLocations& state = base::StateLocations::Default(),
    uint64_t floor = SequenceFloor());

using EventQueue = base::Channel<ucef::EventPtr>;

// What the signing task runs over each burst before numbering it, on its own thread: it removes
// the events that do not go on (the deduplicator's suppressions) and may change the others.
using BurstFilter = std::function<void(std::vector<ucef::EventPtr>&)>;

// The signing task: filters each burst (when given a filter), numbers each event, signs its JSON
// form when the key is not empty, keeps the published bytes in the event, and forwards it,
// waiting for room. Ends when the input queue is closed and emptied (closing its output) or when
// Stop is called.
class SigningStage {
 public:
  static constexpr size_t kCapacity = 500;
  static constexpr size_t kBatch = 128;  // events signed at one wake-up
  SigningStage(EventQueue& in, std::string key, Sequence& seq, BurstFilter filter = {});
  ~SigningStage();
  EventQueue& Out() { return out_; }
  // Gives up waiting for room downstream and ends the task; joins it.
  void Stop();
  // Waits for the task to end on its own.
  void Join();

 private:
  void run(std::stop_token token);
  EventQueue& in_;
  const std::string key_;
  Sequence& seq_;
  const BurstFilter filter_;
  EventQueue out_{kCapacity};
  std::jthread thread_;
};

std::unique_ptr<SigningStage> signAndSequence(EventQueue& in, std::string key, Sequence& seq,
                                              BurstFilter filter = {});

// Every event stays under this: the broker takes messages of up to 1 MB.
inline constexpr size_t kMaxEventBytes = 900 * 1024;

// Numbers and signs one event in place (what the stage does to each event), serialising it into
// buffer, whose capacity it reuses. An event over kMaxEventBytes goes on with its details cut to
// a note of their size, and the cut is written to the loss book.
void SignInPlace(ucef::Event& e, std::string_view key, Sequence& seq, std::string buffer = {});

}  // namespace kesti::security
