#pragma once
// Severity levels of log events and their names.
//
// A `Level` is a signed 8-bit number. The named values are trace (-1) through panic (5), the
// "no level" value (6, an event without a "level" field) and "disabled" (7, events that are built
// but never written). Any other value is valid and prints as its decimal number.
//
// Thread safety: pure functions and values.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace logging {

enum class Level : int8_t {
  kTrace = -1,
  kDebug = 0,
  kInfo = 1,
  kWarn = 2,
  kError = 3,
  kFatal = 4,
  kPanic = 5,
  kNoLevel = 6,
  kDisabled = 7,
};

// The name written in the "level" field and accepted by ParseLevel: "trace", "debug", "info",
// "warn", "error", "fatal", "panic", "" (no level), "disabled"; other values as decimal text.
std::string LevelString(Level level);

// Appends LevelString(level) to `out` without allocating.
void AppendLevelName(std::string& out, Level level);

// Case-insensitive match against the names above (the empty text is kNoLevel); else a decimal
// integer (optional sign) in -128..127. Errors (the caller should then use kNoLevel, as the texts
// say): "Unknown Level String: '<text>', defaulting to NoLevel" when the text is not a number,
// "Out-Of-Bounds Level: '<n>', defaulting to NoLevel" when it lies outside the range.
core::Result<Level> ParseLevel(std::string_view text);

// Text unmarshalling in the shape decoders use: parses `text` into `*out`. A null `out` fails with
// "can't unmarshal a nil *Level"; a parse error leaves kNoLevel in `*out` and returns the error.
core::Error UnmarshalLevelText(Level* out, std::string_view text);

// Maps a level on the conventional structured-logging scale (debug -4, info 0, warn 4, error 8) to
// a Level: <= -8 trace, -7..-4 debug, -3..0 info, 1..4 warn, 5..8 error, above 8 fatal.
Level LevelFromScale(int scale);

constexpr bool AtLeast(Level a, Level b) {
  return static_cast<int8_t>(a) >= static_cast<int8_t>(b);
}

}  // namespace logging
