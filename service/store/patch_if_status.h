#pragma once
// Compare-then-change in one call: a Patch whose change applies only to a swap that is, at the
// moment of the patch, in the status its caller expects. Every driver moves swaps this way, so
// that a swap another party moved first (another driver, an operator's reset) is left as they
// left it.
//
//   auto claim = PatchIfStatus(store, ctx, id, SwapStatus::kBridgeTransferPending,
//                              [](Swap& s) { s.Status = SwapStatus::kBridgeTransferPendingSigning;
//                              });
//   if (!claim || !claim->applied) return;  // not ours (or the store failed)
//
// Thread safety: as the store's Patch (atomic with respect to every other Create and Patch).
#include <functional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "service/store/swap_store.h"
#include "service/swap/swap.h"

namespace bridge {

// What a guarded patch did.
struct GuardedPatch {
  Swap swap;             // the record as the patch stored it
  bool applied = false;  // the stored run of the change found `expected` and made its change
};

// Edits a swap found in the expected status; false means a further condition on the record does
// not hold, and the edits made are discarded.
using GuardedChange = std::function<bool(Swap&)>;

// Patches swap `id` with `change` applied only when the record read inside the store's Patch has
// status `expected` (and `change` returns true). Otherwise the record keeps every field (the
// store still sets UpdatedAt, as on every Patch) and `applied` is false. `change` may run more
// than once (see SwapChange); `applied` reports the run whose result was stored. Errors: the
// store's (ErrSwapNotFound for an unknown id).
// REQUIRES: `change` is callable.
core::Result<GuardedPatch> PatchIfStatus(SwapStore& store, const core::Context& ctx,
                                         std::string_view id, SwapStatus expected,
                                         const GuardedChange& change);

// The same for a change that has no further condition (returns nothing).
template <class F>
requires std::is_void_v<std::invoke_result_t<F&, Swap&>> core::Result<GuardedPatch> PatchIfStatus(
    SwapStore& store, const core::Context& ctx, std::string_view id, SwapStatus expected,
    F&& change) {
  return PatchIfStatus(store, ctx, id, expected, GuardedChange([&change](Swap& s) {
                         change(s);
                         return true;
                       }));
}

}  // namespace bridge
