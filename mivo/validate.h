#pragma once
// Validation rules for request records, declared next to the record like its JSON fields:
//
//   template <> struct mivo::Rules<CreateSwap> {
//     static constexpr auto kList = std::make_tuple(
//         mivo::Rule("Amount", &CreateSwap::amount, "required,min=1"),
//         mivo::Rule("Memo", &CreateSwap::memo, "maxlen=64"));
//   };
//
// The name is the field's declared name, used in the messages. Rules are comma-separated; blanks
// around them are ignored, empty and unknown rules skipped, "-" (or an empty list) checks nothing:
//   required   the value is not empty: non-empty text or container, non-null optional/pointer/
//              function, otherwise not the zero value          "field %q is required"
//   min=N      numeric value >= N (other kinds pass)            "field %q must be >= %d"
//   max=N      numeric value <= N                               "field %q must be <= %d"
//   minlen=N   length >= N (text in bytes, containers; others pass) "field %q length must be >= %d"
//   maxlen=N   length <= N                                      "field %q length must be <= %d"
// A bound that is not a decimal integer fails with "field %q invalid min=%q" (max, minlen,
// maxlen alike). The first failing rule, in field and rule order, is the result.
//
// Thread safety: pure functions.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "core/error.h"

namespace mivo {

template <class C, class M>
struct RuleSpec {
  std::string_view name;
  M C::*member;
  std::string_view rules;
};

template <class C, class M>
constexpr RuleSpec<C, M> Rule(std::string_view name, M C::*member, std::string_view rules) {
  return RuleSpec<C, M>{name, member, rules};
}

// Specialise with `static constexpr auto kList = std::make_tuple(Rule(...), ...)`.
template <class T>
struct Rules;

template <class T>
concept HasRules = requires {
  Rules<T>::kList;
};

namespace detail {

// What the rules need to know about one field value.
struct FieldFacts {
  enum class Kind { kSigned, kUnsigned, kFloat, kSized, kOther } kind = Kind::kOther;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  size_t length = 0;
  bool empty = false;
};

template <class T>
concept Sized = requires(const T& v) {
  { v.size() } -> std::convertible_to<size_t>;
  v.begin();
};

template <class T>
concept Testable = requires(const T& v) {
  static_cast<bool>(v);
};

template <class M>
FieldFacts Describe(const M& v) {
  using K = FieldFacts::Kind;
  FieldFacts f;
  if constexpr (std::is_same_v<M, bool>) {
    f.empty = !v;
  } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
    f.kind = K::kSigned;
    f.i = static_cast<int64_t>(v);
    f.empty = v == 0;
  } else if constexpr (std::is_integral_v<M>) {
    f.kind = K::kUnsigned;
    f.u = static_cast<uint64_t>(v);
    f.empty = v == 0;
  } else if constexpr (std::is_floating_point_v<M>) {
    f.kind = K::kFloat;
    f.f = static_cast<double>(v);
    f.empty = v == 0;
  } else if constexpr (Sized<M>) {
    f.kind = K::kSized;
    f.length = static_cast<size_t>(v.size());
    f.empty = f.length == 0;
  } else if constexpr (std::is_pointer_v<M> || Testable<M>) {
    f.empty = !static_cast<bool>(v);  // optional, smart and raw pointers, functions
  } else if constexpr (std::equality_comparable<M> && std::is_default_constructible_v<M>) {
    f.empty = v == M{};
  }
  return f;
}

// Checks one field's rule list; null when every rule passes.
core::Error CheckRules(std::string_view field, std::string_view rules, const FieldFacts& facts);

}  // namespace detail

// Checks `*target` against Rules<T>; a null pointer or a type without rules passes.
template <class T>
core::Error validate(const T* target) {
  if (target == nullptr) return {};
  if constexpr (HasRules<T>) {
    core::Error err;
    std::apply(
        [&](const auto&... rule) {
          ((err = err ? err
                      : detail::CheckRules(rule.name, rule.rules,
                                           detail::Describe(target->*(rule.member)))),
           ...);
        },
        Rules<T>::kList);
    return err;
  }
  return {};
}

}  // namespace mivo
