#pragma once
// The check of a network name that a client sends (quotes, swap creation, deposit checks) before
// it reaches any table, client or wallet id: the name must have the internal-name form (1 to
// kMaxNetworkNameLength bytes of "A"-"Z", "0"-"9" and "_", e.g. ETHEREUM_SEPOLIA) and, when the
// catalogue lists networks, be the internal name of one of them (byte for byte).
//
// The signing service's wallet ids and the stored swaps embed the name, so a name with "/",
// "..", NUL, a backslash, bidirectional controls or kilobytes of text never gets that far.
//
// Thread safety: pure functions.
#include <cstddef>
#include <optional>
#include <string_view>

#include "service/api/error_answer.h"
#include "service/config/config.h"

namespace bridge {

inline constexpr size_t kMaxNetworkNameLength = 64;

// True for 1 to kMaxNetworkNameLength bytes of upper-case ASCII letters, digits and "_".
bool isNetworkInternalName(std::string_view name);

// nullopt when `name` may be used; else 400 {"invalid_network", ...} for a name of the wrong
// form or 400 {"unknown_network", ...} for a well-formed name the catalogue does not list.
// `field` names the request value ("source_network"). The detail quotes the name only when it
// has the internal-name form.
std::optional<errorAnswer> checkNetworkName(const Config& cfg, std::string_view field,
                                            std::string_view name);

}  // namespace bridge
