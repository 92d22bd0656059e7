/*
 * Converts levels to and from text and maps the structured-logging scale onto them. One table
 * serves both directions: Find indexes it by value for printing, while ParseLevel scans it by name
 * and then falls back to ParseDecimal. Printing and parsing thus agree for named and unnamed
 * values alike.
 */
#include "log/level.h"

#include <array>
#include <cstdint>

#include "core/number.h"
#include "core/strings.h"

namespace logging {
namespace {

struct NamedLevel {
  Level level;
  std::string_view name;
};

// Rows must stay in ascending level order without gaps, starting at -1, because Find computes the
// row from the value.
constexpr std::array<NamedLevel, 9> kNames = {{
    {Level::kTrace, "trace"},
    {Level::kDebug, "debug"},
    {Level::kInfo, "info"},
    {Level::kWarn, "warn"},
    {Level::kError, "error"},
    {Level::kFatal, "fatal"},
    {Level::kPanic, "panic"},
    {Level::kNoLevel, ""},
    {Level::kDisabled, "disabled"},
}};

const NamedLevel* Find(Level level) {
  // Trace (-1) gives row 0 and disabled (7) row 8; -2 gives -1 and 42 gives 43, both outside the
  // table.
  int index = static_cast<int8_t>(level) + 1;
  if (index < 0 || index >= static_cast<int>(kNames.size())) return nullptr;
  return &kNames[static_cast<size_t>(index)];
}

// Decimal integer with an optional sign and at least one digit, like the usual "atoi" of the
// system's messages. False when the text is not such a number or does not fit in 64 bits.
bool ParseDecimal(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  // The limit is 2^63, the magnitude of INT64_MIN, one more than a positive number may have.
  constexpr uint64_t kLimit = static_cast<uint64_t>(INT64_MAX) + 1;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d against the limit before computing it, so the sum cannot wrap.
    if (v > (kLimit - d) / 10) return false;
    v = v * 10 + d;
  }
  if (!neg && v > static_cast<uint64_t>(INT64_MAX)) return false;
  // Negating in unsigned arithmetic also works for 2^63, which has no positive int64_t form.
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

}  // namespace

void AppendLevelName(std::string& out, Level level) {
  if (const NamedLevel* n = Find(level)) {
    out.append(n->name);
  } else {
    core::AppendInt(out, static_cast<int8_t>(level));
  }
}

std::string LevelString(Level level) {
  std::string s;
  AppendLevelName(s, level);
  return s;
}

core::Result<Level> ParseLevel(std::string_view text) {
  for (const NamedLevel& n : kNames) {
    if (core::EqualFold(text, n.name)) return n.level;
  }
  int64_t v;
  if (!ParseDecimal(text, v)) {
    return core::Fail(
        core::New("Unknown Level String: '" + std::string(text) + "', defaulting to NoLevel"));
  }
  // The range is checked before narrowing: 200 cast straight to int8_t would become -56.
  if (v < INT8_MIN || v > INT8_MAX) {
    std::string msg = "Out-Of-Bounds Level: '";
    core::AppendInt(msg, v);
    msg += "', defaulting to NoLevel";
    return core::Fail(core::New(std::move(msg)));
  }
  return static_cast<Level>(static_cast<int8_t>(v));
}

core::Error UnmarshalLevelText(Level* out, std::string_view text) {
  if (out == nullptr) return core::New("can't unmarshal a nil *Level");
  auto parsed = ParseLevel(text);
  if (!parsed) {
    *out = Level::kNoLevel;
    return parsed.error();
  }
  *out = *parsed;
  return {};
}

Level LevelFromScale(int scale) {
  // The first matching bound wins, so the tests must run upward: -7 fails the first and stops at
  // debug.
  if (scale <= -8) return Level::kTrace;
  if (scale <= -4) return Level::kDebug;
  if (scale <= 0) return Level::kInfo;
  if (scale <= 4) return Level::kWarn;
  if (scale <= 8) return Level::kError;
  return Level::kFatal;
}

}  // namespace logging
