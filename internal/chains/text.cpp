/*
 * Shortens text for error messages by delegating to core::ExcerptBytes.
 */
#include "internal/chains/text.h"

#include "core/strings.h"

namespace chains {

std::string CutText(std::string_view text, size_t limit) { return core::ExcerptBytes(text, limit); }

}  // namespace chains
