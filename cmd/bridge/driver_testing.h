#pragma once
// Test helpers for the drivers: a swap store over the in-memory one with hooks (fail listing,
// change a swap between listing and patching, block inside List), a captured logger, a fixed clock.
//
// Thread safety: the hooks are set before the store is shared; the store itself is as safe as
// InMemoryStore.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmd/bridge/swap_store.h"
#include "core/time.h"
#include "log/capture_writer.h"
#include "log/logger.h"

namespace bridge::testing {

// The fixed instant the tests' clocks return: 2026-03-04T05:06:07.5+02:00.
inline core::Time FixedTime() { return core::Time::FromUnix(1772593567, 500000000, 7200); }

class HookStore final : public SwapStore {
 public:
  HookStore() : inner_(FixedTime, randSwapID) {}

  // Called at the start of every List; a non-null result fails the List.
  std::function<core::Error()> on_list;
  // Called before every Patch with the swap id (may change the store through `inner()`).
  std::function<void(const std::string&)> before_patch;
  // Fails every Patch with this error when set.
  core::Error patch_error;
  int patches = 0;

  InMemoryStore& inner() { return inner_; }

  // Stores `s` (a copy) and returns its id.
  std::string Add(Swap s) {
    if (core::Error err = inner_.Create(core::Context(), &s)) core::Fatal(err.Message());
    return s.ID;
  }
  Swap MustGet(const std::string& id) {
    auto s = inner_.Get(core::Context(), id);
    if (!s) core::Fatal(s.error().Message());
    return *s;
  }
  void SetStatus(const std::string& id, std::string_view status) {
    (void)inner_.Patch(core::Context(), id, [&](Swap& s) { s.Status = std::string(status); });
  }

  core::Error Create(const core::Context& ctx, Swap* swap) override {
    return inner_.Create(ctx, swap);
  }
  core::Result<Swap> Get(const core::Context& ctx, std::string_view id) override {
    return inner_.Get(ctx, id);
  }
  core::Result<std::vector<Swap>> List(const core::Context& ctx,
                                       const SwapFilter& filter) override {
    if (on_list) {
      if (core::Error err = on_list()) return core::Fail(err);
    }
    return inner_.List(ctx, filter);
  }
  core::Result<Swap> Patch(const core::Context& ctx, std::string_view id,
                           const SwapChange& change) override {
    ++patches;
    if (before_patch) before_patch(std::string(id));
    if (patch_error) return core::Fail(patch_error);
    return inner_.Patch(ctx, id, change);
  }

 private:
  InMemoryStore inner_;
};

// A logger whose lines are kept, with the time fixed.
struct CapturedLog {
  std::shared_ptr<logging::CaptureWriter> out = std::make_shared<logging::CaptureWriter>();
  logging::Logger log = logging::NewWithWriter(out).WithClock(FixedTime);

  // The lines containing `needle`.
  std::vector<std::string> With(std::string_view needle) const {
    std::vector<std::string> found;
    for (const std::string& l : out->Lines()) {
      if (l.find(needle) != std::string::npos) found.push_back(l);
    }
    return found;
  }
};

}  // namespace bridge::testing
