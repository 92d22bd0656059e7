#pragma once
// The service's JSON library: one include for writing, reading and field declarations.
// See writer.h (output rules), fields.h (record declarations), encode.h (Marshal/Append),
// decode.h (Unmarshal/Decode), value.h (Value, Parse, RawMessage) and indent.h (Indent).
#include "internal/json/decode.h"  // IWYU pragma: export
#include "internal/json/encode.h"  // IWYU pragma: export
#include "internal/json/fields.h"  // IWYU pragma: export
#include "internal/json/indent.h"  // IWYU pragma: export
#include "internal/json/value.h"   // IWYU pragma: export
#include "internal/json/writer.h"  // IWYU pragma: export
