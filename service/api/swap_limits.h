#pragma once
// Bounds on what one client request may make the service keep: the length of every text field of
// a created swap (a swap is kept for good, so an unbounded field is unbounded memory and disk),
// and the size of a swap list.
//
// Field bounds, in bytes (the network names are bounded by their own check, network_name.h):
//   source_asset, destination_asset    kMaxAssetLength (32)
//   destination_address, sender        kMaxAddressLength (256)
//   app_name                           kMaxAppNameLength (128)
//
// Thread safety: pure functions.
#include <cstddef>
#include <optional>

#include "service/api/error_answer.h"
#include "service/api/swaps_handler.h"

namespace bridge {

inline constexpr size_t kMaxAssetLength = 32;
inline constexpr size_t kMaxAddressLength = 256;
inline constexpr size_t kMaxAppNameLength = 128;

// The default bound of a swap list (--list-max / BRIDGE_LIST_MAX); 0 lifts it.
inline constexpr int kDefaultListMax = 1000;

// nullopt when every text field of `req` is within its bound; else 400 {"field_too_long",
// "<field> must be at most <n> bytes"} for the first field (in body order) that is not.
std::optional<errorAnswer> checkSwapFieldLengths(const createSwapReq& req);

// The limit a list is served with: the requested one (0 = none), bounded by `list_max` when that
// is positive.
int boundedListLimit(int requested, int list_max);

}  // namespace bridge
