#pragma once
// Indented JSON for files people read (the release wallet file): the compact text the writer
// produces, laid out with line breaks.
//
// Layout: every member and element on its own line, indented two spaces per nesting level; ": "
// after keys; "{}" and "[]" kept on one line when empty; no trailing newline. String contents are
// copied byte for byte (escapes included), so the text reads back to the same value.
//
// Thread safety: a pure function.
#include <string>
#include <string_view>

namespace json {

// `compact` laid out as above. REQUIRES: `compact` is valid JSON without white space outside
// strings (what Marshal and Writer produce). Other input is not checked: its layout is
// unspecified, but every byte is kept and nothing is read out of bounds.
std::string Indent(std::string_view compact);

}  // namespace json
