#pragma once
// The signing service's bearer token derived from a node identity file (local development: the
// service and this process read the same identity).
//
// Thread safety: pure function.
#include <string>
#include <string_view>

#include "core/error.h"

namespace mchain {

// The 16-byte ASCII label mixed into the derivation. It is shared with the signing service of a
// deployment, which may configure another one; this is the default of both sides.
inline constexpr std::string_view kDefaultDerivationLabel = "bridge-mpc-token";
static_assert(kDefaultDerivationLabel.size() == 16);

// Reads "private_key" (hex of a 64-byte seed) from `identity_json` and returns the token:
// lowercase hex of SHA-256(seed ‖ label), 64 characters. Errors:
//   "mchain: parse identity json: <cause>"
//   "mchain: decode private_key hex: <cause>"
//   "mchain: unexpected private_key length <n> (want 64)"
//   "mchain: derivation label must be 16 ASCII bytes" for another label.
// No error quotes the seed or the label. The seed's copies made here are wiped before returning.
core::Result<std::string> DeriveInternalKey(std::string_view identity_json,
                                            std::string_view label = kDefaultDerivationLabel);

}  // namespace mchain
