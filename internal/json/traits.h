#pragma once
// Compile-time classification of the C++ types the writer and reader understand, their names in
// error messages, and the omitempty rule.
//
// Thread safety: compile-time facts and pure functions.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/time.h"
#include "internal/json/fields.h"
#include "internal/json/value.h"

namespace json {
namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

// Maps with text keys (std::map and std::unordered_map).
template <class T>
struct IsMap : std::false_type {};
template <class V, class C, class A>
struct IsMap<std::map<std::string, V, C, A>> : std::true_type {
  // Iteration order is ascending byte order only for these comparators.
  static constexpr bool kSorted =
      std::is_same_v<C, std::less<std::string>> || std::is_same_v<C, std::less<>>;
};
template <class V, class H, class E, class A>
struct IsMap<std::unordered_map<std::string, V, H, E, A>> : std::true_type {
  static constexpr bool kSorted = false;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Owning pointers that the reader may fill (it allocates when null).
template <class T>
struct IsOwningPtr : std::false_type {};
template <class T, class D>
struct IsOwningPtr<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct IsOwningPtr<std::shared_ptr<T>> : std::true_type {};

template <class T>
inline constexpr bool kIsSigned =
    std::is_integral_v<T>&& std::is_signed_v<T> && !std::is_same_v<T, char>;
template <class T>
inline constexpr bool kIsUnsigned = std::is_integral_v<T>&& std::is_unsigned_v<T> &&
                                    !std::is_same_v<T, bool> && !std::is_same_v<T, char>;
template <class T>
inline constexpr bool kIsFloat = std::is_same_v<T, double> || std::is_same_v<T, float>;

template <class T>
inline constexpr bool kIsText =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
    std::is_same_v<T, const char*> || std::is_same_v<T, char*>;

template <class>
inline constexpr bool kAlwaysFalse = false;

}  // namespace detail

// The name of T in error messages: float64, float32, int8..int64, uint8..uint64, bool, string,
// time, []T, map[string]T, a record's kName (else "object"), a codec's kTypeName.
template <class T>
std::string TypeName() {
  using namespace detail;
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (kIsSigned<T>) {
    return "int" + std::to_string(sizeof(T) * 8);
  } else if constexpr (kIsUnsigned<T>) {
    return "uint" + std::to_string(sizeof(T) * 8);
  } else if constexpr (kIsFloat<T>) {
    return sizeof(T) == 4 ? "float32" : "float64";
  } else if constexpr (kIsText<T>) {
    return "string";
  } else if constexpr (std::is_same_v<T, core::Time>) {
    return "time";
  } else if constexpr (std::is_same_v<T, Value>) {
    return "value";
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    return "raw message";
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (IsMap<T>::value) {
    return "map[string]" + TypeName<typename T::mapped_type>();
  } else if constexpr (IsOptional<T>::value) {
    return TypeName<typename T::value_type>();
  } else if constexpr (IsOwningPtr<T>::value) {
    return TypeName<typename T::element_type>();
  } else if constexpr (HasCodec<T>) {
    return std::string(Codec<T>::kTypeName);
  } else if constexpr (Record<T>) {
    if constexpr (requires { Fields<T>::kName; }) {
      return std::string(Fields<T>::kName);
    } else {
      return "object";
    }
  } else {
    return "unknown";
  }
}

// Go's omitempty rule for a value of type T.
template <class T>
bool IsEmpty(const T& v) {
  using namespace detail;
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return v.empty();
  } else if constexpr (std::is_pointer_v<T>) {
    return v == nullptr;
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.IsNull();
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    return v.empty();
  } else if constexpr (IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value || IsOwningPtr<T>::value) {
    return !v;
  } else if constexpr (HasCodec<T>) {
    if constexpr (requires { Codec<T>::IsEmpty(v); }) {
      return Codec<T>::IsEmpty(v);
    } else {
      return false;
    }
  } else {
    return false;  // records and times are never empty
  }
}

// True when writing a T may fail (a non-finite float somewhere inside it, a dynamic Value, or a
// codec that says so). Marshal returns a Result only for such types.
template <class T>
constexpr bool MayFail();

namespace detail {
template <class T, class Tuple>
struct AnyFieldMayFail;
template <class T, class... Decls>
struct AnyFieldMayFail<T, std::tuple<Decls...>> {
  template <class C, class M>
  static constexpr bool One(const FieldSpec<C, M>*) {
    return MayFail<M>();
  }
  static constexpr bool kValue = (One(static_cast<const Decls*>(nullptr)) || ...);
};
}  // namespace detail

template <class T>
constexpr bool MayFail() {
  using namespace detail;
  if constexpr (kIsFloat<T> || std::is_same_v<T, Value>) {
    return true;
  } else if constexpr (IsVector<T>::value) {
    return MayFail<typename T::value_type>();
  } else if constexpr (IsMap<T>::value) {
    return MayFail<typename T::mapped_type>();
  } else if constexpr (IsOptional<T>::value) {
    return MayFail<typename T::value_type>();
  } else if constexpr (IsOwningPtr<T>::value) {
    return MayFail<typename T::element_type>();
  } else if constexpr (std::is_pointer_v<T> && !kIsText<T>) {
    return MayFail<std::remove_cv_t<std::remove_pointer_t<T>>>();
  } else if constexpr (HasCodec<T>) {
    if constexpr (requires { Codec<T>::kMayFail; }) {
      return Codec<T>::kMayFail;
    } else {
      return true;
    }
  } else if constexpr (Record<T>) {
    return AnyFieldMayFail<T, std::remove_cv_t<decltype(Fields<T>::kList)>>::kValue;
  } else {
    return false;
  }
}

}  // namespace json
