#include "base/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "base/utf8.h"

namespace kesti::base {

namespace {
constexpr char kHex[] = "0123456789abcdef";
}

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      out.append(s, start, i - start);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
      }
      start = ++i;
      continue;
    }
    auto [r, n] = DecodeRune(s.substr(i));
    if (n == 0) {
      out.append(s, start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out.append(s, start, i - start);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      start = i + n;
    }
    i += n;
  }
  out.append(s, start, s.size() - start);
  out += '"';
}

namespace {

template <typename F>
bool appendNumber(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "NaN";
    return false;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return false;
  }
  char buf[64];
  F a = std::fabs(v);
  bool exp_form = a != 0 && (a < F(1e-6) || a >= F(1e21));
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           exp_form ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  if (!exp_form) {
    out.append(text);
    return true;
  }
  // to_chars writes at least two exponent digits (1e-07); the wire form has none to spare.
  size_t e = text.find('e');
  out.append(text.substr(0, e + 1));
  std::string_view exp = text.substr(e + 1);
  char sign = '+';
  if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) {
    sign = exp[0];
    exp.remove_prefix(1);
  }
  while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
  out += sign;
  out.append(exp);
  return true;
}

}  // namespace

bool AppendJsonNumber(std::string& out, double v) { return appendNumber(out, v); }
bool AppendJsonNumber(std::string& out, float v) { return appendNumber(out, v); }

}  // namespace kesti::base
