#pragma once
// SHA-256 of a byte string (the operator credential's digest, the legacy signing message).
//
// Thread safety: a pure function.
#include <array>
#include <cstdint>
#include <string_view>

namespace core {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest Sha256(std::string_view bytes);

}  // namespace core
