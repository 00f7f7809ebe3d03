// LossReporter: turns what the loss book holds into events of the stream, each numbered and
// signed like any other: the cause, the collector, the count, and for events lost after they
// were numbered the exact ranges of their numbers, which -verify takes as explaining those gaps.
// What cannot be queued (a full queue) stays in the book for the next round.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/loss.h"
#include "base/state.h"
#include "ucef/event.h"

namespace kesti::agent {

inline constexpr std::string_view kLossReason = "events_lost";
// Ranges one record carries; more go on in further records of the same round.
inline constexpr size_t kMaxRangesPerRecord = 2000;

// The [first, last] pairs of a "sequence_ranges" member (the records' and the kept file's); pairs
// that are not two numbers in order are left out.
std::vector<base::NumberRange> ReadSequenceRanges(const nlohmann::json& ranges);

// The records that say one loss (several when its ranges are many), parts numbered; the count
// and the alerts are said by the first.
std::vector<ucef::EventPtr> LossRecords(const base::Loss& loss, const ucef::HostInfo& host);

// Losses still unsaid at a stop are kept for the next start: sealed with the signing key (a file
// that does not verify under it is refused, since a loss record explains gaps), in the first
// state location that takes the file. Without a key nothing is kept, and that is logged.
void KeepUnsaid(std::vector<base::Loss> losses, const base::StateLocations& state,
                std::string_view key);
// What an earlier run kept, read from a trusted file and removed.
std::vector<base::Loss> TakeUnsaid(const base::StateLocations& state, std::string_view key);

class LossReporter {
 public:
  using EventQueue = base::Channel<ucef::EventPtr>;
  LossReporter(base::LossBook& book, EventQueue& out, ucef::HostInfo host,
               std::chrono::milliseconds period = std::chrono::seconds(10));
  ~LossReporter();
  // Queues a record for everything written so far, now (the last round before the stop).
  void Flush();
  void Stop();

 private:
  base::LossBook& book_;
  EventQueue& out_;
  const ucef::HostInfo host_;
  std::jthread thread_;
};

}  // namespace kesti::agent
