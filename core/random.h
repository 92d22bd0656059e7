#pragma once
// Bytes from the system's cryptographically secure random source, and hexadecimal text.
//
// Thread safety: every function may be called from any thread.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace core {

// Fills `out` from the kernel's random source (getrandom). Fails only when the source fails.
Error RandomBytes(std::span<uint8_t> out);

// Lowercase hexadecimal of `bytes`, two digits per byte.
std::string HexEncode(std::span<const uint8_t> bytes);
std::string HexEncode(std::string_view bytes);
// Appends without an intermediate string.
void AppendHex(std::string& out, std::span<const uint8_t> bytes);

// Decodes hexadecimal text of even length (either letter case). Errors name the bad input shape.
Result<std::vector<uint8_t>> HexDecode(std::string_view text);

}  // namespace core
