#include "agent/verify.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <zlib.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "agent/loss_report.h"
#include "base/files.h"
#include "base/json_read.h"
#include "security/signing.h"

namespace kesti::agent {

namespace {

constexpr std::string_view kSignature = ",\"signature\":\"";
constexpr std::string_view kSequence = "\"sequence_number\":";
constexpr std::string_view kEquipment = "\"equipment_id\":\"";
// The events that say why numbers were reserved and never issued.
constexpr std::string_view kRestartReasons[] = {
    "\"reason\":\"heartbeat_file_recent_at_startup\"",
    "\"reason\":\"sequence_state_unreadable\"",
    "\"reason\":\"sequence_state_unsaved\"",
};
// A record of events lost, with the ranges of their numbers.
constexpr std::string_view kLossRecord = "\"reason\":\"events_lost\"";
constexpr size_t kMaxLine = 4 << 20;
constexpr size_t kMaxGapsShown = 100;

// A JSON string's raw text from after its opening quote to before its closing one.
std::string_view rawString(std::string_view s, size_t from) {
  for (size_t i = from; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return s.substr(from, i - from);
    }
  }
  return {};
}

}  // namespace

bool VerifyReport::Ok() const {
  if (bad > 0 || repeats > 0 || with_nul > 0 || events == 0) return false;
  if (not_events > 0 && !mixed) return false;
  for (const auto& g : gaps) {
    if (!g.explained) return false;
  }
  return true;
}

void Verifier::problem(const std::string& where, uint64_t line_no, std::string_view why) {
  if (r_.problems.size() < kMaxProblems) {
    r_.problems.push_back(fmt::format("{}:{}: {}", where, line_no, why));
  }
}

void Verifier::Line(std::string_view line, const std::string& where, uint64_t line_no) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.find_first_not_of(" \t") == std::string_view::npos) return;
  ++r_.lines;
  // Bytes a reader that stops at a NUL would not see: never an event, whatever precedes it.
  if (line.find('\0') != std::string_view::npos) {
    ++r_.with_nul;
    ++r_.not_events;
    problem(where, line_no, "a NUL byte in the line");
    return;
  }
  const size_t at = line.rfind(kSignature);
  const size_t sig_from = at == std::string_view::npos ? at : at + kSignature.size();
  const size_t sig_end = at == std::string_view::npos ? at : line.find('"', sig_from);
  if (!line.starts_with('{') || !line.ends_with('}') || sig_end == std::string_view::npos) {
    ++r_.not_events;
    problem(where, line_no, "not a signed event");
    return;
  }
  ++r_.events;
  const std::string_view signature = line.substr(sig_from, sig_end - sig_from);
  std::string unsigned_bytes;
  unsigned_bytes.reserve(line.size());
  unsigned_bytes.append(line.substr(0, at)).append(line.substr(sig_end + 1));
  const bool good = security::VerifyEvent(unsigned_bytes, key_, signature);
  if (good) {
    ++r_.good;
  } else {
    ++r_.bad;
    problem(where, line_no, "the signature does not verify");
  }

  // The number follows the signature; the identity comes before the details, where no member of
  // the details can imitate it (their quotes are escaped).
  uint64_t number = 0;
  if (size_t s = line.find(kSequence, sig_end); s != std::string_view::npos) {
    const char* from = line.data() + s + kSequence.size();
    std::from_chars(from, line.data() + line.size(), number);
  }
  if (number == 0) return;
  std::string equipment;
  if (size_t e = line.find(kEquipment); e != std::string_view::npos) {
    equipment = std::string(rawString(line, e + kEquipment.size()));
  }
  bool restart = false;
  if (good) {
    for (auto reason : kRestartReasons) restart = restart || line.find(reason) != line.npos;
  }
  if (restart) ++r_.restarts;
  if (good && line.find(kLossRecord) != line.npos) lossRecord(line, equipment);
  auto& numbers = seen_[equipment];
  uint64_t& highest = highest_[equipment];
  if (auto it = numbers.find(number); it != numbers.end()) {
    ++r_.repeats;
    problem(where, line_no, fmt::format("number {} repeated", number));
    it->second.restart = it->second.restart || restart;
    return;
  }
  if (number < highest) {
    ++r_.going_back;
    problem(where, line_no, fmt::format("number {} after {}", number, highest));
  }
  highest = std::max(highest, number);
  numbers.emplace(number, Numbered{restart});
}

void Verifier::lossRecord(std::string_view line, const std::string& equipment) {
  auto doc = base::ParseJson(line);
  if (!doc || !doc->is_object()) return;
  const auto details = doc->find("details");
  if (details == doc->end() || !details->is_object()) return;
  const auto ranges = details->find("sequence_ranges");
  if (ranges == details->end() || !ranges->is_array()) return;
  ++r_.loss_records;
  auto& lost = lost_[equipment];
  for (const auto& r : ReadSequenceRanges(*ranges)) {
    uint64_t first = r.first, last = r.last;
    // Kept merged: a range that touches others takes them in.
    auto it = lost.upper_bound(first);
    if (it != lost.begin() && std::prev(it)->second + 1 >= first) {
      --it;
      first = it->first;
      last = std::max(last, it->second);
      it = lost.erase(it);
    }
    while (it != lost.end() && it->first <= last + 1) {
      last = std::max(last, it->second);
      it = lost.erase(it);
    }
    lost.emplace(first, last);
  }
}

bool Verifier::saidLost(const std::string& equipment, uint64_t first, uint64_t last) const {
  const auto e = lost_.find(equipment);
  if (e == lost_.end()) return false;
  auto it = e->second.upper_bound(first);
  return it != e->second.begin() && std::prev(it)->second >= last;
}

base::Status Verifier::File(const std::string& path) {
  const int fd = path == "-" ? ::dup(STDIN_FILENO) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::ErrnoError("open " + path, errno);
  // Reads compressed and plain files alike.
  gzFile gz = ::gzdopen(fd, "rb");
  if (!gz) {
    ::close(fd);
    return base::Error("open " + path + ": cannot read");
  }
  ::gzbuffer(gz, 256 * 1024);
  // Read in blocks and cut at line feeds here: a NUL inside a line stays in it.
  std::string line;
  std::vector<char> buf(1 << 20);
  uint64_t line_no = 0;
  bool too_long = false;
  auto end_line = [&] {
    ++line_no;
    if (too_long) {
      ++r_.lines;
      ++r_.not_events;
      problem(path, line_no, "a line longer than 4 MiB");
    } else {
      Line(line, path, line_no);
    }
    line.clear();
    too_long = false;
  };
  int n;
  while ((n = ::gzread(gz, buf.data(), static_cast<unsigned>(buf.size()))) > 0) {
    std::string_view block(buf.data(), static_cast<size_t>(n));
    while (!block.empty()) {
      const size_t nl = block.find('\n');
      const std::string_view piece = block.substr(0, nl);
      if (line.size() + piece.size() <= kMaxLine) {
        line.append(piece);
      } else {
        too_long = true;
      }
      if (nl == std::string_view::npos) break;
      block.remove_prefix(nl + 1);
      end_line();
    }
  }
  if (!line.empty() || too_long) end_line();
  int err = Z_OK;
  const char* msg = ::gzerror(gz, &err);
  const std::string why = err != Z_OK && err != Z_STREAM_END ? (msg ? msg : "read error") : "";
  ::gzclose(gz);
  if (!why.empty()) return base::Error("read " + path + ": " + why);
  return {};
}

VerifyReport Verifier::Finish() {
  for (const auto& [equipment, numbers] : seen_) {
    for (auto it = numbers.begin(); it != numbers.end();) {
      auto next = std::next(it);
      if (next == numbers.end()) break;
      if (next->first > it->first + 1) {
        SequenceGap gap{equipment, it->first, next->first, false, ""};
        if (saidLost(equipment, it->first + 1, next->first - 1)) {
          gap.explained = true;
          gap.why = "loss record";
          r_.gaps.push_back(std::move(gap));
          it = next;
          continue;
        }
        // The stretch after the gap, up to the next one, says why.
        for (auto run = next; run != numbers.end(); ++run) {
          if (run != next && run->first != std::prev(run)->first + 1) break;
          if (run->second.restart) {
            gap.explained = true;
            gap.why = fmt::format("restart or counter-floor event numbered {}", run->first);
            break;
          }
        }
        r_.gaps.push_back(std::move(gap));
      }
      it = next;
    }
  }
  return r_;
}

base::Result<std::string> LoadVerifyKey(const std::string& path,
                                        const base::StateLocations& state) {
  if (path.empty()) return security::LoadSigningKey(state);
  auto content = base::ReadFileLimited(path, 4096);
  if (!content) return content.error();
  if (content->size() < security::kKeySize) {
    return base::Error(
        fmt::format("{}: {} bytes, a key has {}", path, content->size(), security::kKeySize));
  }
  return content->substr(0, security::kKeySize);
}

std::string FormatReport(const VerifyReport& r, bool json) {
  size_t unexplained = 0;
  for (const auto& g : r.gaps) unexplained += g.explained ? 0 : 1;
  if (json) {
    nlohmann::json gaps = nlohmann::json::array();
    for (const auto& g : r.gaps) {
      gaps.push_back({{"equipment_id", g.equipment_id},
                      {"first_missing", g.after + 1},
                      {"last_missing", g.before - 1},
                      {"explained", g.explained},
                      {"why", g.why}});
    }
    nlohmann::json doc = {{"lines", r.lines},
                          {"events", r.events},
                          {"good_signatures", r.good},
                          {"bad_signatures", r.bad},
                          {"not_events", r.not_events},
                          {"repeats", r.repeats},
                          {"going_back", r.going_back},
                          {"restarts", r.restarts},
                          {"loss_records", r.loss_records},
                          {"lines_with_nul", r.with_nul},
                          {"mixed", r.mixed},
                          {"gaps", gaps},
                          {"unexplained_gaps", unexplained},
                          {"problems", r.problems},
                          {"ok", r.Ok()}};
    return doc.dump(2) + "\n";
  }
  std::string out = fmt::format(
      "events: {} ({} lines, {} not events)\n"
      "signatures: {} good, {} bad\n"
      "numbering: {} repeated, {} going back, {} restart or counter-floor events, {} loss "
      "records\n"
      "gaps: {} ({} unexplained)\n",
      r.events, r.lines, r.not_events, r.good, r.bad, r.repeats, r.going_back, r.restarts,
      r.loss_records, r.gaps.size(), unexplained);
  for (size_t i = 0; i < r.gaps.size() && i < kMaxGapsShown; ++i) {
    const auto& g = r.gaps[i];
    const std::string range = g.before - g.after == 2
                                  ? std::to_string(g.after + 1)
                                  : fmt::format("{}-{}", g.after + 1, g.before - 1);
    out += fmt::format("  {} missing {}: {}\n", g.equipment_id.empty() ? "?" : g.equipment_id,
                       range, g.explained ? "explained by a " + g.why : "unexplained");
  }
  if (r.gaps.size() > kMaxGapsShown) {
    out += fmt::format("  ... {} more gaps\n", r.gaps.size() - kMaxGapsShown);
  }
  for (const auto& p : r.problems) out += "  " + p + "\n";
  if (r.events == 0) out += "  no signed event in the input\n";
  if (r.not_events > 0 && !r.mixed) {
    out += "  lines that are not signed events (-mixed accepts them in a mixed log)\n";
  }
  out += r.Ok() ? "result: OK\n" : "result: FAILED\n";
  return out;
}

int RunVerify(const std::vector<std::string>& files, const std::string& key_path, bool json,
              bool mixed, const base::StateLocations& state) {
  auto key = LoadVerifyKey(key_path, state);
  if (!key) {
    std::cerr << "verify: key: " << key.error().Message() << "\n";
    return 2;
  }
  Verifier v(*key, mixed);
  for (const auto& f : files) {
    if (auto read = v.File(f); !read) {
      std::cerr << "verify: " << read.error().Message() << "\n";
      return 2;
    }
  }
  const VerifyReport r = v.Finish();
  std::cout << FormatReport(r, json);
  return r.Ok() ? 0 : 1;
}

}  // namespace kesti::agent
