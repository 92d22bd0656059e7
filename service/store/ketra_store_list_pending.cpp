// KetraStore::List until the engine's iterator is here (then ketra_store_list.cpp replaces it).
#include "service/store/ketra_store.h"

namespace bridge {

core::Result<std::vector<Swap>> KetraStore::List(const core::Context& ctx,
                                                 const SwapFilter& filter) {
  (void)ctx;
  (void)filter;
  return core::Fail(core::New("ketra_store: list needs the engine's iterator"));
}

}  // namespace bridge
