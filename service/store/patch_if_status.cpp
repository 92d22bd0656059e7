/*
 * Checks the status and makes the change within one run of the store's Patch, so both concern the
 * same record.
 */
#include "service/store/patch_if_status.h"

namespace bridge {

core::Result<GuardedPatch> PatchIfStatus(SwapStore& store, const core::Context& ctx,
                                         std::string_view id, SwapStatus expected,
                                         const GuardedChange& change) {
  bool applied = false;
  core::Result<Swap> stored = store.Patch(ctx, id, [&](Swap& s) {
    applied = false;  // each run decides afresh on the record it is given
    if (s.Status != expected) return;
    // The change works on a copy, so a false return leaves `s` as read.
    Swap next = s;
    if (!change(next)) return;
    s = std::move(next);
    applied = true;
  });
  if (!stored) return core::Fail(stored.error());
  return GuardedPatch{.swap = std::move(*stored), .applied = applied};
}

}  // namespace bridge
