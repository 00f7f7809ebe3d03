// -verify: checks events as the back end or an auditor receives them (JSONL files, the event
// output's compressed archives, or a Kafka topic read to the standard input). Every line's
// signature under the key, the numbering of each equipment's events (gaps, repeats, numbers going
// back), and the lines that are not events. A gap is explained when the first stretch of numbers
// after it holds a restart event or a counter-floor event: the numbers reserved before a kill or
// an unreadable counter were never issued; or when signed loss records name every number of it
// (events dropped by the agent, with the cause in the record). A line that is not a signed event
// (unless the input is declared a mixed log), a NUL byte in a line, a number seen twice and an
// input without a single event are failures.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/state.h"

namespace kesti::agent {

struct SequenceGap {
  std::string equipment_id;
  uint64_t after = 0, before = 0;  // the numbers on either side: after + 1 .. before - 1 missing
  bool explained = false;
  std::string why;  // what explains it
};

struct VerifyReport {
  uint64_t lines = 0;         // non-blank lines read
  uint64_t events = 0;        // lines that are signed events
  uint64_t good = 0;          // signatures that verify
  uint64_t bad = 0;           // signatures that do not
  uint64_t not_events = 0;    // lines that are no signed, numbered event
  uint64_t with_nul = 0;      // lines holding a NUL byte (counted as not events too)
  uint64_t repeats = 0;       // a number seen before for the same equipment
  uint64_t going_back = 0;    // a number below the highest seen so far for the same equipment
  uint64_t restarts = 0;      // restart and counter-floor events
  uint64_t loss_records = 0;  // records of events lost, with the numbers they name
  std::vector<SequenceGap> gaps;
  std::vector<std::string> problems;  // the first few bad lines, by place ("file:line: why")
  bool mixed = false;                 // lines that are not events are allowed
  bool Ok() const;
};

class Verifier {
 public:
  static constexpr size_t kMaxProblems = 20;
  explicit Verifier(std::string key, bool mixed = false) : key_(std::move(key)) {
    r_.mixed = mixed;
  }
  // One line of where (a file name, "-"), numbered line_no.
  void Line(std::string_view line, const std::string& where, uint64_t line_no);
  // Reads every line of path ("-": the standard input), gzip-compressed or not.
  base::Status File(const std::string& path);
  VerifyReport Finish();

 private:
  struct Numbered {
    bool restart;
  };
  void problem(const std::string& where, uint64_t line_no, std::string_view why);
  void lossRecord(std::string_view line, const std::string& equipment);
  // Whether loss records named every number from first to last.
  bool saidLost(const std::string& equipment, uint64_t first, uint64_t last) const;
  const std::string key_;
  VerifyReport r_;
  std::map<std::string, std::map<uint64_t, Numbered>> seen_;  // equipment -> number -> event
  std::map<std::string, uint64_t> highest_;
  std::map<std::string, std::map<uint64_t, uint64_t>> lost_;  // equipment -> first -> last
};

// The key of -key PATH (the file's first 32 bytes), or the agent's own from its state
// locations; never made.
base::Result<std::string> LoadVerifyKey(const std::string& path, const base::StateLocations& state);

std::string FormatReport(const VerifyReport& r, bool json);

// The whole command: 0 when the report is OK, 1 otherwise, 2 when a file or the key cannot be read.
int RunVerify(const std::vector<std::string>& files, const std::string& key_path, bool json,
              bool mixed = false,
              const base::StateLocations& state = base::StateLocations::Default());

}  // namespace kesti::agent
