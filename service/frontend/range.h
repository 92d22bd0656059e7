#pragma once
// The Range request header ("bytes=0-99,-500"), read against a representation of known size.
//
// Thread safety: pure functions.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace bridge {

// More ranges than this in one header are not honoured (the whole file is served instead), so
// that a request cannot multiply the work of an answer.
inline constexpr size_t kMaxRanges = 16;

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;  // > 0
  bool operator==(const ByteRange&) const = default;
};

struct RangeRequest {
  enum class Kind {
    kWhole,          // no usable Range header: serve the whole representation with 200
    kRanges,         // serve `ranges` (in request order) with 206
    kUnsatisfiable,  // a valid header none of whose ranges overlaps the content: 416
  };
  Kind kind = Kind::kWhole;
  std::vector<ByteRange> ranges;
};

// Reads `header` against a size of `size` bytes. The unit "bytes" is matched ignoring case; blanks
// around ranges are allowed and empty list elements skipped. "a-b" (b clipped to the end), "a-"
// and "-n" (the last n bytes) are understood; a range starting at or past the end, and "-0", do
// not overlap. kWhole for: an empty header, another unit, any syntax error (also "b < a"), more
// than kMaxRanges ranges, or ranges whose lengths add up to more than `size` (overlapping
// requests are answered with the plain file rather than amplified).
RangeRequest ParseRange(std::string_view header, uint64_t size);

}  // namespace bridge
