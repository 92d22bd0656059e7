#pragma once
// The logger's string encoding, used for keys, messages and string values alike.
//
// Bytes 0x20..0x7E other than '"' and '\' are copied; '"' and '\' get a backslash; backspace,
// tab, newline, form feed and carriage return become \b \t \n \f \r; other bytes below 0x20 and
// 0x7F become \u00 and two lowercase hex digits; valid UTF-8 sequences of two or more bytes are
// copied; every byte that is not part of a valid UTF-8 sequence becomes \ufffd. No HTML escapes.
//
// Thread safety: pure functions.
#include <string>
#include <string_view>

namespace logging {

// Appends `s` as a JSON string (with the surrounding double quotes) to `out`.
void AppendQuoted(std::string& out, std::string_view s);

// Appends the field prefix: "," unless `out` ends in "{", then the quoted key and ":".
// REQUIRES: out is not empty (it holds at least the opening "{" of the object).
void AppendKey(std::string& out, std::string_view key);

}  // namespace logging
