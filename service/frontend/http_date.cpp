/*
 * Converts between Unix seconds and the date text of HTTP. Formatting splits the seconds into a
 * day number and a time of day, then turns the day number into a calendar date. Parsing tries
 * three layouts in turn and hands the first full match to Build, which checks the field ranges and
 * does the arithmetic the other way. Both directions use the same day count, so the constants in
 * DaysFromCivil and CivilFromDays must change together.
 */
#include "service/frontend/http_date.h"

#include <array>
#include <cstdio>

namespace bridge {
namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years run from March here, so January and February count to the year before and a leap day is
  // the last day of its year.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the March-based year, with March as month 0: 6 November gives (153 * 8 + 2) / 5 + 6 - 1
  // = 250.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years or 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // 1994-11-06 gives 4 * 146097 + 144155 - 719468 = 9075.
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, int* m, int* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last day of an era, 146096, gives 145999 /
  // 365 = 399; without the last term it would give 400, a year past the era.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

// A cursor over the text with the few token readers the three forms need.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool Lit(std::string_view lit) {
    if (!s_.starts_with(lit)) return false;
    s_.remove_prefix(lit.size());
    return true;
  }
  // Exactly `n` digits.
  bool Digits(size_t n, int* out) {
    if (s_.size() < n) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (s_[i] < '0' || s_[i] > '9') return false;
      v = v * 10 + (s_[i] - '0');
    }
    // The cursor moves only once all `n` characters have proved to be digits.
    s_.remove_prefix(n);
    *out = v;
    return true;
  }
  // One name of `names`, exact case.
  template <size_t N>
  bool Name(const std::array<std::string_view, N>& names, int* index) {
    for (size_t i = 0; i < N; ++i) {
      if (s_.starts_with(names[i])) {
        s_.remove_prefix(names[i].size());
        *index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  // "hh:mm:ss".
  bool Clock(int* h, int* mi, int* sec) {
    return Digits(2, h) && Lit(":") && Digits(2, mi) && Lit(":") && Digits(2, sec);
  }
  bool Done() const { return s_.empty(); }

 private:
  std::string_view s_;
};

bool ValidDate(int y, int m, int d, int h, int mi, int s) {
  static constexpr int kDaysIn[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1 || h > 23 || mi > 59 || s > 60) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  int limit = m == 2 ? (leap ? 29 : 28) : kDaysIn[m - 1];
  return d <= limit;
}

std::optional<int64_t> Build(int y, int m, int d, int h, int mi, int s) {
  if (!ValidDate(y, m, d, h, mi, s)) return std::nullopt;
  // ValidDate lets 60 through for this step, in whichever minute it occurs.
  if (s == 60) s = 59;  // a leap second reads as the second before it
  return DaysFromCivil(y, m, d) * 86400 + h * 3600 + mi * 60 + s;
}

}  // namespace

std::string FormatHttpDate(int64_t unix_sec) {
  int64_t days = unix_sec / 86400;
  int64_t secs = unix_sec % 86400;
  // Division truncates toward zero, so times before 1970 need a floor: -1 becomes day -1, second
  // 86399, which is 23:59:59 on 31 December 1969.
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  int64_t y;
  int m, d;
  CivilFromDays(days, &y, &m, &d);
  // Adding 11 (4 for Thursday plus 7) keeps the sum positive when `days % 7` is negative: day -1
  // gives 10 % 7 = 3, Wednesday.
  int64_t wday = (days % 7 + 11) % 7;  // 1970-01-01 was a Thursday
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04lld %02d:%02d:%02d GMT",
                std::string(kDays[static_cast<size_t>(wday)]).c_str(), d,
                std::string(kMonths[static_cast<size_t>(m - 1)]).c_str(), static_cast<long long>(y),
                static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                static_cast<int>(secs % 60));
  return buf;
}

std::optional<int64_t> ParseHttpDate(std::string_view text) {
  int wd, d, mon, y, h, mi, s;
  {  // IMF-fixdate
    Scanner sc(text);
    if (sc.Name(kDays, &wd) && sc.Lit(", ") && sc.Digits(2, &d) && sc.Lit(" ") &&
        sc.Name(kMonths, &mon) && sc.Lit(" ") && sc.Digits(4, &y) && sc.Lit(" ") &&
        sc.Clock(&h, &mi, &s) && sc.Lit(" GMT") && sc.Done()) {
      return Build(y, mon + 1, d, h, mi, s);
    }
  }
  {  // RFC 850
    // A new cursor is needed because a failed attempt may have consumed text: "Sunday" already
    // lost its "Sun" to kDays above.
    Scanner sc(text);
    if (sc.Name(kLongDays, &wd) && sc.Lit(", ") && sc.Digits(2, &d) && sc.Lit("-") &&
        sc.Name(kMonths, &mon) && sc.Lit("-") && sc.Digits(2, &y) && sc.Lit(" ") &&
        sc.Clock(&h, &mi, &s) && sc.Lit(" GMT") && sc.Done()) {
      return Build(y < 70 ? 2000 + y : 1900 + y, mon + 1, d, h, mi, s);
    }
  }
  {  // asctime: the day is two digits or a blank and one digit
    Scanner sc(text);
    // The separator after the month comes first, so "Nov  6" still has one blank left for the
    // one-digit branch, while "Nov 16" goes to the two-digit one.
    if (sc.Name(kDays, &wd) && sc.Lit(" ") && sc.Name(kMonths, &mon) && sc.Lit(" ") &&
        ((sc.Lit(" ") && sc.Digits(1, &d)) || sc.Digits(2, &d)) && sc.Lit(" ") &&
        sc.Clock(&h, &mi, &s) && sc.Lit(" ") && sc.Digits(4, &y) && sc.Done()) {
      return Build(y, mon + 1, d, h, mi, s);
    }
  }
  return std::nullopt;
}

}  // namespace bridge
