#pragma once
// The last row of the value table: values of kinds the logger does not know itself (records
// declared with json::Fields, maps, json::Value, types with a json::Codec) are written with the
// service's JSON encoding without HTML escaping. A failed encoding (a non-finite float inside)
// becomes the string "marshaling error: <text>". A type that has no JSON form either does not
// compile.
//
// Thread safety: pure functions over the caller's buffer.
#include <string>

#include "core/error.h"
#include "internal/json/encode.h"
#include "log/escape.h"

namespace logging {

// Types whose JSON form is their own choice (a status enum written as its text): the logger
// writes them through JSON rather than by their C++ kind.
template <class T>
concept HasJSONCodec = json::HasCodec<T>;

template <class T>
void AppendJSONFallback(std::string& out, const T& v) {
  core::Error err = json::Append(out, v, json::Options{.escape_html = false});
  if (err) AppendQuoted(out, "marshaling error: " + err.Message());
}

}  // namespace logging
