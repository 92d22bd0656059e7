#pragma once
// Durations in the option syntax: a decimal number with a unit, possibly several in a row
// ("300ms", "15s", "1m30s", "-1.5h"); units ns, us (also µs), ms, s, m, h; "0" alone is allowed.
//
// Thread safety: pure functions.
#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace core {

using Duration = std::chrono::nanoseconds;

// Parses `text`. Errors: `time: invalid duration "x"`, `time: missing unit in duration "x"`,
// `time: unknown unit "u" in duration "x"` (the text in double quotes with escapes).
Result<Duration> ParseDuration(std::string_view text);

// The canonical text: "0s", "1.5µs", "300ms", "15s", "1m30s", "1h0m0s", "-2s".
std::string FormatDuration(Duration d);

}  // namespace core
