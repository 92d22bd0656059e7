#pragma once
// The RPC override option: comma-separated NETWORK=URL pairs that replace built-in endpoints.
//
// Thread safety: a pure function.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace bridge {

// Parses the option text. An empty (or all-blank) text yields no table at all (nullopt), as
// opposed to an empty one. Blank parts are skipped; a later pair for a network replaces an
// earlier one; names are kept as written. Errors: "malformed override %q (want NETWORK=URL)"
// when a part has no "=" after its first character or ends in "="; "malformed override %q
// (empty network or URL)" when either side is blank.
core::Result<std::optional<std::map<std::string, std::string>>> parseRPCOverrides(
    std::string_view text);

}  // namespace bridge
