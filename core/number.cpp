/*
 * Turns numbers into text with std::to_chars in a stack buffer and appends the result to the
 * caller's string, leaving what it already holds.
 */
#include "core/number.h"

#include <charconv>
#include <cmath>

namespace core {

void AppendFloat(std::string& out, double v, int bits) {
  char buf[64];
  double abs = std::fabs(v);
  bool exp;
  if (bits == 32) {
    // The limits are compared in float precision: 1e-6f widened to double lies just below 1e-6 and
    // would wrongly get an exponent.
    float f = static_cast<float>(abs);
    exp = abs != 0 && (f < 1e-6f || f >= 1e21f);
  } else {
    exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  }
  auto fmt = exp ? std::chars_format::scientific : std::chars_format::fixed;
  std::to_chars_result r = bits == 32
                               ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), fmt)
                               : std::to_chars(buf, buf + sizeof buf, v, fmt);
  char* end = r.ptr;
  if (exp) {
    // "e-07" becomes "e-7"; positive exponents here always have two digits already.
    size_t n = static_cast<size_t>(end - buf);
    // For "1e-07" the 7 moves over the 0, giving "1e-7"; "5e-324" does not match.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --end;
    }
  }
  out.append(buf, end);
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace core
