#pragma once
// Dot-segment removal for request paths that are forwarded: the path is resolved before it is
// checked, so that what was checked is what the next hop reads.
//
// Thread safety: a pure function.
#include <string>
#include <string_view>

namespace bridge {

// `path` with its dot segments removed (RFC 3986 section 5.2.4), "%2e"/"%2E" counting as ".";
// always starts with "/". Other bytes, percent escapes and empty segments are kept as they are.
std::string RemoveDotSegments(std::string_view path);

}  // namespace bridge
