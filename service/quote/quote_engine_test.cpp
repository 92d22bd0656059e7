/*
 * Pins the quote figures, the error texts and the order of the checks, the price feed's symbol
 * handling and the exact set of family networks. Fixture tests start from an engine with only its
 * feed set, so their figures rest on the default rates; tests that need other prices or rates
 * build their own feed or change a copy. Figures are compared as formatted text where decimals
 * read better, and as exact doubles where each rounding step matters.
 */
#include "service/quote/quote_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/number.h"

namespace bridge {
namespace {

// Lets expected figures be written as decimal strings; the comparison is then on the formatted
// text, not on the double.
std::string Text(double v) {
  std::string s;
  core::AppendFloat(s, v);
  return s;
}

// The engine as the service builds it: the start-up prices, nothing else set.
class QuoteEngineTest : public ::testing::Test {
 protected:
  // GoogleTest constructs a new fixture for each test, so no test sees prices set by another.
  QuoteEngine engine_{.Feed = NewStaticPriceFeed(DefaultStaticPrices())};
  core::Context ctx_;
};

TEST_F(QuoteEngineTest, Figures) {
  struct Case {
    const char* name;
    QuoteInput in;
    std::string receive, min_receive, fee;
  };
  // Worked through: 1 ETH at 3500 USD over ORVO at 2.5 gives 1400, and 1400 * 0.975 = 1365. From
  // ORVO_MAINNET, 1000 USDC over BRELL at 0.05 gives 20000; the 1 % fee takes 200, leaving 19800,
  // and the minimum is 19800 * 0.975 = 19305. In lower case the same network pays no fee, so the
  // full 20000 remains.
  const Case cases[] = {
      {"no fee off the maker's networks",
       {1, "ETHEREUM_MAINNET", "ETH", "ORVO_MAINNET", "ORVO"},
       "1400",
       "1365",
       "0"},
      {"fee leaving ORVO_MAINNET",
       {100, "ORVO_MAINNET", "ORVO", "ETHEREUM_MAINNET", "ETH"},
       "0.07071428571428572",
       "0.06894642857142858",
       "0.0007142857142857143"},
      {"stablecoin to BRELL",
       {1000, "ORVO_MAINNET", "USDC", "BRELL_MAINNET", "BRELL"},
       "19800",
       "19305",
       "200"},
      {"network compared case-sensitively",
       {1000, "orvo_mainnet", "USDC", "BRELL_MAINNET", "BRELL"},
       "20000",
       "19500",
       "0"},
      {"asset compared ignoring case",
       {1, "ETHEREUM_MAINNET", "eth", "ORVO_MAINNET", "orvo"},
       "1400",
       "1365",
       "0"},
      {"every orvo-family network pays",
       {1000, "BRELL_DEVNET", "USDC", "X", "BRELL"},
       "19800",
       "19305",
       "200"},
      {"refuel changes nothing",
       {1, "ETHEREUM_MAINNET", "ETH", "ORVO_MAINNET", "ORVO", true},
       "1400",
       "1365",
       "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::Result<QuoteResult> r = engine_.Quote(ctx_, c.in);
    // Stops the whole test at the first failed quote, since the lines below read a result that
    // would not exist.
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(Text(r->ReceiveAmount), c.receive);
    EXPECT_EQ(Text(r->MinReceiveAmount), c.min_receive);
    EXPECT_EQ(Text(r->ServiceFee), c.fee);
    EXPECT_EQ(r->TotalFee, r->ServiceFee);
    EXPECT_EQ(r->Slippage, 0.025);
    EXPECT_EQ(r->AvgCompletion, "00:03:00");
  }
}

TEST_F(QuoteEngineTest, ExactFloatsOfTheFeeCase) {
  core::Result<QuoteResult> r =
      engine_.Quote(ctx_, {100, "ORVO_MAINNET", "ORVO", "ETHEREUM_MAINNET", "ETH"});
  ASSERT_TRUE(r);
  // Repeats the engine's steps in the engine's order, 250 / 3500 first, because another grouping
  // can round to a different last bit. The comparisons below are therefore exact, with no
  // tolerance.
  const double raw = (2.5 * 100.0) / 3500.0;
  EXPECT_EQ(raw, 0.07142857142857142);
  EXPECT_EQ(r->ServiceFee, 0.01 * raw);
  EXPECT_EQ(r->ReceiveAmount, raw - 0.01 * raw);
  EXPECT_EQ(r->MinReceiveAmount, (1 - 0.025) * (raw - 0.01 * raw));
}

TEST_F(QuoteEngineTest, ConfiguredRatesAndCompletion) {
  // The copy shares the feed by pointer, but its rates are its own, so engine_ keeps the defaults.
  QuoteEngine e = engine_;
  e.FeeRate = 0.02;
  e.Slippage = 0.01;
  e.AvgCompletion = "00:10:00";
  core::Result<QuoteResult> r = e.Quote(ctx_, {1, "ORVO_TESTNET", "ETH", "X", "ORVO"});
  ASSERT_TRUE(r);
  // 1 ETH is worth 1400 ORVO; 2 % of that is 28, leaving 1372, and 1372 * 0.99 = 1358.28.
  EXPECT_EQ(Text(r->ServiceFee), "28");
  EXPECT_EQ(Text(r->ReceiveAmount), "1372");
  EXPECT_EQ(Text(r->MinReceiveAmount), "1358.28");
  EXPECT_EQ(r->Slippage, 0.01);
  EXPECT_EQ(r->AvgCompletion, "00:10:00");

  // A configured fee rate applies only to the maker's networks.
  r = e.Quote(ctx_, {1, "ETHEREUM_MAINNET", "ETH", "X", "ORVO"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ServiceFee, 0);
  EXPECT_EQ(r->ReceiveAmount, 1400);

  // Rates not greater than 0 fall back to the defaults.
  e.FeeRate = -1;
  // A rate of -1 used as it stands would add to the amount instead of taking a fee; 19800 out of
  // 20000 shows that 1 % was applied.
  e.Slippage = 0;
  r = e.Quote(ctx_, {1000, "ORVO_MAINNET", "USDC", "X", "BRELL"});
  ASSERT_TRUE(r);
  EXPECT_EQ(Text(r->ReceiveAmount), "19800");
  EXPECT_EQ(Text(r->MinReceiveAmount), "19305");
}

// A zero source price is a valid quote, as 0 * 5 / 3500 is 0 and stays 0 through fee and slippage.
// Only the destination price, being the divisor, has to be positive.
TEST_F(QuoteEngineTest, ZeroSourcePriceYieldsZero) {
  auto feed = NewStaticPriceFeed({{"FREE", 0}, {"ETH", 3500}});
  QuoteEngine e{.Feed = feed};
  core::Result<QuoteResult> r = e.Quote(ctx_, {5, "ORVO_MAINNET", "FREE", "X", "ETH"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->ReceiveAmount, 0);
  EXPECT_EQ(r->MinReceiveAmount, 0);
  EXPECT_EQ(r->ServiceFee, 0);
}

TEST_F(QuoteEngineTest, Failures) {
  auto feed = NewStaticPriceFeed(DefaultStaticPrices());
  feed->Set("ZERO", 0);
  feed->Set("NEG", -2.5);
  // Large enough to be printed with an exponent, which fixes the number format inside the error
  // text.
  feed->Set("BIGNEG", -1e6);
  QuoteEngine e{.Feed = feed};
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    QuoteInput in;
    std::string want;
    bool price_unknown;
  };
  // The last case passes the amount check because 1e308 is finite, then overflows to infinity when
  // multiplied by the BTC price of 65000. The error texts quote the asset as the caller spelt it,
  // even though the lookup ignores case.
  const Case cases[] = {
      {{0, "ORVO_MAINNET", "ETH", "X", "ORVO"}, "quote_engine: amount must be > 0", false},
      {{-1, "ORVO_MAINNET", "ETH", "X", "ORVO"}, "quote_engine: amount must be > 0", false},
      {{nan, "ORVO_MAINNET", "ETH", "X", "ORVO"}, "quote_engine: amount must be > 0", false},
      {{inf, "ORVO_MAINNET", "ETH", "X", "ORVO"}, "quote_engine: amount must be finite", false},
      // An amount checked before the prices: an unpriced asset with amount 0 is an amount error.
      {{0, "X", "NOPE", "X", "NOPE"}, "quote_engine: amount must be > 0", false},
      {{1, "X", "doge", "X", "ETH"},
       "source price: quote_engine: price unknown for asset: doge",
       true},
      {{1, "X", "", "X", "ETH"}, "source price: quote_engine: price unknown for asset: ", true},
      {{1, "X", "ETH", "X", "Wbtc"},
       "destination price: quote_engine: price unknown for asset: Wbtc",
       true},
      {{1, "X", "ETH", "X", "zero"}, "quote_engine: destination price must be > 0 (got 0)", false},
      {{1, "X", "ETH", "X", "NEG"},
       "quote_engine: destination price must be > 0 (got -2.5)",
       false},
      {{1, "X", "ETH", "X", "BIGNEG"},
       "quote_engine: destination price must be > 0 (got -1e+06)",
       false},
      {{1e308, "X", "BTC", "X", "USDC"}, "quote_engine: quote out of range", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    core::Result<QuoteResult> r = e.Quote(ctx_, c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    // Checked in both directions: the cause must survive the added "source price: " or
    // "destination price: " prefix, and other failures must not be taken for a missing price.
    EXPECT_EQ(r.error().Is(ErrPriceUnknown), c.price_unknown);
  }

  // The amount is valid here because the amount check comes before the feed check and would
  // otherwise hide it.
  QuoteEngine no_feed;
  core::Result<QuoteResult> r = no_feed.Quote(ctx_, {1, "X", "ETH", "X", "ORVO"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "quote_engine: no PriceFeed configured");
}

TEST(StaticPriceFeed, UpperCasedSymbols) {
  auto feed = NewStaticPriceFeed({{"eth", 3000}, {"Sol", 150}});
  core::Context ctx;
  EXPECT_EQ(*feed->Price(ctx, "ETH"), 3000);
  EXPECT_EQ(*feed->Price(ctx, "sOl"), 150);
  feed->Set("ton", 6);
  EXPECT_EQ(*feed->Price(ctx, "TON"), 6);
  // Replaces the entry stored as "ton", since both spellings lead to one key.
  feed->Set("TON", 7);
  EXPECT_EQ(*feed->Price(ctx, "ton"), 7);

  core::Result<double> missing = feed->Price(ctx, "bTc");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "quote_engine: price unknown for asset: bTc");
  EXPECT_TRUE(missing.error().Is(ErrPriceUnknown));
  EXPECT_EQ(ErrPriceUnknown.Message(), "quote_engine: price unknown for asset");

  // The context is not consulted.
  auto [canceled, cancel] = core::WithCancel(ctx);
  cancel();
  EXPECT_EQ(*feed->Price(canceled, "eth"), 3000);
}

TEST(StaticPriceFeed, StartUpPrices) {
  auto feed = NewStaticPriceFeed(DefaultStaticPrices());
  core::Context ctx;
  const std::pair<const char*, double> want[] = {
      {"ETH", 3500}, {"ORVO", 2.5}, {"BRELL", 0.05}, {"BTC", 65000}, {"SOL", 150},
      {"TON", 6},    {"USDC", 1},   {"USDT", 1},     {"DAI", 1},     {"BNB", 600}};
  for (const auto& [asset, usd] : want) EXPECT_EQ(*feed->Price(ctx, asset), usd) << asset;
  // The loop finds missing or changed prices; the size finds an added symbol that the list lacks.
  EXPECT_EQ(DefaultStaticPrices().size(), 10u);
}

// One thread writes while three quote. A quote reads the price twice and a Set may fall between
// the reads, so ETH to ETH need not give exactly 1; the test asserts only that it is positive.
TEST(StaticPriceFeed, ConcurrentSetAndPrice) {
  auto feed = NewStaticPriceFeed({{"ETH", 1}});
  QuoteEngine engine{.Feed = feed};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      core::Context ctx;
      for (int i = 1; i <= 2000; ++i) {
        if (t == 0) {
          feed->Set("ETH", i);
        } else {
          core::Result<QuoteResult> r = engine.Quote(ctx, {1, "X", "eth", "X", "ETH"});
          // Inside the lambda a failed assertion ends this thread's work only; the join below
          // still completes.
          ASSERT_TRUE(r);
          ASSERT_GT(r->ReceiveAmount, 0);
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  // Thread 0 is the sole writer and has been joined, so its last value, 2000, must be the one
  // stored.
  EXPECT_EQ(*feed->Price(core::Context(), "ETH"), 2000);
}

TEST(OrvoFamily, ExactNames) {
  for (const char* n : {"ORVO_MAINNET", "ORVO_TESTNET", "ORVO_DEVNET", "BRELL_MAINNET",
                        "BRELL_TESTNET", "BRELL_DEVNET"}) {
    EXPECT_TRUE(isOrvoFamilyNetwork(n)) << n;
  }
  // Covers wrong case, a trailing space, a bare prefix, a foreign network and the empty string.
  for (const char* n : {"orvo_mainnet", "ORVO_MAINNET ", "ORVO", "ETHEREUM_MAINNET", ""}) {
    EXPECT_FALSE(isOrvoFamilyNetwork(n)) << n;
  }
}

}  // namespace
}  // namespace bridge
