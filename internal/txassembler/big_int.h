#pragma once
// The assembler's big integer is the chain clients' shared one (internal/chains/big_int.h):
// chain ids, wei amounts, gas prices and signature scalars in the types of this component, and
// txassembler::BigInt in the code that uses them.
//
// Thread safety: see internal/chains/big_int.h.
#include "internal/chains/big_int.h"  // IWYU pragma: export

namespace txassembler {

using chains::BigEndianBytes;
using chains::BigInt;
using chains::FromBigEndian;

}  // namespace txassembler
