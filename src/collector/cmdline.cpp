#include "collector/cmdline.h"

#include <algorithm>

#include "base/text.h"

namespace kesti::collector {

namespace {

// The markers, in the order they are tried at each position (the first that matches wins), each
// with what must follow it before the value: the match of
//   (--password[= ]|--passwd[= ]|-p\s+|--token[= ]|--secret[= ]|--key[= ]|--api[_-]?key[= ]|
//    Authorization:\s*\S+\s*|Bearer\s+|password=|passwd=|token=|secret=|api_key=|apikey=)(\S+)
// without case, by a plain scan: a regular expression engine spent tens of microseconds a
// command line, at every process start. "-p" is a password only after a program whose -p is
// one (kPasswordP); elsewhere it is a port (nc, ssh, nmap) or a path.
enum class Tail { kNone, kEqualsOrSpace, kSpaces, kApiKey, kAuthorization };
struct Marker {
  std::string_view word;  // lower case
  Tail tail;
};
constexpr Marker kMarkers[] = {
    {"--password", Tail::kEqualsOrSpace},
    {"--passwd", Tail::kEqualsOrSpace},
    {"-p", Tail::kSpaces},
    {"--token", Tail::kEqualsOrSpace},
    {"--secret", Tail::kEqualsOrSpace},
    {"--key", Tail::kEqualsOrSpace},
    {"--api", Tail::kApiKey},
    {"authorization:", Tail::kAuthorization},
    {"bearer", Tail::kSpaces},
    {"password=", Tail::kNone},
    {"passwd=", Tail::kNone},
    {"token=", Tail::kNone},
    {"secret=", Tail::kNone},
    {"api_key=", Tail::kNone},
    {"apikey=", Tail::kNone},
};

// Programs whose -p takes a password.
constexpr std::string_view kPasswordP[] = {
    "mysql",        "mysqldump",     "mysqladmin",   "mysqlimport",   "mysqlshow",
    "mysqlcheck",   "mariadb",       "mariadb-dump", "mariadb-admin", "mariadb-import",
    "mariadb-show", "mariadb-check", "sshpass"};

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool wordAt(std::string_view s, size_t at, std::string_view word) {
  if (s.size() - at < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    if (lower(s[at + k]) != word[k]) return false;
  }
  return true;
}

size_t skipSpaces(std::string_view s, size_t at) {
  while (at < s.size() && isSpace(s[at])) ++at;
  return at;
}

size_t skipWord(std::string_view s, size_t at) {
  while (at < s.size() && !isSpace(s[at])) ++at;
  return at;
}

// Where the value starts when marker matches at `at` (npos: it does not).
size_t valueStart(std::string_view s, size_t at, const Marker& m) {
  if (!wordAt(s, at, m.word)) return std::string_view::npos;
  size_t j = at + m.word.size();
  auto equalsOrSpace = [&](size_t k) {
    return k < s.size() && (s[k] == '=' || s[k] == ' ') ? k + 1 : std::string_view::npos;
  };
  switch (m.tail) {
    case Tail::kNone:
      break;
    case Tail::kEqualsOrSpace:
      j = equalsOrSpace(j);
      break;
    case Tail::kSpaces:
      j = j < s.size() && isSpace(s[j]) ? skipSpaces(s, j) : std::string_view::npos;
      break;
    case Tail::kApiKey: {
      // [_-]? is tried with the character first, then without.
      size_t found = std::string_view::npos;
      if (j < s.size() && (s[j] == '_' || s[j] == '-') && wordAt(s, j + 1, "key")) {
        found = equalsOrSpace(j + 4);
      }
      if (found == std::string_view::npos && wordAt(s, j, "key")) found = equalsOrSpace(j + 3);
      j = found;
      break;
    }
    case Tail::kAuthorization: {
      // \s*\S+\s* then the value: the scheme's word and the blanks after it stay; with no word
      // after the scheme, the last character of the scheme is the value.
      const size_t scheme = skipSpaces(s, j);
      const size_t scheme_end = skipWord(s, scheme);
      if (scheme_end == scheme) return std::string_view::npos;
      const size_t next = skipSpaces(s, scheme_end);
      if (next < s.size()) return next;
      return scheme_end - scheme >= 2 ? scheme_end - 1 : std::string_view::npos;
    }
  }
  if (j == std::string_view::npos || j >= s.size() || isSpace(s[j])) return std::string_view::npos;
  return j;
}

// Whether the word at `at` names a program whose -p is a password (quotes and a directory
// before its name left aside).
bool passwordPProgram(std::string_view s, size_t at) {
  std::string_view word = s.substr(at, skipWord(s, at) - at);
  while (!word.empty() && (word.front() == '\'' || word.front() == '"')) word.remove_prefix(1);
  if (const size_t slash = word.rfind('/'); slash != std::string_view::npos) {
    word.remove_prefix(slash + 1);
  }
  return std::find(std::begin(kPasswordP), std::end(kPasswordP), word) != std::end(kPasswordP);
}

}  // namespace

std::string RedactCmdline(std::string_view cmdline) {
  std::string out;
  out.reserve(cmdline.size());
  bool password_p = false;  // a program whose -p is a password came before
  for (size_t i = 0; i < cmdline.size();) {
    if ((i == 0 || isSpace(cmdline[i - 1])) && !isSpace(cmdline[i]) && !password_p) {
      password_p = passwordPProgram(cmdline, i);
    }
    size_t value = std::string_view::npos;
    for (const auto& m : kMarkers) {
      if (m.word == "-p" && !password_p) continue;
      if ((value = valueStart(cmdline, i, m)) != std::string_view::npos) break;
    }
    if (value == std::string_view::npos) {
      out += cmdline[i++];
      continue;
    }
    out.append(cmdline.substr(i, value - i)).append("[REDACTED]");
    i = skipWord(cmdline, value);
  }
  return out;
}

std::string ReportedCmdline(const std::vector<std::string>& argv, size_t max) {
  std::string joined;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += argv[i];
  }
  return std::string(base::CutUTF8(RedactCmdline(joined), max));
}

}  // namespace kesti::collector
