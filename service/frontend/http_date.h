#pragma once
// HTTP dates (Last-Modified, If-Modified-Since, If-Unmodified-Since, If-Range).
//
// Thread safety: pure functions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bridge {

// `unix_sec` in the preferred form, "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHttpDate(int64_t unix_sec);

// Parses the three forms HTTP recipients accept: IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"),
// the obsolete RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT"; years 00-69 are 20xx) and the
// asctime form ("Sun Nov  6 08:49:37 1994"). nullopt for anything else (an out-of-range field
// included); the weekday is not checked against the date.
std::optional<int64_t> ParseHttpDate(std::string_view text);

}  // namespace bridge
