#pragma once
// The payout builder: fixes every field of a legacy EIP-155 transaction and computes the hash that
// the signing service signs. Keys never enter the service; the signed half is `Finalize`
// (transaction.h) with the signature from `ParseRSV` (signature.h).
//
//   Unsigned u = *assembler.PreSign(ctx, intent);       // nonce and gas price from the Provider
//   message    = "0x" + lowercase hex of u.SigHash       // sent to the signing service
//   RSV sig    = *ParseRSV(signature);
//   raw        = *Finalize(&u, sig.R, sig.S, sig.RecoveryID);   // for eth_sendRawTransaction
//
// Thread safety: an Assembler is configured once and then only read; PreSign and
// PreSignNativeTransfer may run concurrently (the Provider and the token lookup must allow it).
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "internal/txassembler/big_int.h"
#include "internal/txassembler/encoding.h"
#include "internal/txassembler/transaction.h"

namespace txassembler {

// Settings of one destination network.
struct PerNetwork {
  BigInt ChainID;                // must be positive
  uint64_t DefaultGasLimit = 0;  // 0: 21000 for plain transfers, 100000 for contract calls
  BigInt DefaultGasPriceWei;     // not positive: the Provider is asked
  std::string BridgeContract;    // hex address; empty: no bridge contract
  Selector ReleaseSelector{};    // the bridge contract's release function
  int NativeDecimals = 0;        // 0 means 18
};

// The nonce and gas price source (RPCProvider in service; fakes in tests).
class Provider {
 public:
  virtual ~Provider() = default;
  virtual core::Result<uint64_t> PendingNonce(const core::Context& ctx, std::string_view network,
                                              std::string_view address) const = 0;
  // A positive gas price in wei.
  virtual core::Result<BigInt> SuggestGasPrice(const core::Context& ctx,
                                               std::string_view network) const = 0;
};

// What the assembler needs from the token registry: the asset's contract (empty for the native
// coin) and decimals. The wiring adapts the registry's Lookup (case-insensitive in both parts).
struct TokenInfo {
  std::string Contract;
  int Decimals = 0;
};
using TokenLookup =
    std::function<std::optional<TokenInfo>(std::string_view network, std::string_view asset)>;

// The payout a swap asks for.
struct SwapIntent {
  std::string DestinationNetwork;
  std::string DestinationAsset;
  std::string DestinationAddress;
  double Amount = 0;          // whole units
  std::string SenderAddress;  // the address that signs and pays
  // Set: the transaction's nonce, chosen by the caller (the Provider is not asked for one).
  std::optional<uint64_t> Nonce;
};

struct Assembler {
  const txassembler::Provider* Provider = nullptr;
  std::map<std::string, PerNetwork> Networks;  // keyed by network internal name (exact bytes)
  TokenLookup Tokens;                          // optional

  // A token transfer (registry token with a contract), a bridge release call (BridgeContract
  // set) or a native transfer. Errors (each ends the call; nothing is kept):
  // "txassembler: no config for network %s" (wraps ErrUnsupportedNetwork);
  // "txassembler: ChainID required for %s"; floatToWei's errors unchanged;
  // "ERC-20 contract address %s/%s: %w"; "BridgeContract: %w"; "DestinationAddress: %w";
  // "txassembler: amount %s exceeds uint256"; "PendingNonce: %w" (only without intent.Nonce);
  // "SuggestGasPrice: %w".
  core::Result<Unsigned> PreSign(const core::Context& ctx, const SwapIntent& intent) const;

  // A native transfer of exactly `valueWei` (the refund driver's). `gasPrice`, when set, is the
  // transaction's gas price (a caller that computed the value from a gas price uses the same);
  // else the network's default or the Provider's. Errors as PreSign's, and
  // "txassembler: valueWei must be non-negative; got %v"; "toAddress: %w";
  // "txassembler: non-positive gas price %v".
  core::Result<Unsigned> PreSignNativeTransfer(const core::Context& ctx, std::string_view network,
                                               std::string_view fromAddress,
                                               std::string_view toAddress, const BigInt& valueWei,
                                               const std::optional<BigInt>& gasPrice = {}) const;

 private:
  core::Result<const PerNetwork*> networkConfig(std::string_view network) const;
  core::Error fillNonceAndGasPrice(const core::Context& ctx, const PerNetwork& cfg,
                                   std::string_view sender, Unsigned* u,
                                   std::optional<uint64_t> fixed_nonce = std::nullopt,
                                   const std::optional<BigInt>& fixed_gas_price = {}) const;
};

}  // namespace txassembler
