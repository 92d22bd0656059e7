#pragma once
// The hex quantity parsers of JSON-RPC answers (internal/chains/hex_quantity.h) under the names
// the service's refund balance reads them by.
//
// Thread safety: see internal/chains/hex_quantity.h.
#include "internal/chains/hex_quantity.h"  // IWYU pragma: export
#include "internal/txassembler/big_int.h"

namespace txassembler {

using chains::ParseHexBig;
using chains::ParseHexUint64;

}  // namespace txassembler
