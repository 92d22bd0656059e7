/*
 * Splits a urlencoded body into decoded pairs, groups the pairs by key and converts single values
 * to bool or raw JSON. DecodeForm in the header drives it: ParseForm first, then GroupForm, then a
 * conversion for each matching field. The groups are views into the pairs' strings, so the pairs
 * must outlive them unchanged.
 */
#include "mivo/form.h"

#include <unordered_map>

#include "mivo/errors.h"
#include "mivo/request_ctx.h"

namespace mivo {

std::vector<std::pair<std::string, std::string>> ParseForm(std::string_view body) {
  // With a bound of 0 the other overload has no failing path, so its result is dereferenced
  // unchecked.
  return *ParseForm(body, 0);
}

core::Result<std::vector<std::pair<std::string, std::string>>> ParseForm(std::string_view body,
                                                                         size_t max_fields) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    // Empty pieces, as in "a=1&&b=2", give no pair and do not count toward max_fields.
    if (pair.empty()) continue;
    // Tested only when a further pair exists: with a bound of 2, "a&b&" passes and "a&b&c" fails.
    if (max_fields != 0 && out.size() >= max_fields) return core::Fail(TooManyFields(max_fields));
    // Only the first '=' splits, so "a=b=c" gives key "a" and value "b=c". Splitting before
    // unescaping keeps an encoded %3D or %26 part of the text.
    size_t eq = pair.find('=');
    std::string key = QueryUnescape(pair.substr(0, eq));
    std::string value =
        eq == std::string_view::npos ? std::string() : QueryUnescape(pair.substr(eq + 1));
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

core::Error TooManyFields(size_t max_fields) {
  std::string msg =
      "invalid body: more than " + std::to_string(max_fields) + " fields in the request body";
  return core::Error::Typed(HTTPError{413, {}, msg}, msg);
}

namespace detail {

bool ParseFormBool(std::string_view text, bool* out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (std::string_view t : kTrue) {
    if (text == t) return *out = true;
  }
  for (std::string_view f : kFalse) {
    if (text == f) {
      *out = false;
      return true;
    }
  }
  return false;
}

void SetFormRaw(std::string_view text, json::RawMessage* out) {
  core::Result<json::Value> v = json::Parse(text);
  out->text.clear();
  // The same compact text a JSON body's value gets (members in document order).
  json::detail::AppendCompact(out->text, v ? *v : json::Value(text));
}

core::Error FormValueError(std::string_view value, std::string_view record, std::string_view key,
                           std::string_view type) {
  return core::New("form: cannot decode " + core::Quote(value) + " into field " +
                   std::string(record) + "." + std::string(key) + " of type " + std::string(type));
}

std::vector<std::pair<std::string_view, std::vector<std::string_view>>> GroupForm(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  // A hash index of the groups keeps this linear in the number of pairs (a body of many distinct
  // keys must not cost their square).
  std::vector<std::pair<std::string_view, std::vector<std::string_view>>> groups;
  // Holds positions rather than pointers, because groups moves its elements when it grows.
  std::unordered_map<std::string_view, size_t> index;
  index.reserve(pairs.size());
  for (const auto& [k, v] : pairs) {
    // groups.size() is the position a new group is about to take; for a known key it is ignored
    // and the stored position is used.
    auto [it, added] = index.try_emplace(k, groups.size());
    if (added) {
      groups.emplace_back(k, std::vector<std::string_view>{v});
    } else {
      groups[it->second].second.push_back(v);
    }
  }
  return groups;
}

}  // namespace detail
}  // namespace mivo
