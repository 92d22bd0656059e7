#pragma once
// The JSON-RPC request id as the client wrote it. The record decoder reads the id through a
// parsed value, which loses what a value cannot hold: "-0" comes back as 0, and an id of 1e400 or
// with a lone surrogate escape ("\ud800") fails the whole request. The id is only echoed, so its
// exact bytes are taken from the body instead.
//
// Thread safety: pure functions.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace bridge {

// Where the id sits in a request body.
struct rawIDMember {
  size_t begin = 0;     // the value's first byte
  size_t end = 0;       // one past its last byte
  std::string compact;  // the value's bytes without the blanks between tokens
};

// For a body that is one JSON object by the grammar (numbers of any size, any \u escape, at most
// `max_values` values): the value of the last member whose key is "id" ignoring ASCII case (the
// member the record decoder takes), or an empty optional inside when there is none. nullopt for
// anything else (not an object, not well-formed, invalid UTF-8, too many values).
std::optional<std::optional<rawIDMember>> findRawID(std::string_view body,
                                                    size_t max_values = 10000);

}  // namespace bridge
