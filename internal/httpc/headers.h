#pragma once
// HTTP header fields of an outbound request or of an answer.
//
// `Headers` is an ordered list of (name, value) fields. Names keep the case they were given with;
// lookups compare names ignoring ASCII case. A name may appear several times (Add keeps every
// occurrence in order; Set replaces them all with one).
//
// Thread safety: a Headers value is used by one thread at a time; const methods may be called
// concurrently.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httpc {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  // Appends a field, keeping earlier ones of the same name.
  void Add(std::string name, std::string value);
  // Replaces every field named `name` (any case) by one field with `value`.
  void Set(std::string name, std::string value);
  // Removes every field named `name` (any case).
  void Del(std::string_view name);

  // The value of the first field named `name` (any case), or nullopt when there is none.
  std::optional<std::string_view> Get(std::string_view name) const;
  // The first value, or "" when absent (for callers that do not tell absent from empty apart).
  std::string_view GetOr(std::string_view name, std::string_view fallback = "") const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  // Every value of fields named `name` (any case), in order.
  std::vector<std::string_view> Values(std::string_view name) const;

  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }
  void clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace httpc
