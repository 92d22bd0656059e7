/*
 * Evaluates one field's rule list against facts already extracted from its value, so nothing here
 * depends on the field's type. CheckRules peels rules off from left to right, matches bounds
 * against a prefix table, parses the number and passes it to a numeric or a length comparison. The
 * first failure becomes the returned error, and an empty error means the field passed.
 */
#include "mivo/validate.h"

#include <charconv>

#include "core/strings.h"

namespace mivo::detail {
namespace {

// A decimal integer with an optional sign, within int64.
bool ParseBound(std::string_view text, int64_t* out) {
  // std::from_chars takes a minus but no plus, so one plus is dropped first; "+" alone and "++5"
  // are then rejected.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return false;
  auto r = std::from_chars(text.data(), text.data() + text.size(), *out);
  // The whole text must be consumed: "5x" stops at the x and fails, as does a number beyond int64.
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// value < n (less) or value > n (!less), for numeric kinds; false for the others.
bool Outside(const FieldFacts& f, int64_t n, bool less) {
  using K = FieldFacts::Kind;
  switch (f.kind) {
    case K::kSigned:
      return less ? f.i < n : f.i > n;
    case K::kUnsigned:
      // Casting -3 to uint64_t would give a huge bound, so negatives are settled here: min passes
      // and max fails.
      if (n < 0) return !less;
      return less ? f.u < static_cast<uint64_t>(n) : f.u > static_cast<uint64_t>(n);
    case K::kFloat:
      return less ? f.f < static_cast<double>(n) : f.f > static_cast<double>(n);
    default:
      return false;
  }
}

bool LengthOutside(const FieldFacts& f, int64_t n, bool less) {
  if (f.kind != FieldFacts::Kind::kSized) return false;
  if (n < 0) return !less;
  auto len = static_cast<uint64_t>(f.length);
  return less ? len < static_cast<uint64_t>(n) : len > static_cast<uint64_t>(n);
}

struct BoundRule {
  std::string_view prefix;  // "min=" ...
  bool length;              // a length rule
  bool less;                // fails when below the bound
  std::string_view text;    // what follows the field name in the message
};

// Each prefix includes its '=', so "minlen=2" cannot match "min=" and the table's order does not
// matter.
constexpr BoundRule kBoundRules[] = {
    {"min=", false, true, " must be >= "},
    {"max=", false, false, " must be <= "},
    {"minlen=", true, true, " length must be >= "},
    {"maxlen=", true, false, " length must be <= "},
};

}  // namespace

core::Error CheckRules(std::string_view field, std::string_view rules, const FieldFacts& facts) {
  // Only a list that is "-" as a whole is skipped; inside a longer list it is just an unknown
  // rule.
  if (core::TrimSpace(rules) == "-") return {};
  const std::string name = core::Quote(field);
  while (!rules.empty()) {
    size_t comma = rules.find(',');
    std::string_view rule = core::TrimSpace(rules.substr(0, comma));
    rules = comma == std::string_view::npos ? std::string_view() : rules.substr(comma + 1);
    if (rule.empty()) continue;
    if (rule == "required") {
      if (facts.empty) return core::New("field " + name + " is required");
      continue;
    }
    for (const BoundRule& b : kBoundRules) {
      if (!rule.starts_with(b.prefix)) continue;
      std::string_view arg = rule.substr(b.prefix.size());
      int64_t n = 0;
      // The bound is parsed before the field's kind matters, so a malformed one fails even where
      // the rule would otherwise pass.
      if (!ParseBound(arg, &n)) {
        std::string rule_name(b.prefix.substr(0, b.prefix.size() - 1));
        return core::New("field " + name + " invalid " + rule_name + "=" + core::Quote(arg));
      }
      bool bad = b.length ? LengthOutside(facts, n, b.less) : Outside(facts, n, b.less);
      if (bad) return core::New("field " + name + std::string(b.text) + std::to_string(n));
      break;
    }
  }
  return {};
}

}  // namespace mivo::detail
