// Durations and times: the types, the compact duration text, the configuration's duration grammar
// and RFC 3339.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kesti::base {

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// Compact duration text: 1h2m3.5s, 1m5s, 2.345s, 1.5ms, 0s.
std::string FormatDuration(Duration d);

// Rounds d to a multiple of unit, halves away from zero (unit > 0).
Duration RoundDuration(Duration d, Duration unit);

// The configuration's duration grammar: an optional sign, then one or more decimal numbers with
// optional fractions, each followed by a unit (ns, us, µs, μs, ms, s, m, h); "0" alone is accepted.
Result<Duration> ParseDuration(std::string_view s);

// RFC 3339 in UTC with a "Z", fractional seconds to the nanosecond with trailing zeros removed.
std::string FormatRFC3339Nano(Time t);
// RFC 3339 in UTC with a "Z", whole seconds.
std::string FormatRFC3339(Time t);
// RFC 3339 in the local time zone with its offset ("Z" for UTC); frac_digits is 0, 3, or -1 for
// nanoseconds with trailing zeros removed.
std::string FormatRFC3339Local(Time t, int frac_digits = 0);
// RFC 3339 at a fixed offset (seconds east of UTC; "Z" for 0), as FormatRFC3339Local.
std::string FormatRFC3339At(Time t, int offset_seconds, int frac_digits = 0);
// Reads "2006-01-02T15:04:05Z" or with a fraction of up to nine digits and a "+hh:mm"/"-hh:mm"
// offset, years 1678 to 2261 (what the time type holds); kInvalid for anything else. The offset
// the text gave, in seconds east of UTC, goes to offset_seconds when given.
Result<Time> ParseRFC3339(std::string_view s, int* offset_seconds = nullptr);

}  // namespace kesti::base
