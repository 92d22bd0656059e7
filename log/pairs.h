#pragma once
// The two ways a list of arguments becomes fields. Slot decisions depend only on the argument
// types, so they are made at compile time.
//
// Call pairs (Debug..Error): read from the left; a Field adds its key and value (one slot); a
// string in key position takes the next element as its value (two slots); any other element in
// key position is skipped alone; a key with nothing after it is dropped.
//
// Context pairs (New): read strictly two at a time after an odd last element is dropped; a pair
// whose first element is not a string is skipped whole (a Field gets no special treatment).
//
// Thread safety: pure functions over the caller's buffer.
#include <cstddef>
#include <string>
#include <tuple>
#include <utility>

#include "log/escape.h"
#include "log/value.h"

namespace logging::internal {

inline void AppendCallPairs(std::string&) {}

template <class A, class... Rest>
void AppendCallPairs(std::string& out, const A& a, const Rest&... rest);

template <class K, class V, class... Rest>
void AppendKeyValueThen(std::string& out, const K& key, const V& value, const Rest&... rest) {
  AppendKey(out, AsText(key));
  AppendValue(out, value);
  AppendCallPairs(out, rest...);
}

template <class A, class... Rest>
void AppendCallPairs(std::string& out, const A& a, const Rest&... rest) {
  if constexpr (IsField<A>) {
    AppendKey(out, a.key);
    AppendValue(out, a.value);
    AppendCallPairs(out, rest...);
  } else if constexpr (StringLike<A>) {
    if constexpr (sizeof...(Rest) > 0) AppendKeyValueThen(out, a, rest...);
  } else {
    AppendCallPairs(out, rest...);
  }
}

template <class K, class V>
void AppendContextPair(std::string& out, const K& key, const V& value) {
  if constexpr (StringLike<K>) {
    AppendKey(out, AsText(key));
    AppendValue(out, value);
  }
}

template <class... Args>
void AppendContextPairs(std::string& out, const Args&... args) {
  auto refs = std::forward_as_tuple(args...);
  [&]<size_t... I>(std::index_sequence<I...>) {
    (AppendContextPair(out, std::get<2 * I>(refs), std::get<2 * I + 1>(refs)), ...);
  }
  (std::make_index_sequence<sizeof...(Args) / 2>{});
  (void)refs;
}

}  // namespace logging::internal
