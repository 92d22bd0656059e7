/*
 * Keeps one release wallet per network in memory and, when a path is set, in a JSON file.
 * NewFileReleaseStore fills the cache from the file; GetOrCreate then answers from the cache, or
 * mints, caches and persists under one mutex. Each write encodes the whole cache, so a new wallet
 * is added before the write and taken out again if it fails.
 */
#include "internal/mchain/release_store.h"

#include <utility>

#include "core/file.h"
#include "internal/mchain/release_file_internal.h"

namespace mchain {

core::Result<std::unique_ptr<FileReleaseStore>> NewFileReleaseStore(
    std::shared_ptr<const Client> client, std::string path) {
  if (!client) return core::Fail(core::New("mchain: release store requires a non-nil Client"));
  // The constructor is private and open to this friend function only, so std::make_unique could
  // not call it.
  std::unique_ptr<FileReleaseStore> store(new FileReleaseStore(std::move(client), std::move(path)));
  if (store->path_.empty()) return store;

  const std::string prefix = "mchain: load release wallets from " + store->path_ + ": ";
  core::Result<std::string> bytes = core::ReadFile(store->path_, internal::kMaxReleaseFileBytes);
  if (!bytes) {
    // Other read errors must not count as empty: the store would mint new wallets and replace the
    // file that holds the old ones.
    if (bytes.error().Is(core::ErrFileNotFound)) return store;  // first start: empty
    return core::Fail(core::Wrap(bytes.error(), prefix));
  }
  core::Result<WalletMap> wallets = internal::DecodeReleaseFile(*bytes);
  if (!wallets) return core::Fail(core::Wrap(wallets.error(), prefix));
  store->cache_ = std::move(*wallets);  // not shared yet: no lock needed
  return store;
}

WalletMap FileReleaseStore::Wallets() {
  std::lock_guard<std::mutex> lock(mu_);
  return cache_;
}

core::Result<Wallet> FileReleaseStore::GetOrCreate(const core::Context& ctx,
                                                   std::string_view network) {
  if (network.empty()) return core::Fail(core::New("mchain: release wallet network is required"));

  // Held across the mint and the write: concurrent first calls for a network mint once.
  std::lock_guard<std::mutex> lock(mu_);
  // Looked up under the lock, so a caller that waited for another's mint finds that wallet here.
  if (auto it = cache_.find(network); it != cache_.end()) return it->second;

  core::Result<Wallet> minted = client_->KeygenForDepositWithOrg(ctx, network, client_->OrgID);
  if (!minted) {
    return core::Fail(core::Wrap(
        minted.error(), "mchain: keygen release wallet for " + std::string(network) + ": "));
  }

  auto [it, inserted] = cache_.emplace(std::string(network), std::move(*minted));
  if (!path_.empty()) {
    if (core::Error err = core::WriteFileDurably(path_, internal::EncodeReleaseFile(cache_))) {
      // Without this removal later calls would return a wallet that a restart forgets; now the
      // next call mints again.
      cache_.erase(it);
      return core::Fail(core::Wrap(err, "mchain: persist release wallets to " + path_ + ": "));
    }
  }
  return it->second;
}

}  // namespace mchain
