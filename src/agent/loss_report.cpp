#include "agent/loss_report.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json_read.h"
#include "base/thread.h"
#include "logger/logger.h"
#include "security/signing.h"

namespace kesti::agent {

namespace {

const base::StateFile kUnsaidLossesFile("agent-losses.json",
                                        "losses not yet said in the stream at the last stop");
constexpr size_t kUnsaidMax = 8 << 20;

}  // namespace

void KeepUnsaid(std::vector<base::Loss> losses, const base::StateLocations& state,
                std::string_view key) {
  if (losses.empty()) return;
  uint64_t count = 0;
  for (const auto& l : losses) count += l.count;
  if (key.empty()) {
    logger::Error("[main] losses not said in the stream and not kept (no signing key)",
                  {{"events", static_cast<unsigned long>(count)}});
    return;
  }
  nlohmann::json doc = nlohmann::json::array();
  for (const auto& l : losses) {
    nlohmann::json ranges = nlohmann::json::array();
    for (const auto& r : l.numbers) ranges.push_back({r.first, r.last});
    doc.push_back({{"cause", l.cause},
                   {"collector", l.collector},
                   {"count", l.count},
                   {"alerts", l.alerts},
                   {"continued", l.continued},
                   {"sequence_ranges", std::move(ranges)}});
  }
  const std::string body = doc.dump();
  const std::string path = base::FirstWritableStateFile(state, kUnsaidLossesFile.Name());
  if (path.empty() ||
      !base::WriteFileAtomic(path, security::SignEvent(body, key) + "\n" + body, 0600)) {
    logger::Error(
        "[main] losses not said in the stream and not kept (no state location takes them)",
        {{"events", static_cast<unsigned long>(count)}});
    return;
  }
  logger::Info("[main] losses not said yet kept for the next start",
               {{"events", static_cast<unsigned long>(count)}, {"path", path}});
}

std::vector<base::Loss> TakeUnsaid(const base::StateLocations& state, std::string_view key) {
  std::vector<base::Loss> out;
  for (const auto& path : kUnsaidLossesFile.Paths(state)) {
    auto text = base::ReadTrustedFile(path, kUnsaidMax);
    if (!text) {
      if (!text.error().Is(base::ErrorKind::kNotFound)) {
        logger::Error("[main] kept losses refused",
                      {{"path", path}, {"reason", text.error().Message()}});
      }
      continue;
    }
    (void)::unlink(path.c_str());
    const size_t nl = text->find('\n');
    const std::string_view body =
        nl == std::string::npos ? std::string_view() : std::string_view(*text).substr(nl + 1);
    if (nl == std::string::npos || key.empty() ||
        !security::VerifyEvent(body, key, std::string_view(*text).substr(0, nl))) {
      logger::Error("[main] kept losses refused",
                    {{"path", path}, {"reason", "seal does not verify"}});
      continue;
    }
    auto doc = base::ParseJson(body);
    if (!doc || !doc->is_array()) continue;
    for (const auto& l : *doc) {
      if (!l.is_object()) continue;
      base::Loss loss;
      loss.cause = l.value("cause", "");
      loss.collector = l.value("collector", "");
      loss.count = l.value("count", uint64_t{0});
      loss.alerts = l.value("alerts", uint64_t{0});
      loss.continued = l.value("continued", false);
      if (const auto r = l.find("sequence_ranges"); r != l.end()) {
        loss.numbers = ReadSequenceRanges(*r);
      }
      if (!loss.cause.empty()) out.push_back(std::move(loss));
    }
  }
  return out;
}

std::vector<base::NumberRange> ReadSequenceRanges(const nlohmann::json& ranges) {
  std::vector<base::NumberRange> out;
  if (!ranges.is_array()) return out;
  for (const auto& pair : ranges) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_unsigned() ||
        !pair[1].is_number_unsigned()) {
      continue;
    }
    const base::NumberRange r{pair[0].get<uint64_t>(), pair[1].get<uint64_t>()};
    if (r.first != 0 && r.first <= r.last) out.push_back(r);
  }
  return out;
}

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
