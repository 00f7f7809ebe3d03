// Real journal files for the tests: entries written in the journal's export format and turned
// into a journal file by systemd-journal-remote, in a directory the test then points the agent at.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "cmdutil/cmdutil.h"

namespace kesti::testing {

inline constexpr const char* kJournalRemote = "/lib/systemd/systemd-journal-remote";

struct JournalEntry {
  std::string identifier;
  std::string message;
  int priority = 6;
  int facility = -1;  // -1: none
  int pid = 4000;
  std::string host = "vm";
  // The fields the journal takes from the sending process; empty or -1: none.
  std::string comm = "", exe = "", unit = "";
  int uid = -1;
};

// An entry of the real sshd as the journal records it (its executable, unit and user), and one
// with the same words that anyone can write with `logger -p auth.notice -t sshd`.
inline JournalEntry RealSshdEntry(const std::string& message, int i = 0) {
  return {.identifier = "sshd",
          .message = message,
          .priority = 5,
          .facility = 10,
          .pid = 4000 + i,
          .comm = "sshd",
          .exe = "/usr/sbin/sshd",
          .unit = "ssh.service",
          .uid = 0};
}
inline JournalEntry LoggerSshdEntry(const std::string& message) {
  return {.identifier = "sshd",
          .message = message,
          .priority = 5,
          .facility = 10,
          .pid = 7000,
          .comm = "logger",
          .exe = "/usr/bin/logger",
          .unit = "session-3.scope",
          .uid = 1000};
}

// Writes entries, spacing apart (one second by default) and ending now, as dir/<file>; false when
// the tool is missing or failed. The monotonic clock follows the real one, so that the entries of
// files written one after the other are read in the order they were written.
inline bool WriteJournal(const std::string& dir, const std::vector<JournalEntry>& entries,
                         const std::string& file = "remote.journal",
                         std::chrono::microseconds spacing = std::chrono::seconds(1)) {
  using namespace std::chrono;
  const int64_t now_us =
      duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  std::string text;
  int64_t i = 0;
  for (const auto& e : entries) {
    const int64_t at = now_us - static_cast<int64_t>(entries.size() - 1 - i) * spacing.count();
    text += "__REALTIME_TIMESTAMP=" + std::to_string(at) + "\n";
    text += "__MONOTONIC_TIMESTAMP=" + std::to_string(at) + "\n";
    text += "_BOOT_ID=0123456789abcdef0123456789abcdef\n";
    text += "_HOSTNAME=" + e.host + "\n";
    if (!e.identifier.empty()) text += "SYSLOG_IDENTIFIER=" + e.identifier + "\n";
    if (e.pid > 0) text += "_PID=" + std::to_string(e.pid) + "\n";
    text += "PRIORITY=" + std::to_string(e.priority) + "\n";
    if (e.facility >= 0) text += "SYSLOG_FACILITY=" + std::to_string(e.facility) + "\n";
    if (!e.comm.empty()) text += "_COMM=" + e.comm + "\n";
    if (!e.exe.empty()) text += "_EXE=" + e.exe + "\n";
    if (!e.unit.empty()) text += "_SYSTEMD_UNIT=" + e.unit + "\n";
    if (e.uid >= 0) text += "_UID=" + std::to_string(e.uid) + "\n";
    // The binary form: any byte, line feeds included. Length as 64-bit little endian.
    text += "MESSAGE\n";
    uint64_t len = e.message.size();
    for (int b = 0; b < 8; ++b) text.push_back(static_cast<char>((len >> (8 * b)) & 0xff));
    text += e.message + "\n\n";
    ++i;
  }
  cmdutil::Options o;
  o.input = text;
  o.timeout = std::chrono::seconds(30);
  auto out = cmdutil::CommandContext({}, {kJournalRemote, "--output=" + dir + "/" + file, "-"}, o);
  return out && out->Success();
}

}  // namespace kesti::testing
