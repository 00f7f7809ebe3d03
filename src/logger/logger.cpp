#include "logger/logger.h"

#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/json_text.h"
#include "base/text.h"
#include "base/time.h"
#include "base/utf8.h"

namespace kesti::logger {

namespace {

enum class Form { kDefault, kText, kJson };

struct Destination {
  std::mutex mu;
  int fd = 2;
  Form form = Form::kDefault;
  bool journal = false;
  std::chrono::milliseconds window{std::chrono::minutes(1)};
  struct Seen {
    base::Time written;
    uint64_t left_out = 0;
  };
  std::unordered_map<std::string, Seen> recent;
};

constexpr size_t kMaxRecent = 4096;

Destination& dest() {
  static Destination d;
  return d;
}

const char* levelName(Level l) {
  switch (l) {
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

// Text form values are quoted when empty or when they hold a space, '=', '"' or anything that
// does not print.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = base::DecodeRune(s.substr(i));
    if (n == 0) return true;
    if (r == ' ' || r == '=' || r == '"' || r < 0x21 || r == 0x7f || (r >= 0x80 && r <= 0xa0))
      return true;
    i += n;
  }
  return false;
}

std::string valueText(const Value& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<V, bool>) {
          return base::BoolText(v);
        } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
          return base::List(v);
        } else if constexpr (std::is_same_v<V, std::chrono::nanoseconds>) {
          return base::FormatDuration(v);
        } else if constexpr (std::is_same_v<V, double>) {
          std::string out;
          (void)base::AppendJsonNumber(out, v);
          return out;
        } else {
          return std::to_string(v);
        }
      },
      value.v);
}

void appendTextPair(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out += ' ';
  out.append(needsQuoting(key) ? base::Quote(key) : std::string(key));
  out += '=';
  out.append(needsQuoting(value) ? base::Quote(value) : std::string(value));
}

void appendJsonValue(std::string& out, const Value& value) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          base::AppendJsonString(out, v);
        } else if constexpr (std::is_same_v<V, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
          out += '[';
          for (size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out += ',';
            base::AppendJsonString(out, v[i]);
          }
          out += ']';
        } else if constexpr (std::is_same_v<V, std::chrono::nanoseconds>) {
          out += std::to_string(v.count());
        } else if constexpr (std::is_same_v<V, double>) {
          // A value without a JSON form is written as its text.
          std::string num;
          if (base::AppendJsonNumber(num, v)) {
            out += num;
          } else {
            base::AppendJsonString(out, num);
          }
        } else {
          out += std::to_string(v);
        }
      },
      value.v);
}

// What starts every line of the log file: the time in RFC 3339, UTC, to the millisecond.
std::string stamp(base::Time at) { return base::FormatRFC3339At(at, 0, 3) + " "; }

std::string formatRecord(Form form, base::Time when, Level level, std::string_view msg,
                         std::initializer_list<Attr> attrs) {
  std::string out;
  if (form == Form::kJson) {
    out += "{\"time\":";
    base::AppendJsonString(out, base::FormatRFC3339Local(when, -1));
    out += ",\"level\":\"";
    out += levelName(level);
    out += "\",\"msg\":";
    base::AppendJsonString(out, msg);
    for (const auto& a : attrs) {
      out += ',';
      base::AppendJsonString(out, a.key);
      out += ':';
      appendJsonValue(out, a.value);
    }
    out += '}';
    return out;
  }
  if (form == Form::kText) {
    appendTextPair(out, "time", base::FormatRFC3339Local(when, 3));
    appendTextPair(out, "level", levelName(level));
    appendTextPair(out, "msg", msg);
    for (const auto& a : attrs) appendTextPair(out, a.key, valueText(a.value));
    return out;
  }
  out = stamp(when);
  out += levelName(level);
  out += ' ';
  out.append(msg);
  std::string pairs;
  for (const auto& a : attrs) appendTextPair(pairs, a.key, valueText(a.value));
  if (!pairs.empty()) {
    out += ' ';
    out += pairs;
  }
  return out;
}

void writeLine(int fd, std::string line) {
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

base::Time now() { return std::chrono::system_clock::now(); }

// Whether a line with this key is written now (d.mu held); suffix says how many like it were
// left out since it was last written.
bool admit(Destination& d, const std::string& key, base::Time at, std::string* suffix) {
  if (d.window.count() <= 0) return true;
  auto it = d.recent.find(key);
  if (it != d.recent.end()) {
    if (at - it->second.written < d.window) {
      ++it->second.left_out;
      return false;
    }
    if (it->second.left_out > 0) {
      *suffix = fmt::format(" (repeated {} more times in {})", it->second.left_out,
                            base::FormatDuration(std::chrono::duration_cast<base::Duration>(
                                at - it->second.written)));
    }
    it->second = {at, 0};
    return true;
  }
  if (d.recent.size() >= kMaxRecent) {
    for (auto i = d.recent.begin(); i != d.recent.end();) {
      i = at - i->second.written >= d.window ? d.recent.erase(i) : std::next(i);
    }
    if (d.recent.size() >= kMaxRecent) d.recent.clear();
  }
  d.recent.emplace(key, Destination::Seen{at, 0});
  return true;
}

int priorityOf(Level level) {
  if (level == Level::kWarn) return LOG_WARNING;
  if (level == Level::kError) return LOG_ERR;
  return LOG_INFO;
}

// A journal field name from an attribute's key: upper case letters, digits and underscores, not
// starting with an underscore (those are the journal's own).
std::string fieldName(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += c;
    } else {
      out += '_';
    }
  }
  while (!out.empty() && (out[0] == '_' || (out[0] >= '0' && out[0] <= '9'))) out.erase(0, 1);
  return out.substr(0, 64);
}

// One journal entry: the message with its attributes (as in the text form), the level as
// PRIORITY, the "[component]" the message starts with as COMPONENT, and each attribute as a field
// of its own.
void toJournal(Level level, std::string_view text, std::initializer_list<Attr> attrs) {
  std::string component = "main";
  if (text.starts_with('[')) {
    if (size_t end = text.find(']'); end != std::string_view::npos && end > 1 && end < 40) {
      component = std::string(text.substr(1, end - 1));
    }
  }
  std::string message = "MESSAGE=" + std::string(text);
  std::string pairs;
  for (const auto& a : attrs) appendTextPair(pairs, a.key, valueText(a.value));
  if (!pairs.empty()) message += " " + pairs;
  std::vector<std::string> fields = {std::move(message),
                                     "PRIORITY=" + std::to_string(priorityOf(level)),
                                     "COMPONENT=" + component, "SYSLOG_IDENTIFIER=kesti-agent"};
  for (const auto& a : attrs) {
    const std::string name = fieldName(a.key);
    if (name.empty() || name == "MESSAGE" || name == "PRIORITY" || name == "COMPONENT" ||
        name == "SYSLOG_IDENTIFIER") {
      continue;
    }
    fields.push_back("KESTI_" + name + "=" + valueText(a.value));
  }
  std::vector<iovec> iov;
  iov.reserve(fields.size());
  for (auto& f : fields) iov.push_back({f.data(), f.size()});
  sd_journal_sendv(iov.data(), static_cast<int>(iov.size()));
}

}  // namespace

void AlsoToJournal(bool on) {
  Destination& d = dest();
  std::lock_guard lock(d.mu);
  d.journal = on;
}

bool StartedBySystemd() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  const char* invocation = std::getenv("INVOCATION_ID");
  return (stream && *stream) || (invocation && *invocation);
}

void SetRepeatWindow(std::chrono::milliseconds window) {
  Destination& d = dest();
  std::lock_guard lock(d.mu);
  d.window = window;
  d.recent.clear();
}

void InitTo(bool json, int fd) {
  Destination& d = dest();
  std::lock_guard lock(d.mu);
  d.fd = fd;
  d.form = json ? Form::kJson : Form::kText;
}

void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  Destination& d = dest();
  const base::Time at = now();
  std::lock_guard lock(d.mu);
  std::string suffix;
  if (!admit(d, formatRecord(Form::kText, base::Time{}, level, msg, attrs), at, &suffix)) return;
  const std::string text = std::string(msg) + suffix;
  std::string line = formatRecord(d.form, at, level, text, attrs);
  if (d.form == Form::kText) line = stamp(at) + line;  // a JSON record holds its time
  writeLine(d.fd, std::move(line));
  if (d.journal) toJournal(level, text, attrs);
}

namespace {

// A plain line stays one line whatever it quotes (a command line, a file name): line breaks and
// other control characters are written escaped.
std::string oneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((u < 0x20 && c != '\t') || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out;
}

void plain(Level level, std::string_view text, bool always) {
  Destination& d = dest();
  const base::Time at = now();
  std::lock_guard lock(d.mu);
  std::string suffix;
  if (!always && !admit(d, std::string(text), at, &suffix)) return;
  std::string line = std::string(text) + suffix;
  if (d.journal) toJournal(level, line, {});
  line = stamp(at) + oneLine(line);
  writeLine(d.fd, std::move(line));
}

}  // namespace

void Plain(std::string_view text) { plain(Level::kInfo, text, false); }
void PlainAt(Level level, std::string_view text) { plain(level, text, false); }

void Fatal(std::string_view text, int status) {
  plain(Level::kError, text, true);
  // Other threads may still be running: end the process without running destructors under them.
  ::_exit(status);
}

std::string FormatRecord(bool json, std::chrono::system_clock::time_point when, Level level,
                         std::string_view msg, std::initializer_list<Attr> attrs) {
  return formatRecord(json ? Form::kJson : Form::kText, when, level, msg, attrs);
}

}  // namespace kesti::logger
