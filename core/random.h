#pragma once
// Bytes from the system's cryptographically secure random source. The hexadecimal helpers that
// used to live here are in core/hex.h, which this header still brings in for older callers.
//
// Thread safety: every function may be called from any thread.
#include <cstdint>
#include <span>

#include "core/error.h"
#include "core/hex.h"  // IWYU pragma: export

namespace core {

// Fills `out` from the kernel's random source (getrandom). Fails only when the source fails.
Error RandomBytes(std::span<uint8_t> out);

}  // namespace core
