#pragma once
// Content types the web layer writes.
#include <string_view>

namespace mivo {

inline constexpr std::string_view kContentTypeJSON = "application/json; charset=utf-8";
inline constexpr std::string_view kContentTypeText = "text/plain; charset=utf-8";

}  // namespace mivo
