#include "base/text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "base/utf8.h"

namespace kesti::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Characters that %q writes as escapes although they are valid: C0/C1 controls, DEL and the
// invisible format and separator characters.
bool printable(uint32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r >= 0x80 && r <= 0x9f) return false;
  switch (r) {
    case 0xad:
    case 0x2028:
    case 0x2029:
    case 0xfeff:
      return false;
    default:
      break;
  }
  if (r >= 0x200b && r <= 0x200f) return false;
  if (r >= 0x202a && r <= 0x202e) return false;
  if (r >= 0x2060 && r <= 0x2064) return false;
  return true;
}

void appendHexEscape(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += "\\x";
    out += kHex[r >> 4];
    out += kHex[r & 0xf];
    return;
  }
  int digits = r > 0xffff ? 8 : 4;
  out += digits == 8 ? "\\U" : "\\u";
  for (int i = digits - 1; i >= 0; --i) out += kHex[(r >> (4 * i)) & 0xf];
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The escapes of %q; quotes and backslashes only when quotes is set.
void appendEscaped(std::string& out, std::string_view s, bool quotes) {
  size_t i = 0;
  while (i < s.size()) {
    auto [r, size] = DecodeRune(s.substr(i));
    if (size == 0) {
      auto byte = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
      ++i;
      continue;
    }
    switch (r) {
      case '"':
        out += quotes ? "\\\"" : "\"";
        break;
      case '\\':
        out += quotes ? "\\\\" : "\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (printable(r)) {
          out.append(s.substr(i, size));
        } else {
          appendHexEscape(out, r);
        }
    }
    i += size;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  appendEscaped(out, s, true);
  out += '"';
  return out;
}

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendEscaped(out, s, false);
  return out;
}

std::string List(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

std::string MapText(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    out += v;
  }
  out += ']';
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string> SplitTrimmed(std::string_view s, char sep) {
  std::vector<std::string> out;
  while (true) {
    size_t pos = s.find(sep);
    std::string_view piece = TrimSpace(s.substr(0, pos));
    if (!piece.empty()) out.emplace_back(piece);
    if (pos == std::string_view::npos) break;
    s.remove_prefix(pos + 1);
  }
  return out;
}

std::vector<std::string_view> SplitKeepingEmpty(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    const size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

bool IsIPAddress(std::string_view s) {
  if (s.size() >= INET6_ADDRSTRLEN || s.find('\0') != std::string_view::npos) return false;
  const std::string text(s);
  in6_addr a{};
  return ::inet_pton(AF_INET, text.c_str(), &a) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), &a) == 1;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !space(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::vector<std::string> SplitNul(std::string_view s) {
  std::vector<std::string> out;
  if (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  while (!s.empty()) {
    size_t nul = s.find('\0');
    out.emplace_back(s.substr(0, nul));
    if (nul == std::string_view::npos) break;
    s.remove_prefix(nul + 1);
  }
  return out;
}

std::string_view CutUTF8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t n = max;
  // Back off over continuation bytes to the start of the sequence the cut falls into, and drop
  // that sequence unless it ends exactly at the cut.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace kesti::base
