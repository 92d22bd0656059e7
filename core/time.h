#pragma once
// Wall-clock instants with a zone offset, and their RFC 3339 text.
//
// A `Time` is an instant (seconds and nanoseconds since the Unix epoch) plus the zone offset it is
// shown in. The default value is the zero time, 0001-01-01T00:00:00Z, which means "unset".
// Comparisons look at the instant only, never at the offset.
//
// Thread safety: a Time is a value; `Now()` reads the process's zone and may be called from any
// thread.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/duration.h"
#include "core/error.h"

namespace core {

class Time {
 public:
  // Unix seconds of 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroUnix = -62135596800;

  Time() = default;  // the zero time
  // REQUIRES: 0 <= nsec < 1e9; offset in seconds east of UTC.
  static Time FromUnix(int64_t sec, int32_t nsec, int32_t offset_seconds = 0);
  static Time FromUnixNano(int64_t ns, int32_t offset_seconds = 0);

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  int64_t UnixSeconds() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  // Nanoseconds since the epoch; saturates outside the years 1678..2262.
  int64_t UnixNano() const;
  int32_t OffsetSeconds() const { return offset_; }

  Time UTC() const { return In(0); }
  Time In(int32_t offset_seconds) const;
  // The same instant shown in the process's local zone.
  Time Local() const;

  Time Add(Duration d) const;
  Duration Sub(const Time& earlier) const;  // saturating
  bool Before(const Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool After(const Time& o) const { return o.Before(*this); }
  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }

  // RFC 3339 with up to nine fractional digits, trailing zeros dropped (none when the fraction is
  // zero), "Z" for offset zero else ±hh:mm. Example: 2026-01-02T03:04:05.5+01:00.
  std::string FormatRFC3339Nano() const;
  // RFC 3339 with whole seconds: 2026-01-02T03:04:05Z.
  std::string FormatRFC3339() const;
  // Appending forms that do not allocate when `out` has room.
  void AppendRFC3339Nano(std::string& out) const;
  void AppendRFC3339(std::string& out) const;

  // Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±hh:mm)" (fraction of 1 to 9 digits).
  static Result<Time> ParseRFC3339(std::string_view text);

 private:
  void Append(std::string& out, bool nanos) const;
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// The current time in the process's local zone (its offset looked up once per thread and UTC
// minute).
Time Now();
// The offset of the process's local zone at instant `unix_sec`, in seconds east of UTC.
int32_t LocalOffset(int64_t unix_sec);

// An injectable source of the current time (stores, clients and drivers take one).
using Clock = std::function<Time()>;

}  // namespace core
