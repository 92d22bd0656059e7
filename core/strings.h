#pragma once
// Small text helpers shared by every component.
//
// Thread safety: pure functions.
#include <string>
#include <string_view>

namespace core {

// The text in double quotes with escapes, as the "%q" placeholder writes it: printable ASCII and
// valid multi-byte UTF-8 as is; \a \b \f \n \r \t \v \" \\; other control bytes and 0x7F as \xhh;
// bytes that are not valid UTF-8 as \xhh.
std::string Quote(std::string_view s);

// ASCII white space trimmed from both ends.
std::string_view TrimSpace(std::string_view s);

// ASCII case-insensitive equality and lowering.
bool EqualFold(std::string_view a, std::string_view b);
std::string ToLower(std::string_view s);

// Length of the valid UTF-8 sequence starting at s[i] (2..4), or 0 when s[i] does not start one.
// ASCII bytes are not sequences here: callers handle bytes below 0x80 themselves.
size_t Utf8SequenceLength(std::string_view s, size_t i);

}  // namespace core
