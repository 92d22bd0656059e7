/*
 * Converts between instants, civil dates and RFC 3339 text. An instant is held as floored seconds
 * plus a nanosecond part that counts forward, also before 1970, and the arithmetic here keeps it
 * that way. Formatting shifts the seconds by the offset and splits them into date and time;
 * parsing runs the same path backwards. Now reads the system clock and attaches a cached local
 * offset.
 */
#include "core/time.h"

#include <time.h>

#include <chrono>
#include <limits>

namespace core {
namespace {

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that a leap day falls at the end of its year; January and
  // February belong to the year before.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. The adjustment for negative years makes the division
  // round down, which keeps yoe within 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: March 1 gives 0, and January 1 gives (153 * 10 + 2) / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01. For 1970-01-01 itself, era 4 and
  // doe 135080 give 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out the leap days before dividing by 365. On the era's last day, 146096,
  // they leave 145999 and so year 399; without the last term it would be 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// C++ division rounds toward zero; this subtracts one when the signs differ and there is a
// remainder, so FloorDiv(-1, 1000000000) is -1, not 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// REQUIRES: v <= 99, as larger values would not give two digits.
void Put2(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

}  // namespace

// Stores the parts unchecked; Add, Before, Equal and Append rely on nsec being in range.
Time Time::FromUnix(int64_t sec, int32_t nsec, int32_t offset_seconds) {
  Time t;
  t.sec_ = sec;
  t.nsec_ = nsec;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::FromUnixNano(int64_t ns, int32_t offset_seconds) {
  // Rounding down keeps the nanosecond part non-negative: -1 becomes second -1 with 999999999
  // nanoseconds.
  int64_t sec = FloorDiv(ns, 1000000000);
  return FromUnix(sec, static_cast<int32_t>(ns - sec * 1000000000), offset_seconds);
}

int64_t Time::UnixNano() const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The margin of one second leaves room for nsec_, so the sum below cannot overflow. The zero
  // time is far below the lower limit and yields kMin.
  if (sec_ > kMax / 1000000000 - 1) return kMax;
  if (sec_ < kMin / 1000000000 + 1) return kMin;
  return sec_ * 1000000000 + nsec_;
}

Time Time::In(int32_t offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

// The offset is looked up for this instant, not for today, so summer and winter times each get
// their own.
Time Time::Local() const { return In(LocalOffset(sec_)); }

Time Time::Add(Duration d) const {
  int64_t n = d.count();
  int64_t sec = sec_ + FloorDiv(n, 1000000000);
  // Both parts are below one second, also for a negative d, so a single carry is enough: 0.9 s
  // plus 200 ms gives 1100000000, which becomes one second and 100000000.
  int64_t ns = nsec_ + (n - FloorDiv(n, 1000000000) * 1000000000);
  if (ns >= 1000000000) {
    ++sec;
    ns -= 1000000000;
  }
  return FromUnix(sec, static_cast<int32_t>(ns), offset_);
}

Duration Time::Sub(const Time& earlier) const {
  // 128 bits are needed because the zero time alone lies about 6.2e19 nanoseconds before the
  // epoch, beyond int64_t.
  __int128 a = static_cast<__int128>(sec_) * 1000000000 + nsec_;
  __int128 b = static_cast<__int128>(earlier.sec_) * 1000000000 + earlier.nsec_;
  __int128 d = a - b;
  if (d > std::numeric_limits<int64_t>::max()) return Duration::max();
  if (d < std::numeric_limits<int64_t>::min()) return Duration::min();
  return Duration(static_cast<int64_t>(d));
}

void Time::Append(std::string& out, bool nanos) const {
  // The shifted seconds are split as if they were UTC; the suffix written at the end tells the
  // reader the shift.
  int64_t local = sec_ + offset_;
  int64_t days = FloorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  if (y < 0 || y > 9999) y = y < 0 ? 0 : 9999;  // RFC 3339 has four year digits
  auto yy = static_cast<unsigned>(y);
  Put2(out, yy / 100);
  Put2(out, yy % 100);
  out += '-';
  Put2(out, m);
  out += '-';
  Put2(out, d);
  out += 'T';
  Put2(out, static_cast<unsigned>(secs / 3600));
  out += ':';
  Put2(out, static_cast<unsigned>(secs / 60 % 60));
  out += ':';
  Put2(out, static_cast<unsigned>(secs % 60));
  // Digits are filled from the right so leading zeros stay: 1000 becomes "000001000", then
  // ".000001" once trimmed. A non-zero nsec_ leaves at least one digit.
  if (nanos && nsec_ != 0) {
    char frac[9];
    int32_t v = nsec_;
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    int n = 9;
    while (n > 0 && frac[n - 1] == '0') --n;
    out += '.';
    out.append(frac, n);
  }
  if (offset_ == 0) {
    out += 'Z';
  } else {
    int32_t off = offset_;
    // The sign is written first and the magnitude made positive, so -19800 gives 330 minutes and
    // "-05:30".
    out += off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    int32_t mins = off / 60;
    Put2(out, static_cast<unsigned>(mins / 60));
    out += ':';
    Put2(out, static_cast<unsigned>(mins % 60));
  }
}

void Time::AppendRFC3339Nano(std::string& out) const { Append(out, true); }
void Time::AppendRFC3339(std::string& out) const { Append(out, false); }

std::string Time::FormatRFC3339Nano() const {
  std::string s;
  s.reserve(40);
  Append(s, true);
  return s;
}

std::string Time::FormatRFC3339() const {
  std::string s;
  s.reserve(32);
  Append(s, false);
  return s;
}

Result<Time> Time::ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(New("parsing time \"" + std::string(s) + "\": not RFC 3339")); };
  // Reads exactly n digits at pos; fails on a short text or any other character, signs and blanks
  // included.
  auto num = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // The length check comes before the first s[...] access: 19 characters of date and time plus at
  // least one for the zone.
  if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' ||
      !num(8, 2, d) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' ||
      !num(14, 2, mi) || s[16] != ':' || !num(17, 2, se)) {
    return bad();
  }
  // February is listed with 29 days and the leap test refuses the 29th in other years. The month
  // is checked before it indexes the table.
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 ||
      mi > 59 || se > 59) {
    return bad();
  }
  size_t pos = 19;
  int32_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t n = pos - start;
    if (n == 0 || n > 9) return bad();
    // Pads the fraction to nine digits, so ".5" becomes 500000000.
    for (size_t i = 0; i < 9; ++i) nsec = nsec * 10 + (i < n ? s[start + i] - '0' : 0);
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!num(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // The text shows local time, so the offset is subtracted to reach UTC: 04:04:05+01:00 is
  // 03:04:05Z.
  int64_t sec = days * 86400 + h * 3600 + mi * 60 + se - offset;
  return FromUnix(sec, nsec, offset);
}

int32_t LocalOffset(int64_t unix_sec) {
  time_t t = static_cast<time_t>(unix_sec);
  struct tm tm;
  // A failed conversion falls back to UTC.
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

Time Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  Time t = Time::FromUnixNano(ns);
  // The zone's offset is looked up once per thread and UTC minute: the lookup takes a lock
  // shared by the whole process, and offsets change only at whole minutes.
  thread_local int64_t cached_minute = std::numeric_limits<int64_t>::min();
  thread_local int32_t cached_offset = 0;
  const int64_t minute = FloorDiv(t.UnixSeconds(), 60);
  // The initial minimum matches no real minute, so a thread's first call does the lookup.
  if (minute != cached_minute) {
    cached_offset = LocalOffset(t.UnixSeconds());
    cached_minute = minute;
  }
  return t.In(cached_offset);
}

}  // namespace core
