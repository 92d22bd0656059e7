#include "service/quote/quote_engine.h"

#include <array>
#include <charconv>
#include <cmath>
#include <mutex>
#include <set>

#include "core/number.h"

namespace bridge {
namespace {

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A float's "%v" text: the shortest digits that read back exactly, in exponent form ("-1e+06")
// when the decimal exponent is below -4 or at least 6, plainly otherwise; "+Inf", "-Inf", "NaN".
std::string FormatFloatV(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::array<char, 64> buf;
  auto end =
      std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific).ptr;
  std::string sci(buf.data(), end);  // "d.ddde+XX"
  int exp = 0;
  const char* e = sci.data() + sci.find('e') + 1;
  if (*e == '+') ++e;
  std::from_chars(e, sci.data() + sci.size(), exp);
  if (v != 0 && (exp < -4 || exp >= 6)) return sci;
  std::string plain;
  core::AppendFloat(plain, v);
  return plain;
}

// `v` rounded to a 64-bit float by itself. GCC may fuse a multiply and a following add or
// subtract into one fused operation with a single rounding when it compiles C++ for a target that
// has one; passing the product through here keeps every step of the figures separately rounded.
double RoundedToDouble(double v) {
  volatile double rounded = v;
  return rounded;
}

const std::set<std::string, std::less<>>& OrvoFamilyNetworks() {
  static const std::set<std::string, std::less<>> kNetworks = {
      "ORVO_MAINNET",  "ORVO_TESTNET",  "ORVO_DEVNET",
      "BRELL_MAINNET", "BRELL_TESTNET", "BRELL_DEVNET",
  };
  return kNetworks;
}

}  // namespace

StaticPriceFeed::StaticPriceFeed(const std::map<std::string, double>& prices) {
  for (const auto& [asset, usd] : prices) prices_.insert_or_assign(ToUpperASCII(asset), usd);
}

void StaticPriceFeed::Set(std::string_view asset, double usd) {
  std::string key = ToUpperASCII(asset);
  std::unique_lock lock(mu_);
  prices_.insert_or_assign(std::move(key), usd);
}

core::Result<double> StaticPriceFeed::Price(const core::Context& /*ctx*/,
                                            std::string_view asset) const {
  const std::string key = ToUpperASCII(asset);
  {
    std::shared_lock lock(mu_);
    auto it = prices_.find(key);
    if (it != prices_.end()) return it->second;
  }
  // "%w: %s": the sentinel's text, then the symbol exactly as the caller wrote it.
  return core::Fail(core::Error::Wrapping(ErrPriceUnknown.Message() + ": " + std::string(asset),
                                          ErrPriceUnknown));
}

std::shared_ptr<StaticPriceFeed> NewStaticPriceFeed(const std::map<std::string, double>& prices) {
  return std::make_shared<StaticPriceFeed>(prices);
}

std::map<std::string, double> DefaultStaticPrices() {
  return {{"ETH", 3500}, {"ORVO", 2.5}, {"BRELL", 0.05}, {"BTC", 65000}, {"SOL", 150},
          {"TON", 6},    {"USDC", 1},   {"USDT", 1},     {"DAI", 1},     {"BNB", 600}};
}

bool isOrvoFamilyNetwork(std::string_view network) {
  return OrvoFamilyNetworks().contains(network);
}

core::Result<QuoteResult> QuoteEngine::Quote(const core::Context& ctx,
                                             const QuoteInput& input) const {
  if (!(input.Amount > 0)) return core::Fail(core::New("quote_engine: amount must be > 0"));
  if (std::isinf(input.Amount)) return core::Fail(core::New("quote_engine: amount must be finite"));
  if (!Feed) return core::Fail(core::New("quote_engine: no PriceFeed configured"));

  core::Result<double> src = Feed->Price(ctx, input.SourceAsset);
  if (!src) return core::Fail(core::Wrap(src.error(), "source price: "));
  core::Result<double> dst = Feed->Price(ctx, input.DestinationAsset);
  if (!dst) return core::Fail(core::Wrap(dst.error(), "destination price: "));
  const double src_usd = *src;
  const double dst_usd = *dst;
  if (dst_usd <= 0) {
    return core::Fail(core::New("quote_engine: destination price must be > 0 (got " +
                                FormatFloatV(dst_usd) + ")"));
  }

  double fee_rate = 0;
  if (isOrvoFamilyNetwork(input.SourceNetwork)) fee_rate = FeeRate > 0 ? FeeRate : kDefaultFeeRate;
  const double slippage = Slippage > 0 ? Slippage : kDefaultSlippage;

  // The order of these operations is part of the figures.
  const double raw_receive = (src_usd * input.Amount) / dst_usd;
  const double service_fee = RoundedToDouble(fee_rate * raw_receive);
  const double net_receive = raw_receive - service_fee;
  const double min_receive = (1 - slippage) * net_receive;
  if (!std::isfinite(raw_receive) || !std::isfinite(service_fee) || !std::isfinite(net_receive) ||
      !std::isfinite(min_receive)) {
    return core::Fail(core::New("quote_engine: quote out of range"));
  }

  QuoteResult r;
  r.ReceiveAmount = net_receive;
  r.MinReceiveAmount = min_receive;
  r.ServiceFee = service_fee;
  r.TotalFee = service_fee;
  r.Slippage = slippage;
  r.AvgCompletion = AvgCompletion.empty() ? std::string(kDefaultAvgCompletion) : AvgCompletion;
  return r;
}

}  // namespace bridge
