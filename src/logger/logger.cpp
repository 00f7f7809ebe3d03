#include "logger/logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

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
};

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
  out = base::FormatLogStamp(when);
  out += ' ';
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

}  // namespace

void InitTo(bool json, int fd) {
  Destination& d = dest();
  std::lock_guard lock(d.mu);
  d.fd = fd;
  d.form = json ? Form::kJson : Form::kText;
}

void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  Destination& d = dest();
  std::lock_guard lock(d.mu);
  writeLine(d.fd, formatRecord(d.form, now(), level, msg, attrs));
}

void Plain(std::string_view text) {
  Destination& d = dest();
  std::lock_guard lock(d.mu);
  if (d.form == Form::kDefault) {
    writeLine(d.fd, base::FormatLogStamp(now()) + " " + std::string(text));
  } else {
    writeLine(d.fd, std::string(text));
  }
}

void Fatal(std::string_view text) {
  Plain(text);
  // Other threads may still be running: end the process without running destructors under them.
  ::_exit(1);
}

std::string FormatRecord(bool json, std::chrono::system_clock::time_point when, Level level,
                         std::string_view msg, std::initializer_list<Attr> attrs) {
  return formatRecord(json ? Form::kJson : Form::kText, when, level, msg, attrs);
}

}  // namespace kesti::logger
