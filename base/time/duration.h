#pragma once
// Durations as signed nanosecond counts, printed and parsed exactly as Go's
// time.Duration so messages and settings read the same as the Go tool's.

#include <chrono>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace nuvrel::base {

using Duration = std::chrono::nanoseconds;

// Go's Duration.String(): "0s", "1ns", "1.5µs" (U+00B5), "2.5ms", "2.5s", "1m0s",
// "1h2m3.004s", "-1.5s". Below one second the largest fitting unit is used;
// otherwise hours, minutes and seconds, seconds carrying up to nine decimals.
// Fractions never end in zeros.
std::string FormatDuration(Duration d);

// Go's time.ParseDuration: an optional sign and a sequence of decimal numbers,
// each with an optional fraction and a unit: "1h30m", "1.5s", "-300ms", ".5h".
// Units: ns, us, µs (U+00B5 or U+03BC), ms, s, m, h. A lone "0" needs no unit.
// Errors: `time: invalid duration "x"`, `time: missing unit in duration "x"`,
// `time: unknown unit "u" in duration "x"`; values beyond the int64 range fail.
Result<Duration> ParseDuration(std::string_view s);

}  // namespace nuvrel::base
