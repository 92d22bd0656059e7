/*
 * Keeps minted wallets in two maps under one mutex: from the id pair to key and address, and from
 * the address back to the id pair. Keygen alone writes them and fills both under the same lock, so
 * an address that is found always leads to a wallet. The other methods only look up, and Sign uses
 * the key it finds to sign a parsed hash.
 */
#include "testing/secp256k1_keys.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "core/hex.h"

namespace testkit {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: tolower is undefined for negative values other than EOF,
  // which a plain char may hold.
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The 32-byte hash of "0x" / "0X" / no prefix + 64 hex digits, nullopt for anything else.
std::optional<txassembler::Hash32> ParseHash(std::string_view hex) {
  // Only one prefix is removed, so "0x0x" followed by 62 digits still has 64 characters but fails
  // in decoding at the 'x'.
  if (hex.starts_with("0x") || hex.starts_with("0X")) hex.remove_prefix(2);
  if (hex.size() != 64) return std::nullopt;
  core::Result<std::vector<uint8_t>> bytes = core::HexDecode(hex);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  txassembler::Hash32 h;
  std::ranges::copy(*bytes, h.begin());
  return h;
}

}  // namespace

core::Result<FakeKey> Secp256k1KeyBackend::Keygen(std::string_view org_id,
                                                  std::string_view wallet_id) {
  std::lock_guard lock(mu_);
  WalletID id{std::string(org_id), std::string(wallet_id)};
  auto it = wallets_.find(id);
  if (it == wallets_.end()) {
    Wallet w;
    // Two random keys sharing an address is out of reach; drawing again keeps the invariant
    // without relying on that.
    do {
      w.key = RandomPrivateKey();
      w.address = AddressOf(w.key);
    } while (by_address_.contains(w.address));
    // The id is copied here before the next line moves it; in the other order the address would
    // map to a moved-from id.
    by_address_.emplace(w.address, id);
    it = wallets_.emplace(std::move(id), std::move(w)).first;
  }
  return FakeKey{.ecdsa_pub_key = PublicKeyHex(it->second.key),
                 .eddsa_pub_key = "",
                 .eth_address = it->second.address,
                 .btc_address = "",
                 .sol_address = ""};
}

core::Result<std::string> Secp256k1KeyBackend::Sign(std::string_view org_id,
                                                    std::string_view wallet_id,
                                                    std::string_view message_hex) {
  // The key is copied out so that parsing and signing run without the lock. The wallet is looked
  // up first, so an unknown wallet with a malformed message reports the wallet.
  PrivateKey key;
  {
    std::lock_guard lock(mu_);
    auto it = wallets_.find(WalletID{std::string(org_id), std::string(wallet_id)});
    if (it == wallets_.end()) return core::Fail(core::New("unknown wallet"));
    key = it->second.key;
  }
  std::optional<txassembler::Hash32> hash = ParseHash(message_hex);
  if (!hash) return core::Fail(core::New("message must be a 32-byte hex hash"));
  return "0x" + SignHex(key, *hash, 0);
}

std::optional<PrivateKey> Secp256k1KeyBackend::KeyOf(std::string_view eth_address) const {
  std::lock_guard lock(mu_);
  // Addresses are stored in lowercase, so a mixed-case checksummed address finds its key too.
  auto it = by_address_.find(Lower(eth_address));
  if (it == by_address_.end()) return std::nullopt;
  return wallets_.at(it->second).key;
}

std::optional<std::string> Secp256k1KeyBackend::AddressOfWallet(std::string_view org_id,
                                                                std::string_view wallet_id) const {
  std::lock_guard lock(mu_);
  auto it = wallets_.find(WalletID{std::string(org_id), std::string(wallet_id)});
  if (it == wallets_.end()) return std::nullopt;
  return it->second.address;
}

}  // namespace testkit
