// The agent's two loggers, both writing to one destination:
//  - the structured logger (levels INFO/WARN/ERROR, attributes; text or JSON form) for start-up,
//    shutdown and a few major events;
//  - the plain logger, one line of text per message, for everything else; its level shows only
//    in the journal's PRIORITY.
// Every line but a JSON record (which holds its time) starts with the time in RFC 3339, UTC.
// Before InitTo both write to standard error in the default form (time, level, message).
// Each record is written with one write call, so lines from concurrent threads never interleave.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kesti::logger {

// An attribute value: its text form follows %v, its JSON form the value's JSON type (a duration
// is its count of nanoseconds in JSON, its compact text otherwise).
struct Value {
  std::variant<std::string, int64_t, uint64_t, double, bool, std::vector<std::string>,
               std::chrono::nanoseconds>
      v;
  Value(const char* s) : v(std::string(s)) {}             // NOLINT
  Value(std::string s) : v(std::move(s)) {}               // NOLINT
  Value(std::string_view s) : v(std::string(s)) {}        // NOLINT
  Value(int i) : v(int64_t{i}) {}                         // NOLINT
  Value(long i) : v(int64_t{i}) {}                        // NOLINT
  Value(long long i) : v(int64_t{i}) {}                   // NOLINT
  Value(unsigned long u) : v(uint64_t{u}) {}              // NOLINT
  Value(unsigned long long u) : v(uint64_t{u}) {}         // NOLINT
  Value(double d) : v(d) {}                               // NOLINT
  Value(bool b) : v(b) {}                                 // NOLINT
  Value(std::vector<std::string> l) : v(std::move(l)) {}  // NOLINT
  Value(std::chrono::nanoseconds d) : v(d) {}             // NOLINT
};

struct Attr {
  std::string key;
  Value value;
};

enum class Level { kInfo, kWarn, kError };

// Points both loggers at fd (which the caller keeps open for the life of the process), JSON form
// for the structured logger when json is true.
void InitTo(bool json, int fd);

// Also sends every record to the systemd journal (its level as PRIORITY, the "[component]" its
// message starts with as COMPONENT), as when the service manager started the agent.
void AlsoToJournal(bool on);
// Whether the environment says systemd started this process (JOURNAL_STREAM or INVOCATION_ID).
bool StartedBySystemd();

// A line identical to one written less than window ago is not written; the next one written
// after the window says how many were left out. One minute unless a test sets it.
void SetRepeatWindow(std::chrono::milliseconds window);

void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
inline void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(Level::kInfo, msg, attrs);
}
inline void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(Level::kWarn, msg, attrs);
}
inline void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(Level::kError, msg, attrs);
}

// The plain logger: writes text and a line feed.
void Plain(std::string_view text);

// The plain logger for a line that reports a problem: the same text, at its level in the journal.
void PlainAt(Level level, std::string_view text);

template <typename... A>
void Printf(fmt::format_string<A...> format, A&&... args) {
  Plain(fmt::format(format, std::forward<A>(args)...));
}
template <typename... A>
void Warnf(fmt::format_string<A...> format, A&&... args) {
  PlainAt(Level::kWarn, fmt::format(format, std::forward<A>(args)...));
}
template <typename... A>
void Errorf(fmt::format_string<A...> format, A&&... args) {
  PlainAt(Level::kError, fmt::format(format, std::forward<A>(args)...));
}

// The exit status of a configuration the agent cannot run with (sysexits' EX_CONFIG): the unit
// does not restart it, and the next start is not taken for an unexpected restart.
inline constexpr int kExitConfig = 78;

// Writes the plain line at ERROR and ends the process with status (1: the agent's fatal errors).
[[noreturn]] void Fatal(std::string_view text, int status = 1);

template <typename... A>
[[noreturn]] void Fatalf(fmt::format_string<A...> format, A&&... args) {
  Fatal(fmt::format(format, std::forward<A>(args)...));
}
// A fatal configuration error: ends the process with kExitConfig.
template <typename... A>
[[noreturn]] void FatalConfigf(fmt::format_string<A...> format, A&&... args) {
  Fatal(fmt::format(format, std::forward<A>(args)...), kExitConfig);
}

// Formats one structured record as it would be written (without the line feed); for tests.
std::string FormatRecord(bool json, std::chrono::system_clock::time_point when, Level level,
                         std::string_view msg, std::initializer_list<Attr> attrs);

}  // namespace kesti::logger
