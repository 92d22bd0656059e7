#pragma once
// The keys of the engine-backed swap store (ketra_store.h has the table): the record key, the
// two index keys, the prefixes List walks, and the id of a walked key.
//
// Thread safety: pure functions.
#include <string>
#include <string_view>

#include "service/swap/swap.h"

namespace bridge {

inline constexpr std::string_view kRecordPrefix = "swap:";
inline constexpr std::string_view kStatusIndexPrefix = "idx:status:";
inline constexpr std::string_view kSourceIndexPrefix = "idx:src:";

// "swap:" + id.
std::string recordKey(std::string_view id);
// "idx:status:" + status text + ":" and the same followed by id.
std::string statusPrefix(SwapStatus status);
std::string statusKey(SwapStatus status, std::string_view id);
// "idx:src:" + network + ":" and the same followed by id.
std::string sourcePrefix(std::string_view network);
std::string sourceKey(std::string_view network, std::string_view id);

// The swap id of `key` walked under `prefix`: the rest of the key after the prefix (empty when
// the key does not start with it). Every prefix ends at a separator, so the rest is exactly the
// id the key was written for, whatever characters the id holds.
std::string_view extractID(std::string_view key, std::string_view prefix);

}  // namespace bridge
