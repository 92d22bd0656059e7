/*
 * Turns a Range header into start and length pairs that lie within the content. The list is read
 * element by element; a syntax error or an exceeded limit discards what was collected and returns
 * the whole-file answer, while a well-formed range outside the content is merely left out.
 */
#include "service/frontend/range.h"

#include <limits>

#include "core/strings.h"

namespace bridge {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Decimal digits, saturating at kMax (a huge position simply lies past the end). False for an
// empty text or a non-digit.
bool ParseCount(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    auto d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so `v` cannot wrap. Once at kMax it stays there, yet the loop runs
    // on so that a later non-digit is still rejected.
    v = v > (kMax - d) / 10 ? kMax : v * 10 + d;
  }
  *out = v;
  return true;
}

}  // namespace

RangeRequest ParseRange(std::string_view header, uint64_t size) {
  const RangeRequest whole;
  header = core::TrimSpace(header);
  constexpr std::string_view kUnit = "bytes=";
  if (header.size() < kUnit.size() || !core::EqualFold(header.substr(0, kUnit.size()), kUnit)) {
    return whole;
  }
  header.remove_prefix(kUnit.size());
  RangeRequest out;
  size_t range_count = 0;
  uint64_t total = 0;
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view range_text = core::TrimSpace(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    if (range_text.empty()) continue;
    // Ranges that do not overlap count too; empty elements do not.
    if (++range_count > kMaxRanges) return whole;
    size_t dash = range_text.find('-');
    if (dash == std::string_view::npos) return whole;
    std::string_view first = range_text.substr(0, dash);
    std::string_view last = range_text.substr(dash + 1);
    ByteRange r;
    if (first.empty()) {
      uint64_t suffix;
      if (!ParseCount(last, &suffix)) return whole;
      if (suffix == 0 || size == 0) continue;  // does not overlap
      // A suffix longer than the content covers all of it. With size 1000, "-500" gives start 500
      // and "-2000" gives start 0.
      r.length = suffix < size ? suffix : size;
      r.start = size - r.length;
    } else {
      uint64_t start;
      if (!ParseCount(first, &start)) return whole;
      uint64_t end = kMax;
      if (!last.empty()) {
        if (!ParseCount(last, &end)) return whole;
        if (end < start) return whole;
      }
      if (start >= size) continue;  // does not overlap
      // Clipping also turns the open end kMax into a real position, so the `+ 1` below cannot
      // overflow.
      if (end >= size) end = size - 1;
      r.start = start;
      r.length = end - start + 1;
    }
    total += r.length;
    // With size 10, "0-,0-" adds up to 20 and gets the whole file.
    if (total > size) return whole;
    out.ranges.push_back(r);
  }
  // Tells "bytes=," with no range at all (whole) from "bytes=5000-" against 1000 bytes
  // (unsatisfiable).
  if (range_count == 0) return whole;
  out.kind = out.ranges.empty() ? RangeRequest::Kind::kUnsatisfiable : RangeRequest::Kind::kRanges;
  return out;
}

}  // namespace bridge
