/*
 * Turns a payout request into an unsigned legacy transaction with its signing hash. Both public
 * paths look up the network's settings, check the amount and addresses, and only then let
 * fillNonceAndGasPrice query the Provider, so a request refused on its own data costs no node
 * call. The gas limit follows, and the hash comes last because it is computed from the finished
 * fields. Failures return at once as errors, and the half-filled local transaction is dropped.
 */
#include "internal/txassembler/assembler.h"

#include <utility>

#include "internal/txassembler/errors.h"

namespace txassembler {
namespace {

constexpr uint64_t kTransferGasLimit = 21000;
constexpr uint64_t kContractCallGasLimit = 100000;

// "%w"-style: `prefix` and the cause's text, keeping the cause.
template <class T>
core::Result<T> Prefixed(core::Result<T> r, std::string_view prefix) {
  if (!r) return core::Fail(core::Wrap(r.error(), prefix));
  return r;
}

}  // namespace

// The result points into Networks, so it stays usable only while that map entry exists. Callers
// dereference it through the whole build, which relies on the map not being changed meanwhile.
core::Result<const PerNetwork*> Assembler::networkConfig(std::string_view network) const {
  auto it = Networks.find(std::string(network));
  if (it == Networks.end()) {
    return core::Fail(core::Error::Wrapping(
        "txassembler: no config for network " + std::string(network), ErrUnsupportedNetwork));
  }
  // A PerNetwork left at its defaults is caught here, before its chain id can reach a signing
  // hash.
  if (it->second.ChainID.sign() <= 0) {
    return core::Fail(core::New("txassembler: ChainID required for " + std::string(network)));
  }
  return &it->second;
}

// Nonce first, then the price from the first source that applies: the caller's, the network
// default, the Provider. On error u may already hold a new nonce, so callers must discard it.
core::Error Assembler::fillNonceAndGasPrice(const core::Context& ctx, const PerNetwork& cfg,
                                            std::string_view sender, Unsigned* u,
                                            std::optional<uint64_t> fixed_nonce,
                                            const std::optional<BigInt>& fixed_gas_price) const {
  // Checked before the fixed values are looked at, so a null Provider fails even when nonce and
  // price are both given.
  if (Provider == nullptr) return core::New("txassembler: no nonce and gas price provider");
  if (fixed_nonce) {
    u->Nonce = *fixed_nonce;
  } else {
    core::Result<uint64_t> nonce = Provider->PendingNonce(ctx, u->Network, sender);
    if (!nonce) return core::Wrap(nonce.error(), "PendingNonce: ");
    u->Nonce = *nonce;
  }
  if (fixed_gas_price) {
    // A fixed price of zero or less is an error, not a request to fall back to the default.
    if (fixed_gas_price->sign() <= 0) {
      return core::New("txassembler: non-positive gas price " + fixed_gas_price->str());
    }
    u->GasPrice = *fixed_gas_price;
    return {};
  }
  if (cfg.DefaultGasPriceWei.sign() > 0) {
    u->GasPrice = cfg.DefaultGasPriceWei;
    return {};
  }
  core::Result<BigInt> price = Provider->SuggestGasPrice(ctx, u->Network);
  if (!price) return core::Wrap(price.error(), "SuggestGasPrice: ");
  if (price->sign() <= 0) {
    return core::New("SuggestGasPrice: txassembler: non-positive gas price " + price->str());
  }
  u->GasPrice = std::move(*price);
  return {};
}

core::Result<Unsigned> Assembler::PreSign(const core::Context& ctx,
                                          const SwapIntent& intent) const {
  core::Result<const PerNetwork*> cfg = networkConfig(intent.DestinationNetwork);
  if (!cfg) return core::Fail(cfg.error());

  std::optional<TokenInfo> token;
  if (Tokens && !intent.DestinationAsset.empty()) {
    token = Tokens(intent.DestinationNetwork, intent.DestinationAsset);
  }
  // A registry entry's decimals win even at 0; only the network's 0 is read as 18.
  const int decimals =
      token ? token->Decimals : ((*cfg)->NativeDecimals != 0 ? (*cfg)->NativeDecimals : 18);
  core::Result<BigInt> value = floatToWei(intent.Amount, decimals);
  if (!value) return core::Fail(value.error());

  Unsigned u;
  u.Network = intent.DestinationNetwork;
  u.ChainID = (*cfg)->ChainID;
  // An entry with an empty contract still supplies the decimals above, but then goes the bridge or
  // native way.
  const bool token_transfer = token && !token->Contract.empty();
  if (token_transfer || !(*cfg)->BridgeContract.empty()) {
    core::Result<Address> to =
        token_transfer ? Prefixed(parseAddress(token->Contract),
                                  "ERC-20 contract address " + intent.DestinationNetwork + "/" +
                                      intent.DestinationAsset + ": ")
                       : Prefixed(parseAddress((*cfg)->BridgeContract), "BridgeContract: ");
    if (!to) return core::Fail(to.error());
    core::Result<Address> recipient =
        Prefixed(parseAddress(intent.DestinationAddress), "DestinationAddress: ");
    if (!recipient) return core::Fail(recipient.error());
    const Selector& selector = token_transfer ? kTransferSelector : (*cfg)->ReleaseSelector;
    core::Result<std::vector<uint8_t>> data = buildABIWordCall(selector, *recipient, *value);
    if (!data) return core::Fail(data.error());
    u.To = *to;
    u.Data = std::move(*data);
    // The amount travels inside the call data, so no native coin is attached to the call.
    u.Value = 0;
  } else {
    core::Result<Address> to =
        Prefixed(parseAddress(intent.DestinationAddress), "DestinationAddress: ");
    if (!to) return core::Fail(to.error());
    // The contract branch gets this check from buildABIWordCall; here the amount goes straight
    // into Value.
    if (!FitsUint256(*value)) {
      return core::Fail(core::New("txassembler: amount " + value->str() + " exceeds uint256"));
    }
    u.To = *to;
    u.Value = std::move(*value);
  }

  if (core::Error err = fillNonceAndGasPrice(ctx, **cfg, intent.SenderAddress, &u, intent.Nonce)) {
    return core::Fail(err);
  }
  // Empty call data marks a plain transfer. A configured limit applies to both kinds.
  u.GasLimit = (*cfg)->DefaultGasLimit != 0 ? (*cfg)->DefaultGasLimit
               : u.Data.empty()             ? kTransferGasLimit
                                            : kContractCallGasLimit;
  // A field changed after this line would leave SigHash describing a different transaction.
  u.SigHash = SigningHash(u);
  return u;
}

// Takes wei directly, so no float rounding touches the amount, and it skips the token and bridge
// choices. The nonce is always asked of the Provider.
core::Result<Unsigned> Assembler::PreSignNativeTransfer(
    const core::Context& ctx, std::string_view network, std::string_view fromAddress,
    std::string_view toAddress, const BigInt& valueWei,
    const std::optional<BigInt>& gasPrice) const {
  core::Result<const PerNetwork*> cfg = networkConfig(network);
  if (!cfg) return core::Fail(cfg.error());
  // Tested before FitsUint256, which also rejects negatives, so that a negative value gets its own
  // message.
  if (valueWei.sign() < 0) {
    return core::Fail(
        core::New("txassembler: valueWei must be non-negative; got " + valueWei.str()));
  }
  if (!FitsUint256(valueWei)) {
    return core::Fail(core::New("txassembler: amount " + valueWei.str() + " exceeds uint256"));
  }
  core::Result<Address> to = Prefixed(parseAddress(toAddress), "toAddress: ");
  if (!to) return core::Fail(to.error());

  Unsigned u;
  u.Network = std::string(network);
  u.ChainID = (*cfg)->ChainID;
  u.To = *to;
  u.Value = valueWei;
  if (core::Error err = fillNonceAndGasPrice(ctx, **cfg, fromAddress, &u, std::nullopt, gasPrice)) {
    return core::Fail(err);
  }
  u.GasLimit = (*cfg)->DefaultGasLimit != 0 ? (*cfg)->DefaultGasLimit : kTransferGasLimit;
  u.SigHash = SigningHash(u);
  return u;
}

}  // namespace txassembler
