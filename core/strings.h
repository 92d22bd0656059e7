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

// Outside text cut to fit an error message or a log line. Both return `text` unchanged when it
// has at most `max` bytes, else a prefix of it followed by "…" (U+2026, 3 bytes):
// - ExcerptBytes: exactly the first `max` bytes; the cut may split a multi-byte UTF-8 sequence;
// - ExcerptUtf8: the first `max` bytes less the bytes of a sequence the cut would split (the cut
//   moves back over continuation bytes), so a well-formed text stays well-formed.
std::string ExcerptBytes(std::string_view text, size_t max);
std::string ExcerptUtf8(std::string_view text, size_t max);

}  // namespace core
