/*
 * Keeps header fields in one vector and searches it from the front, so insertion order is kept and
 * Get finds the earliest match. Views of stored values point into the vector's strings and must
 * not be used after the list changes.
 */
#include "internal/httpc/headers.h"

#include "core/strings.h"

namespace httpc {

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  // Del must come first, because the next line moves `name` away.
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return core::EqualFold(f.first, name); });
}

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (core::EqualFold(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// A field that is present with an empty value gives "", not the fallback.
std::string_view Headers::GetOr(std::string_view name, std::string_view fallback) const {
  auto v = Get(name);
  return v ? *v : fallback;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields_) {
    if (core::EqualFold(n, name)) out.emplace_back(v);
  }
  return out;
}

}  // namespace httpc
