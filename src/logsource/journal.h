// The systemd journal, read through sd-journal: the latest entries that match a filter, each
// rendered as the one-line "short-iso" text (time with its offset, host, identifier with its PID,
// message) that journalctl prints, so that rules written for that text apply to it. Every field is
// bounded; a reading never ends early because of one long entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

struct sd_journal;

namespace kesti::logsource {

struct JournalFilter {
  int max_priority = -1;                      // 0 (emerg) to 7 (debug): that or worse; -1: any
  std::vector<int> facilities = {};           // SYSLOG_FACILITY values, any of them
  std::vector<std::string> identifiers = {};  // SYSLOG_IDENTIFIER values; with facilities: either
};

// One entry with the fields the journal itself vouches for (taken from the sending process, not
// from what it wrote): its command name, executable, unit and user.
struct JournalRecord {
  std::string line;  // as Latest renders it
  std::string comm, exe, unit;
  int64_t uid = -1;  // -1: not known
};

class Journal {
 public:
  static constexpr size_t kMaxField = 64 * 1024;  // a longer message is cut

  // The local journals (system and users), or the journal files of dir when it is not empty.
  static base::Result<std::unique_ptr<Journal>> Open(const std::string& dir);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Bytes of journal files on disk; 0 when there is none.
  base::Result<uint64_t> Usage();
  // The latest n entries matching filter, oldest first, one line each.
  base::Result<std::vector<std::string>> Latest(size_t n, const JournalFilter& filter);
  // The entries matching filter after the one cursor names, oldest first, at most max (the rest
  // is the next reading's); with an empty cursor, the latest first entries. cursor then names the
  // last entry returned (it is kept when none is).
  base::Result<std::vector<JournalRecord>> Since(std::string& cursor, const JournalFilter& filter,
                                                 size_t first, size_t max);

 private:
  explicit Journal(sd_journal* j) : j_(j) {}
  std::string render();
  JournalRecord record();
  base::Status match(const JournalFilter& filter);
  sd_journal* j_;
};

}  // namespace kesti::logsource
