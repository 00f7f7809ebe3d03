#include "base/time.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/text.h"

namespace kesti::base {

namespace {

// Go-style rendering of a fraction: v holds the value in units of 10^-prec; writes the digits of
// the fraction (trailing zeros removed, dot omitted when none remain) before the end of buf.
int fmtFrac(char* buf, int w, uint64_t v, int prec, uint64_t* rest) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *rest = v;
  return w;
}

int fmtInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

struct Civil {
  struct tm tm;
  int64_t nanos;
  long offset;  // seconds east of UTC
};

Civil civil(Time t, bool utc) {
  auto ns = t.time_since_epoch().count();
  int64_t secs = ns / 1000000000;
  int64_t nanos = ns % 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  Civil c{};
  time_t tt = static_cast<time_t>(secs);
  if (utc) {
    gmtime_r(&tt, &c.tm);
  } else {
    localtime_r(&tt, &c.tm);
    c.offset = c.tm.tm_gmtoff;
  }
  c.nanos = nanos;
  return c;
}

std::string formatRFC3339(const Civil& c, int frac_digits, bool utc) {
  char buf[128];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.tm.tm_year + 1900,
                        c.tm.tm_mon + 1, c.tm.tm_mday, c.tm.tm_hour, c.tm.tm_min, c.tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  if (frac_digits < 0) {
    if (c.nanos != 0) {
      char frac[16];
      std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(c.nanos));
      std::string f(frac);
      while (f.back() == '0') f.pop_back();
      out += f;
    }
  } else if (frac_digits > 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(c.nanos));
    out.append(frac, static_cast<size_t>(1 + frac_digits));
  }
  if (utc || c.offset == 0) {
    out += 'Z';
  } else {
    long off = c.offset;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    out += buf;
  }
  return out;
}

}  // namespace

std::string FormatDuration(Duration d) {
  // Largest value: "2562047h47m16.854775808s".
  char buf[32];
  int w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = neg ? -static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1000000000) {
    // Below one second: one of ns, µs or ms, with a fraction.
    int prec = 0;
    buf[--w] = 's';
    --w;
    if (u == 0) {
      return "0s";
    } else if (u < 1000) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // "µ" is two bytes in UTF-8.
      --w;
      std::memcpy(&buf[w], "\xc2\xb5", 2);
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec, &u);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = fmtFrac(buf, w, u, 9, &u);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - static_cast<size_t>(w));
}

Duration RoundDuration(Duration d, Duration unit) {
  int64_t m = unit.count();
  if (m <= 0) return d;
  int64_t n = d.count();
  int64_t r = n % m;
  if (n < 0) {
    r = -r;
    if (r + r < m) return Duration(n + r);
    if (int64_t d1 = n - m + r; d1 < n) return Duration(d1);
    return Duration(INT64_MIN);
  }
  if (r + r < m) return Duration(n - r);
  if (int64_t d1 = n + m - r; d1 > n) return Duration(d1);
  return Duration(INT64_MAX);
}

Result<Duration> ParseDuration(std::string_view text) {
  auto invalid = [&] { return Error("invalid duration " + Quote(text), ErrorKind::kInvalid); };
  std::string_view s = text;
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits past what fits are read and ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return Error("missing unit in duration " + Quote(text), ErrorKind::kInvalid);
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit;
    if (unit_text == "ns") {
      unit = 1;
    } else if (unit_text == "us" || unit_text == "\xc2\xb5s" || unit_text == "\xce\xbcs") {
      unit = 1000;
    } else if (unit_text == "ms") {
      unit = 1000000;
    } else if (unit_text == "s") {
      unit = 1000000000;
    } else if (unit_text == "m") {
      unit = 60 * uint64_t{1000000000};
    } else if (unit_text == "h") {
      unit = 3600 * uint64_t{1000000000};
    } else {
      return Error("unknown unit " + Quote(unit_text) + " in duration " + Quote(text),
                   ErrorKind::kInvalid);
    }
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  if (neg) return Duration(static_cast<int64_t>(-d));
  if (d > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

std::string FormatRFC3339Nano(Time t) { return formatRFC3339(civil(t, true), -1, true); }
std::string FormatRFC3339(Time t) { return formatRFC3339(civil(t, true), 0, true); }
std::string FormatRFC3339Local(Time t, int frac_digits) {
  return formatRFC3339(civil(t, false), frac_digits, false);
}
std::string FormatRFC3339At(Time t, int offset_seconds, int frac_digits) {
  Civil c = civil(t + std::chrono::seconds(offset_seconds), true);
  c.offset = offset_seconds;
  return formatRFC3339(c, frac_digits, false);
}

Result<Time> ParseRFC3339(std::string_view s, int* offset_seconds) {
  auto bad = [&] { return Error("not an RFC 3339 time: " + Quote(s), ErrorKind::kInvalid); };
  size_t i = 0;
  auto digits = [&](size_t n, int& out) {
    out = 0;
    for (size_t k = 0; k < n; ++k, ++i) {
      if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  auto sep = [&](char c) {
    if (i >= s.size() || std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(c)) {
      return false;
    }
    ++i;
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!digits(4, year) || !sep('-') || !digits(2, month) || !sep('-') || !digits(2, day) ||
      !sep('T') || !digits(2, hour) || !sep(':') || !digits(2, minute) || !sep(':') ||
      !digits(2, second)) {
    return bad();
  }
  // Nanoseconds since 1970 in 64 bits reach from 1678 to 2262.
  if (year < 1678 || year > 2261) return bad();
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return bad();
  }
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t n = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++n) {
      if (n < 9) nanos = nanos * 10 + (s[i] - '0');
    }
    if (n == 0 || n > 9) return bad();
    for (; n < 9; ++n) nanos *= 10;
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i++] == '-' ? -1 : 1, oh, om;
    if (!digits(2, oh) || !sep(':') || !digits(2, om) || oh > 23 || om > 59) return bad();
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  if (offset_seconds) *offset_seconds = offset;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  int64_t secs = static_cast<int64_t>(::timegm(&tm)) - offset;
  return Time{std::chrono::seconds(secs)} +
         std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(nanos));
}

}  // namespace kesti::base
