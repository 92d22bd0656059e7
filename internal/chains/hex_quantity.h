#pragma once
// Hex quantities in JSON-RPC answers ("0x1a"), as the chain clients read them.
//
// Both parsers strip one leading "0x" and then one leading "0X"; an empty remainder is 0.
//
// Thread safety: pure functions.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "internal/chains/big_int.h"

namespace chains {

// Hex digits of either case into an unsigned 64-bit value; leading zeros are accepted.
// Errors: "invalid hex char %q" (the offending byte as a quoted character, e.g. 'g');
// "nonce overflow" when a digit is about to be added to a value above 0x0fffffffffffffff.
core::Result<uint64_t> ParseHexUint64(std::string_view text);

// An optional sign and hex digits of either case into a big integer of at most 256 bits (the
// width of every EVM quantity). Errors: "invalid hex %q" (the text without its prefix, cut to
// 200 bytes); "hex quantity exceeds 256 bits".
core::Result<BigInt> ParseHexBig(std::string_view text);

// One byte as a quoted character literal: 'a', '\'', '\n', '\x00', 'é' for 0xe9, '\u0085'.
std::string QuoteChar(uint8_t c);

}  // namespace chains
