// UTF-8 decoding with the strict rules of the JSON and %q writers: overlong forms, surrogates and
// values past U+10FFFF are invalid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace kesti::base {

// Decodes the rune at the start of s: {rune, length}, or {0, 0} when the bytes there are not a
// valid UTF-8 sequence (the caller then treats one byte as invalid). s must not be empty.
inline std::pair<uint32_t, std::size_t> DecodeRune(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  std::size_t n;
  uint32_t r;
  uint8_t lo = 0x80, hi = 0xbf;
  if (c0 >= 0xc2 && c0 <= 0xdf) {
    n = 2;
    r = c0 & 0x1f;
  } else if (c0 >= 0xe0 && c0 <= 0xef) {
    n = 3;
    r = c0 & 0x0f;
    if (c0 == 0xe0) lo = 0xa0;
    if (c0 == 0xed) hi = 0x9f;
  } else if (c0 >= 0xf0 && c0 <= 0xf4) {
    n = 4;
    r = c0 & 0x07;
    if (c0 == 0xf0) lo = 0x90;
    if (c0 == 0xf4) hi = 0x8f;
  } else {
    return {0, 0};
  }
  if (s.size() < n) return {0, 0};
  for (std::size_t i = 1; i < n; ++i) {
    uint8_t c = b(i);
    if (c < (i == 1 ? lo : 0x80) || c > (i == 1 ? hi : 0xbf)) return {0, 0};
    r = (r << 6) | (c & 0x3f);
  }
  return {r, n};
}

}  // namespace kesti::base
