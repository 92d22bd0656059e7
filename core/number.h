#pragma once
// Number text in the service's conventions (JSON answers, stored records, log lines).
//
// Thread safety: pure functions.
#include <cstdint>
#include <string>

namespace core {

// Appends a finite float in the shortest form that reads back to the same value: plain decimal
// notation when the magnitude is 0 or in [1e-6, 1e21), else exponent notation with the exponent's
// leading zero removed (1e+21, 1e-7, 1.5e-10). `bits` is 64 or 32 (shortest for a float32 value).
// REQUIRES: v is finite.
void AppendFloat(std::string& out, double v, int bits = 64);

// Appends a decimal integer.
void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);

}  // namespace core
