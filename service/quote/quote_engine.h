#pragma once
// Pricing: a USD price feed per asset symbol and the quote engine that converts an amount of one
// asset into another through USD, takes a service fee on swaps leaving the maker's own networks,
// and applies a slippage allowance.
//
// Thread safety: StaticPriceFeed synchronises itself (Price takes a shared lock, Set an exclusive
// one). A QuoteEngine has no mutable state of its own: once its fields are set, any number of
// threads may call Quote at once.
//
// Arithmetic: every figure is the raw 64-bit result of the operations in the order given at
// Quote, each operation rounded on its own (never fused into one multiply-add); nothing else is
// rounded, so the figures are the same on every target.
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace bridge {

// "quote_engine: price unknown for asset". The feed's error wraps it, so callers test with Is()
// (the quote route answers 503 "price_unknown" for it).
inline const core::Error ErrPriceUnknown = core::New("quote_engine: price unknown for asset");

class PriceFeed {
 public:
  virtual ~PriceFeed() = default;
  // The USD price of `asset`. Unknown asset: an error wrapping ErrPriceUnknown.
  virtual core::Result<double> Price(const core::Context& ctx, std::string_view asset) const = 0;
};

// Fixed prices keyed by upper-case symbol (ASCII letters are upper-cased; other bytes are kept).
class StaticPriceFeed final : public PriceFeed {
 public:
  StaticPriceFeed() = default;
  // Copies `prices`, upper-casing every symbol (of two symbols equal once upper-cased, the later
  // in the map's order wins).
  explicit StaticPriceFeed(const std::map<std::string, double>& prices);

  // Stores `usd` under the upper-cased `asset`.
  void Set(std::string_view asset, double usd);

  // The price of the upper-cased `asset`. Not found: "quote_engine: price unknown for asset: "
  // followed by `asset` exactly as given, wrapping ErrPriceUnknown. The context is not consulted.
  core::Result<double> Price(const core::Context& ctx, std::string_view asset) const override;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, double, std::less<>> prices_;  // guarded by mu_; keys upper-case
};

std::shared_ptr<StaticPriceFeed> NewStaticPriceFeed(const std::map<std::string, double>& prices);

// The prices the service starts with (USD per unit): ETH, ORVO, BRELL, BTC, SOL, TON, USDC, USDT,
// DAI, BNB.
std::map<std::string, double> DefaultStaticPrices();

struct QuoteInput {
  double Amount = 0;
  std::string SourceNetwork;
  std::string SourceAsset;
  std::string DestinationNetwork;
  std::string DestinationAsset;
  bool Refuel = false;  // accepted; plays no part in the figures
};

struct QuoteResult {
  double ReceiveAmount = 0;
  double MinReceiveAmount = 0;
  double ServiceFee = 0;
  double TotalFee = 0;
  double Slippage = 0;
  std::string AvgCompletion;
};

// Used when FeeRate is not greater than 0 and the source network pays the fee: 1 %.
inline constexpr double kDefaultFeeRate = 0.01;
// Used when Slippage is not greater than 0: 2.5 %.
inline constexpr double kDefaultSlippage = 0.025;
// Used when AvgCompletion is empty.
inline constexpr std::string_view kDefaultAvgCompletion = "00:03:00";

// True for the source networks whose swaps pay the service fee (the maker's own networks:
// ORVO_ and BRELL_ MAINNET, TESTNET, DEVNET), compared exactly as given (case-sensitive).
bool isOrvoFamilyNetwork(std::string_view network);

// The service builds it with only Feed set, so the defaults above apply.
struct QuoteEngine {
  std::shared_ptr<const PriceFeed> Feed;
  double FeeRate = 0;
  double Slippage = 0;
  std::string AvgCompletion;

  // In this order:
  //  1. Amount not greater than 0 (NaN included): "quote_engine: amount must be > 0"; an infinite
  //     Amount: "quote_engine: amount must be finite";
  //  2. no Feed: "quote_engine: no PriceFeed configured";
  //  3. srcUSD = Feed.Price(SourceAsset), error "source price: %w";
  //  4. dstUSD = Feed.Price(DestinationAsset), error "destination price: %w";
  //  5. dstUSD not greater than 0: "quote_engine: destination price must be > 0 (got %v)";
  //  6. feeRate = FeeRate (or 0.01 when not > 0) for an orvo-family source network, else 0;
  //  7. rawReceive = (srcUSD * Amount) / dstUSD; serviceFee = feeRate * rawReceive;
  //     netReceive = rawReceive - serviceFee; MinReceiveAmount = (1 - slippage) * netReceive;
  //  8. a figure that is not finite (an amount too large for 64-bit floats):
  //     "quote_engine: quote out of range".
  // ServiceFee and TotalFee are serviceFee. The destination network plays no part; a source
  // price of 0 yields zero amounts.
  core::Result<QuoteResult> Quote(const core::Context& ctx, const QuoteInput& input) const;
};

}  // namespace bridge
