/*
 * Converts between duration text and a signed 64-bit count of nanoseconds. Parsing eats
 * number-and-unit pairs from the front of a view, sums them as unsigned magnitudes and applies the
 * sign last. Formatting fills a fixed buffer from its end towards its start, because digits come
 * out lowest first. Its helpers take the index of the first used byte and return the new one.
 */
#include "core/duration.h"

#include <cstdint>
#include <limits>

#include "core/strings.h"

namespace core {
namespace {

Error Invalid(std::string_view orig) { return New("time: invalid duration " + Quote(orig)); }

// Leading decimal digits of s as an integer; `overflow` set when it does not fit 63 bits.
uint64_t LeadingInt(std::string_view& s, bool& overflow) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Keeps the next step within 64 bits: x is at most 922337203685477580 here, so x * 10 + 9
    // cannot wrap before the exact check below.
    if (x > (uint64_t{1} << 63) / 10) {
      overflow = true;
      return 0;
    }
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > (uint64_t{1} << 63)) {
      overflow = true;
      return 0;
    }
  }
  s.remove_prefix(i);
  return x;
}

// Leading fraction digits: value x and its scale (10^digits), ignoring digits beyond precision.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  scale = 1;
  x = 0;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Digits beyond the precision are still consumed, so that the unit comes next, but they change
    // neither x nor scale.
    if (overflow) continue;
    if (x > (std::numeric_limits<int64_t>::max() - 9) / 10) {
      overflow = true;
      continue;
    }
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    scale *= 10;
  }
  s.remove_prefix(i);
}

}  // namespace

Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; the sign is already gone, so "-0" passes too.
  if (s == "0") return Duration(0);
  if (s.empty()) return Fail(Invalid(orig));
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Fail(Invalid(orig));
    bool overflow = false;
    size_t before = s.size();
    uint64_t v = LeadingInt(s, overflow);
    if (overflow) return Fail(Invalid(orig));
    bool pre = s.size() != before;
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t b2 = s.size();
      LeadingFraction(s, f, scale);
      post = s.size() != b2;
    }
    // One side of the dot is enough: ".5s" and "5.s" pass, a lone "." does not.
    if (!pre && !post) return Fail(Invalid(orig));
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return Fail(New("time: missing unit in duration " + Quote(orig)));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit;
    if (u == "ns")
      unit = 1;
    else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs")
      unit = 1000;
    else if (u == "ms")
      unit = 1000000;
    else if (u == "s")
      unit = 1000000000;
    else if (u == "m")
      unit = 60000000000ULL;
    else if (u == "h")
      unit = 3600000000000ULL;
    else
      return Fail(New("time: unknown unit " + Quote(u) + " in duration " + Quote(orig)));
    // Tested by division so the product cannot overflow. For hours the limit is 2562047, so
    // "2562048h" is refused.
    if (v > (uint64_t{1} << 63) / unit) return Fail(Invalid(orig));
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale is 10, which adds 5 * (3600000000000 / 10) = 1800000000000
      // ns, or 30 minutes.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > (uint64_t{1} << 63)) return Fail(Invalid(orig));
    }
    d += v;
    if (d > (uint64_t{1} << 63)) return Fail(Invalid(orig));
  }
  if (neg) return Duration(-static_cast<int64_t>(d));
  // A positive result must fit int64_t, whose maximum is one below the 2^63 bound used above.
  if (d > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Fail(Invalid(orig));
  return Duration(static_cast<int64_t>(d));
}

namespace {
// Writes v/10^prec with trailing fraction zeros (and a bare dot) dropped into the front of buf.
int FormatFrac(char* buf, int w, uint64_t v, int prec, uint64_t& out) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    // Digits arrive from the right, so nothing is written until the first nonzero one. With v =
    // 1500 and prec = 3, two zeros are skipped, ".5" is written and out becomes 1.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  out = v;
  return w;
}
int FormatInt(char* buf, int w, uint64_t v) {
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
}  // namespace

std::string FormatDuration(Duration dur) {
  // The longest text, "-2562047h47m16.854775808s", takes 25 bytes.
  char buf[32];
  int w = sizeof buf;
  int64_t d = dur.count();
  // Adding 1 before negating avoids overflow for the smallest int64_t: -2 becomes 1, then 2.
  uint64_t u = d < 0 ? static_cast<uint64_t>(-(d + 1)) + 1 : static_cast<uint64_t>(d);
  bool neg = d < 0;
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    // Reserves the byte before 's' for the unit's prefix, which the branches below fill in.
    --w;
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // "µs": two bytes for µ.
      buf[w--] = '\xB5';
      buf[w] = '\xC2';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = FormatFrac(buf, w, u, prec, u);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FormatFrac(buf, w, u, 9, u);
    // 90 seconds writes "30" here and leaves u = 1 for the minutes. Lower units are written even
    // when zero, hence "1h0m0s".
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace core
