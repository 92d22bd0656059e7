#pragma once
// The count that bounds a JSON body's values before it is parsed (Bind, bind.h): one pass over
// the bytes, no parse, so that a body of millions of tiny values is refused before the parser
// builds them.
//
// Thread safety: a pure function.
#include <cstddef>
#include <string_view>

namespace mivo::detail {

// The number of JSON values in `text` (members and elements at every depth, the top value
// included), counted without parsing; the count stops once it passes `stop_after`. For text
// that is JSON, never fewer than the values it holds; for other text, some count >= 1.
size_t CountJSONValues(std::string_view text, size_t stop_after);

}  // namespace mivo::detail
