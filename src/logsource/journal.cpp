#include "logsource/journal.h"

#include <systemd/sd-journal.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

namespace kesti::logsource {

namespace {

base::Error journalError(std::string_view what, int rc) {
  return base::ErrnoError(std::string("journal: ") + std::string(what), -rc);
}

// The value of field in the current entry ("" when absent), at most Journal::kMaxField bytes.
std::string field(sd_journal* j, const char* name) {
  const void* data = nullptr;
  size_t len = 0;
  if (sd_journal_get_data(j, name, &data, &len) < 0) return "";
  std::string_view kv(static_cast<const char*>(data), len);
  const size_t eq = kv.find('=');
  if (eq == std::string_view::npos) return "";
  kv.remove_prefix(eq + 1);
  return std::string(kv.substr(0, Journal::kMaxField));
}

}  // namespace

base::Result<std::unique_ptr<Journal>> Journal::Open(const std::string& dir) {
  sd_journal* j = nullptr;
  int rc = dir.empty() ? sd_journal_open(&j, SD_JOURNAL_LOCAL_ONLY)
                       : sd_journal_open_directory(&j, dir.c_str(), 0);
  if (rc < 0) return journalError(dir.empty() ? "open" : "open " + dir, rc);
  // Compressed fields are expanded only this far; longer uncompressed ones are cut when read.
  sd_journal_set_data_threshold(j, kMaxField + 64);
  return std::unique_ptr<Journal>(new Journal(j));
}

Journal::~Journal() { sd_journal_close(j_); }

base::Result<uint64_t> Journal::Usage() {
  uint64_t bytes = 0;
  if (int rc = sd_journal_get_usage(j_, &bytes); rc < 0) return journalError("usage", rc);
  return bytes;
}

std::string Journal::render() {
  std::string out;
  uint64_t usec = 0;
  if (sd_journal_get_realtime_usec(j_, &usec) >= 0) {
    const time_t secs = static_cast<time_t>(usec / 1000000);
    tm local{};
    ::localtime_r(&secs, &local);
    char when[40];
    if (std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S%z", &local) > 0) out = when;
  }
  std::string host = field(j_, "_HOSTNAME");
  std::string ident = field(j_, "SYSLOG_IDENTIFIER");
  if (ident.empty()) ident = field(j_, "_COMM");
  std::string pid = field(j_, "SYSLOG_PID");
  if (pid.empty()) pid = field(j_, "_PID");
  std::string message = field(j_, "MESSAGE");
  // One entry, one line: the line breaks of a multi-line message become spaces.
  std::replace_if(
      message.begin(), message.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  out.reserve(out.size() + host.size() + ident.size() + pid.size() + message.size() + 8);
  if (!host.empty()) out.append(" ").append(host);
  if (!ident.empty()) {
    out.append(" ").append(ident);
    if (!pid.empty()) out.append("[").append(pid).append("]");
    out.append(":");
  }
  out.append(" ").append(message);
  return out;
}

base::Status Journal::match(const JournalFilter& f) {
  sd_journal_flush_matches(j_);
  auto add = [&](const std::string& m) { return sd_journal_add_match(j_, m.data(), m.size()); };
  int rc = 0;
  // (facility or identifier) and priority: matches of one field are alternatives, a disjunction
  // joins the two groups, a conjunction puts the priority over both.
  for (int fac : f.facilities) rc = std::min(rc, add("SYSLOG_FACILITY=" + std::to_string(fac)));
  if (!f.facilities.empty() && !f.identifiers.empty())
    rc = std::min(rc, sd_journal_add_disjunction(j_));
  for (const auto& id : f.identifiers) rc = std::min(rc, add("SYSLOG_IDENTIFIER=" + id));
  if (f.max_priority >= 0) {
    if (!f.facilities.empty() || !f.identifiers.empty()) {
      rc = std::min(rc, sd_journal_add_conjunction(j_));
    }
    for (int p = 0; p <= std::min(f.max_priority, 7); ++p) {
      rc = std::min(rc, add("PRIORITY=" + std::to_string(p)));
    }
  }
  if (rc < 0) return journalError("match", rc);
  return {};
}

base::Result<std::vector<std::string>> Journal::Latest(size_t n, const JournalFilter& f) {
  if (auto m = match(f); !m) return m.error();
  int rc = sd_journal_seek_tail(j_);
  if (rc < 0) return journalError("seek", rc);
  std::vector<std::string> lines;
  while (lines.size() < n) {
    rc = sd_journal_previous(j_);
    if (rc < 0) return journalError("read", rc);
    if (rc == 0) break;
    lines.push_back(render());
  }
  std::reverse(lines.begin(), lines.end());
  return lines;
}

JournalRecord Journal::record() {
  JournalRecord r;
  r.line = render();
  r.comm = field(j_, "_COMM");
  r.exe = field(j_, "_EXE");
  r.unit = field(j_, "_SYSTEMD_UNIT");
  const std::string uid = field(j_, "_UID");
  if (!uid.empty() && uid.size() <= 10 &&
      std::all_of(uid.begin(), uid.end(), [](unsigned char c) { return std::isdigit(c); })) {
    r.uid = std::stoll(uid);
  }
  return r;
}

base::Result<std::vector<JournalRecord>> Journal::Since(std::string& cursor, const JournalFilter& f,
                                                        size_t first, size_t max) {
  if (auto m = match(f); !m) return m.error();
  std::vector<JournalRecord> out;
  auto remember = [&] {
    char* c = nullptr;
    if (sd_journal_get_cursor(j_, &c) >= 0) {
      cursor = c;
      std::free(c);
    }
  };
  int rc;
  if (cursor.empty()) {
    if (rc = sd_journal_seek_tail(j_); rc < 0) return journalError("seek", rc);
    while (out.size() < first) {
      rc = sd_journal_previous(j_);
      if (rc < 0) return journalError("read", rc);
      if (rc == 0) break;
      if (out.empty()) remember();  // the newest
      out.push_back(record());
    }
    std::reverse(out.begin(), out.end());
    return out;
  }
  if (rc = sd_journal_seek_cursor(j_, cursor.c_str()); rc < 0) return journalError("seek", rc);
  bool first_step = true;
  while (out.size() < max) {
    rc = sd_journal_next(j_);
    if (rc < 0) return journalError("read", rc);
    if (rc == 0) break;
    // The entry the cursor names was read already (when it is gone, the next one stands here).
    if (first_step) {
      first_step = false;
      if (sd_journal_test_cursor(j_, cursor.c_str()) > 0) continue;
    }
    out.push_back(record());
    remember();
  }
  return out;
}

}  // namespace kesti::logsource
