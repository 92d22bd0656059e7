#pragma once
// The release wallet store: the long-lived signing-service wallet that pays out settlements on
// each destination network, minted on first need and reused afterwards, also across restarts
// (liquidity is deposited at its address, so losing the mapping strands funds).
//
// File form (UTF-8 JSON, two-space indentation, no trailing newline, mode 0600):
//   {
//     "version": 1,
//     "wallets": {
//       "BASE_MAINNET": {
//         "name": "bridge-base_mainnet-1767225600000",
//         "address": "0x…",
//         "address_type": "eth"
//       }
//     }
//   }
// "wallets" keys (network internal names as given to GetOrCreate) in ascending byte order;
// "version" is always written as 1 and not checked when read; null wallets are skipped.
//
// Durability: the whole file is written to "<path>.tmp" (mode 0600), synced, renamed over the
// path, and the directory is synced; a reader never sees a half-written file and a failed write
// leaves the previous file intact.
//
// Invariant: every wallet in the cache was read from the file or has been durably written to it
// (when a path is set). Wallets are only added, never replaced or removed.
//
// Thread safety: GetOrCreate may be called from any thread. One mutex serialises all calls,
// including the signing-service round trip and the file write, so concurrent first calls for a
// network mint exactly one wallet.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "internal/mchain/client.h"
#include "internal/mchain/wallet.h"

namespace mchain {

class ReleaseWalletStore {
 public:
  virtual ~ReleaseWalletStore() = default;
  // The release wallet of `network` (a copy), minted through the signing service when missing.
  virtual core::Result<Wallet> GetOrCreate(const core::Context& ctx, std::string_view network) = 0;
};

class FileReleaseStore final : public ReleaseWalletStore {
 public:
  // Errors: "mchain: release wallet network is required";
  // "mchain: keygen release wallet for <network>: <cause>" (the cause keeps its MPCError or
  // sentinel); "mchain: persist release wallets to <path>: <cause>" (nothing is cached then).
  core::Result<Wallet> GetOrCreate(const core::Context& ctx, std::string_view network) override;

  const std::string& path() const { return path_; }

  // A copy of every wallet the store holds (read from its file or minted).
  WalletMap Wallets();

 private:
  friend core::Result<std::unique_ptr<FileReleaseStore>> NewFileReleaseStore(
      std::shared_ptr<const Client> client, std::string path);
  FileReleaseStore(std::shared_ptr<const Client> client, std::string path)
      : client_(std::move(client)), path_(std::move(path)) {}

  const std::shared_ptr<const Client> client_;  // never null
  const std::string path_;                      // empty: memory only
  std::mutex mu_;
  WalletMap cache_;  // guarded by mu_
};

// Builds the store. With a non-empty `path` the file is loaded at once: a missing file is an
// empty store; any other failure is "mchain: load release wallets from <path>: <cause>" (a file
// that is not valid JSON has the cause "decode: <json error>"). With an empty path the store
// keeps its wallets in memory only and never touches the disk.
// Errors also: "mchain: release store requires a non-nil Client".
core::Result<std::unique_ptr<FileReleaseStore>> NewFileReleaseStore(
    std::shared_ptr<const Client> client, std::string path);

}  // namespace mchain
