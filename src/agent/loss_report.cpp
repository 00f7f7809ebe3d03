#include "agent/loss_report.h"

#include <condition_variable>
#include <mutex>

#include "base/thread.h"
#include "logger/logger.h"

namespace kesti::agent {

std::vector<ucef::EventPtr> LossRecords(const base::Loss& loss, const ucef::HostInfo& host) {
  const size_t parts =
      std::max<size_t>(1, (loss.numbers.size() + kMaxRangesPerRecord - 1) / kMaxRangesPerRecord);
  std::vector<ucef::EventPtr> out;
  for (size_t part = 0; part < parts; ++part) {
    auto ev = ucef::NewEvent(ucef::EventType::kSecurity,
                             loss.alerts > 0 ? ucef::Severity::kHigh : ucef::Severity::kMedium,
                             "Événements perdus : " + std::to_string(loss.count) + " (" +
                                 loss.cause + ", " + loss.collector + ")",
                             host);
    ev->source = "agent";
    ev->loss_record = true;
    // The count is said once, by the first record of a loss.
    const bool said = loss.continued || part > 0;
    ucef::Json ranges = ucef::Json::MakeArray();
    uint64_t numbered = 0;
    const size_t from = part * kMaxRangesPerRecord;
    const size_t to = std::min(loss.numbers.size(), from + kMaxRangesPerRecord);
    for (size_t i = from; i < to; ++i) {
      const auto& r = loss.numbers[i];
      ranges.Push(ucef::Json::MakeArray().Push(r.first).Push(r.last));
      numbered += r.last - r.first + 1;
    }
    ev->details = ucef::Json::MakeRecord()
                      .Add("reason", std::string(kLossReason))
                      .Add("cause", loss.cause)
                      .Add("collector", loss.collector)
                      .Add("count", said ? uint64_t{0} : loss.count)
                      .Add("alerts", said ? uint64_t{0} : loss.alerts)
                      .Add("sequence_ranges", std::move(ranges))
                      .Add("numbered_in_part", numbered)
                      .Add("part", part + 1)
                      .Add("parts", parts);
    out.push_back(std::move(ev));
  }
  return out;
}

LossReporter::LossReporter(base::LossBook& book, EventQueue& out, ucef::HostInfo host,
                           std::chrono::milliseconds period)
    : book_(book), out_(out), host_(std::move(host)) {
  thread_ = std::jthread([this, period](std::stop_token token) {
    base::NameThread("kesti-losses");
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    while (!token.stop_requested()) {
      cv.wait_for(lock, token, period, [] { return false; });
      if (!token.stop_requested()) Flush();
    }
  });
}

LossReporter::~LossReporter() { Stop(); }

void LossReporter::Stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void LossReporter::Flush() {
  std::vector<base::Loss> losses = book_.Take();
  std::vector<base::Loss> left;
  for (auto& loss : losses) {
    if (!left.empty()) {
      left.push_back(std::move(loss));
      continue;
    }
    auto records = LossRecords(loss, host_);
    size_t sent = 0;
    while (sent < records.size() && out_.TrySend(records[sent]) == base::SendStatus::kOk) {
      ++sent;
    }
    if (sent == records.size()) continue;
    // The queue is full: the parts not queued are said at the next round.
    base::Loss rest = loss;
    rest.numbers.erase(
        rest.numbers.begin(),
        rest.numbers.begin() +
            static_cast<ptrdiff_t>(std::min(rest.numbers.size(), sent * kMaxRangesPerRecord)));
    rest.continued = rest.continued || sent > 0;
    left.push_back(std::move(rest));
  }
  if (!left.empty()) book_.PutBack(std::move(left));
}

}  // namespace kesti::agent
