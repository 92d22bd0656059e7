#pragma once
// Outside text (answer bodies, results) as the chain clients quote it in their error messages.
//
// Thread safety: a constant and a pure function.
#include <cstddef>
#include <string>
#include <string_view>

namespace chains {

// core::ExcerptBytes: at most `limit` bytes, followed by "…" when longer.
inline constexpr size_t kMessageTextLimit = 200;
std::string CutText(std::string_view text, size_t limit = kMessageTextLimit);

}  // namespace chains
