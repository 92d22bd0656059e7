#pragma once
// A key backend of the fake signing service with real secp256k1 keys, so that what the service
// under test builds from the fake's answers (Ethereum addresses, r‖s‖v signatures) is checked
// cryptographically and a real EVM node accepts it.
//
// Keygen mints a fresh random key per (org_id, wallet_id) and keeps it, like a real service
// keeping its wallets: a repeated keygen of the same pair answers the same key. Its answer:
//   eth_address    "0x" + 40 lowercase hex digits (last 20 bytes of Keccak-256 of the 64-byte
//                  public key)
//   ecdsa_pub_key  the uncompressed public key, 130 lowercase hex digits "04…"
//   eddsa_pub_key, btc_address, sol_address  "" (this backend has no ed25519 keys and derives no
//                  Bitcoin or Solana addresses; tests of those families use the placeholders)
// Sign takes "0x" (or "0X", or nothing) + 64 hex digits in either case (the 32-byte hash) and
// answers "0x" + 130 lowercase hex digits r‖s‖v with v the recovery id (0/1) and s low
// (<= n/2); the nonce is RFC 6979's, so the same hash gives the same signature. Errors:
// "unknown wallet" for a pair no keygen minted, "message must be a 32-byte hex hash" otherwise.
//
// Thread safety: every method may be called from any thread (one mutex guards the wallets).
// Invariant: each minted address maps to exactly one wallet's key.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "testing/fake_mpc.h"
#include "testing/secp256k1_signer.h"

namespace testkit {

class Secp256k1KeyBackend final : public FakeKeyBackend {
 public:
  core::Result<FakeKey> Keygen(std::string_view org_id, std::string_view wallet_id) override;
  core::Result<std::string> Sign(std::string_view org_id, std::string_view wallet_id,
                                 std::string_view message_hex) override;

  // For tests: the private key behind `eth_address` (either letter case, "0x" required), nullopt
  // when no keygen minted it.
  std::optional<PrivateKey> KeyOf(std::string_view eth_address) const;
  // For tests: the address of wallet (org_id, wallet_id), nullopt when never minted.
  std::optional<std::string> AddressOfWallet(std::string_view org_id,
                                             std::string_view wallet_id) const;

 private:
  struct Wallet {
    PrivateKey key;
    std::string address;  // lowercase
  };
  using WalletID = std::pair<std::string, std::string>;  // (org_id, wallet_id)

  mutable std::mutex mu_;
  std::map<WalletID, Wallet> wallets_;          // guarded by mu_
  std::map<std::string, WalletID> by_address_;  // lowercase address → id; guarded by mu_
};

}  // namespace testkit
