// The quote and swap routes through a served App: quote figures and refusals, swap creation with
// and without a deposit address (against the fake signing service), the answers to every
// failure with nothing stored, listing and reading swaps; and the pure helpers.
#include "service/api/swaps_handler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/context.h"
#include "internal/mchain/errors.h"
#include "service/api/api_testing.h"

namespace bridge {
namespace {

using testing::APIServer;
using testing::Body;
using testing::ErrorOf;
using testing::ServerOptions;
using testing::Text;

// Joins the values into the URL without escaping them, so a caller writes special characters in
// percent form: "%2B1" reaches the route as "+1" and "%201" as " 1". Empty values still leave
// their key in the query, which is how the refusal cases send a present but empty parameter. Text
// in `extra` has to bring its own leading "&".
std::string QuoteURL(const std::string& src_net, const std::string& src_tok,
                     const std::string& dst_net, const std::string& dst_tok,
                     const std::string& amount, const std::string& extra = "") {
  return "/v1/bridge/quote?source_network=" + src_net + "&source_token=" + src_tok +
         "&destination_network=" + dst_net + "&destination_token=" + dst_tok + "&amount=" + amount +
         extra;
}

// Reads a numeric member and accepts a null `v`, so the result of a failed Find can be passed
// straight in. A missing or non-numeric member is reported here by name. The NaN returned then
// equals no number, so the caller's EXPECT_EQ fails as well and cannot pass by accident.
double Number(const json::Value* v, std::string_view key) {
  const json::Value* m = v == nullptr ? nullptr : v->Find(key);
  if (m == nullptr || !m->IsNumber()) {
    ADD_FAILURE() << "no number " << key;
    return std::nan("");
  }
  return *m->ToDouble();
}

// ---- quote route ----

// The engine's figures come through the route unchanged (shortest float text). The built-in
// catalogue lists no networks, so every network name is taken as written.
TEST(QuoteRoute, Figures) {
  ServerOptions o;
  // Set explicitly because these cases use names such as BRELL_MAINNET and a lower-case "eth" with
  // the catalogue checks out of play; the Refusals test runs with the default options, where
  // networks are listed.
  o.config = BuiltinConfig();
  APIServer s(std::move(o));
  struct Case {
    std::string url;
    double receive, min_receive, fee;
  };
  // The figures follow from price ratios. One ETH is worth 1400 ORVO, and the minimum is the
  // receive amount less the 2.5% slippage: 1400 * 0.975 = 1365. A source on ORVO_MAINNET also pays
  // a 1% fee, counted in the destination asset: 100 ORVO is 100 / 1400 = 0.0714286 ETH, the fee is
  // 0.000714286, and 0.0707143 is left. Likewise 1000 USDC gives 20000 BRELL gross, 200 fee and
  // 19800 net, with a minimum of 19305.
  const std::vector<Case> cases = {
      {QuoteURL("ETHEREUM_MAINNET", "ETH", "ORVO_MAINNET", "ORVO", "1"), 1400, 1365, 0},
      {QuoteURL("ORVO_MAINNET", "ORVO", "ETHEREUM_MAINNET", "ETH", "100"), 0.07071428571428572,
       0.06894642857142858, 0.0007142857142857143},
      {QuoteURL("ORVO_MAINNET", "USDC", "BRELL_MAINNET", "BRELL", "1000"), 19800, 19305, 200},
      {QuoteURL("ETHEREUM_MAINNET", "eth", "ORVO_MAINNET", "orvo", "1"), 1400, 1365, 0},
      {QuoteURL("ETHEREUM_MAINNET", "ETH", "ORVO_MAINNET", "ORVO", "1e3"), 1400000, 1365000, 0},
      {QuoteURL("ETHEREUM_MAINNET", "ETH", "ORVO_MAINNET", "ORVO", "%2B1"), 1400, 1365, 0},
      {QuoteURL("ETHEREUM_MAINNET", "ETH", "ORVO_MAINNET", "ORVO", "1", "&refuel=yes"), 1400, 1365,
       0},
  };
  for (const Case& c : cases) {
    testkit::HttpAnswer a = s.Get(c.url);
    // An assertion rather than an expectation: a refusal has "error" and "detail" but no "data",
    // so the lookups below must not run on it.
    ASSERT_EQ(a.status, 200) << c.url << " " << a.body;
    json::Value body = Body(a);
    const json::Value* q = body.Find("data")->Find("quote");
    // Compared exactly, without a tolerance. This holds only while the number text in the body
    // reads back to the very double the engine computed, so rounding to a fixed number of digits
    // would break the long ETH figures.
    EXPECT_EQ(Number(q, "receive_amount"), c.receive) << c.url;
    EXPECT_EQ(Number(q, "min_receive_amount"), c.min_receive) << c.url;
    EXPECT_EQ(Number(q, "service_fee"), c.fee) << c.url;
    // The blockchain fee is zero, so the total equals the service fee in each case.
    EXPECT_EQ(Number(q, "total_fee"), c.fee) << c.url;
    EXPECT_EQ(Number(q, "slippage"), 0.025) << c.url;
    EXPECT_EQ(Text(q, "avg_completion_time"), "00:03:00") << c.url;
  }
  // Comparing the whole text pins what the lookups above cannot see: the order of the keys, whole
  // numbers written without a decimal point, and "refuel" and "reward" being present as null and
  // an empty object.
  EXPECT_EQ(s.Get(cases[0].url).body,
            R"({"data":{"quote":{"receive_amount":1400,"min_receive_amount":1365,)"
            R"("blockchain_fee":0,"service_fee":0,"avg_completion_time":"00:03:00",)"
            R"("total_fee":0,"total_fee_in_usd":0,"slippage":0.025},"refuel":null,"reward":{}}})");
  // The /api prefix serves the same route.
  EXPECT_EQ(s.Get("/api" + cases[0].url.substr(std::string("/v1/bridge").size())).body,
            s.Get(cases[0].url).body);
}

TEST(QuoteRoute, Refusals) {
  ServerOptions o;
  o.prices["FREE"] = 0;
  APIServer s(std::move(o));
  // One text answers for any missing parameter; it lists all the required names and does not say
  // which one was absent.
  const std::string kMissing =
      "required: source_network, source_token, destination_network, destination_token, amount";
  struct Case {
    std::string url;
    int status;
    std::string code, detail;
  };
  const std::string e = "ETHEREUM_MAINNET", r = "ORVO_MAINNET", u = "UNLISTED_NET";
  // The cases run from missing values through catalogue refusals to the engine's own. The last
  // one, 1e308, is itself a finite double and so passes parseQuoteAmount, but 1e308 ETH at 1400
  // ORVO each would be 1.4e311, above the largest double of about 1.8e308, so the engine refuses
  // it as "quote_failed" and not as "bad_amount".
  std::vector<Case> cases = {
      {"/v1/bridge/quote", 400, "missing_params", kMissing},
      {QuoteURL("", "ETH", r, "ORVO", "1"), 400, "missing_params", kMissing},
      {QuoteURL(e, "", r, "ORVO", "1"), 400, "missing_params", kMissing},
      {QuoteURL(e, "ETH", "", "ORVO", "1"), 400, "missing_params", kMissing},
      {QuoteURL(e, "ETH", r, "", "1"), 400, "missing_params", kMissing},
      {QuoteURL(e, "ETH", r, "ORVO", ""), 400, "missing_params", kMissing},
      // Assets the catalogue does not list under the network are refused before any quote.
      {QuoteURL(e, "XYZ", r, "ORVO", "1"), 400, "unsupported_source_asset",
       "source_asset \"XYZ\" is not the native currency or a token of ETHEREUM_MAINNET"},
      {QuoteURL(e, "ORVO", r, "ORVO", "1"), 400, "unsupported_source_asset",
       "source_asset \"ORVO\" is not the native currency or a token of ETHEREUM_MAINNET"},
      {QuoteURL(e, "ETH", r, "doge", "1"), 400, "unsupported_destination_asset",
       "destination_asset \"doge\" is not the native currency or a token of ORVO_MAINNET"},
      {QuoteURL(e, "ETH", r, "USDC", "1"), 400, "unsupported_destination_asset",
       "destination_asset \"USDC\" is not the native currency or a token of ORVO_MAINNET"},
      {QuoteURL("POLKADOT_MAINNET", "USDC", r, "ORVO", "1"), 400, "unsupported_source_asset",
       "source_asset \"USDC\" is not the native currency of POLKADOT_MAINNET"},
      {QuoteURL(e, "ETH", r, "ORVO", "1e308"), 400, "quote_failed",
       "quote_engine: quote out of range"},
  };
  // Each text fails parseQuoteAmount for its own reason: sign, zero, not finite, overflow (1e999),
  // trailing bytes, hexadecimal, or blanks. After decoding, "%201" is " 1", "1%20" is "1 ", "%2B"
  // is a lone "+", and "%2B-1" is "+-1", which has two signs. All of them share one code and
  // detail.
  for (const std::string bad : {"-1", "0", "abc", "inf", "nan", "-inf", "1e999", "1x", "0x10",
                                "%201", "1%20", "%2B", "%2B-1", "--1"}) {
    cases.push_back({QuoteURL(e, "ETH", r, "ORVO", bad), 400, "bad_amount",
                     "amount must be a positive number"});
  }
  for (const Case& c : cases) {
    testkit::HttpAnswer a = s.Get(c.url);
    EXPECT_EQ(a.status, c.status) << c.url << " " << a.body;
    testing::ErrorBody err = ErrorOf(a);
    EXPECT_EQ(err.code, c.code) << c.url;
    EXPECT_EQ(err.detail, c.detail) << c.url;
  }

  // Without a catalogue, names of the internal form and any asset reach the quote engine and
  // its refusals.
  ServerOptions bare;
  // An empty Config lists no networks, so checkCatalogueNetwork and checkCatalogueAsset both
  // return nullopt, and even UNLISTED_NET gets as far as the price lookup.
  bare.config = Config{};
  // A price that is present but zero differs from a missing one: FREE is found and then refused
  // with 400 "quote_failed", while XYZ and doge have no price and give 503 "price_unknown".
  bare.prices["FREE"] = 0;
  APIServer no_catalogue(std::move(bare));
  // The "source price: " and "destination price: " prefixes show that quoteErrToHTTP recognises
  // ErrPriceUnknown through wrapping and keeps the full text as the detail.
  const std::vector<Case> engine_cases = {
      {QuoteURL(u, "XYZ", r, "ORVO", "1"), 503, "price_unknown",
       "source price: quote_engine: price unknown for asset: XYZ"},
      {QuoteURL(e, "ETH", u, "doge", "1"), 503, "price_unknown",
       "destination price: quote_engine: price unknown for asset: doge"},
      {QuoteURL(e, "ETH", u, "FREE", "1"), 400, "quote_failed",
       "quote_engine: destination price must be > 0 (got 0)"},
  };
  for (const Case& c : engine_cases) {
    testkit::HttpAnswer a = no_catalogue.Get(c.url);
    EXPECT_EQ(a.status, c.status) << c.url << " " << a.body;
    testing::ErrorBody err = ErrorOf(a);
    EXPECT_EQ(err.code, c.code) << c.url;
    EXPECT_EQ(err.detail, c.detail) << c.url;
  }
}

// ---- creating swaps ----

std::string CreateBody(const std::string& extra = "") {
  // `extra` must start with a comma, since it is spliced in before the closing brace. Tests change
  // a field by appending its key a second time, which relies on the decoder letting the later
  // duplicate win. The amount stays first because other cases edit it by position: its digit is at
  // offset 10, and the 11 characters from offset 1 are the whole `"amount":1,` member.
  return R"({"amount":1,"source_network":"ETHEREUM_MAINNET","source_asset":"ETH",)"
         R"("destination_network":"ORVO_MAINNET","destination_asset":"ORVO",)"
         R"("destination_address":"0x00000000000000000000000000000000000000de")" +
         extra + "}";
}

TEST(CreateSwap, StoresTheQuotedSwap) {
  APIServer s;
  testkit::HttpAnswer a = s.Post(
      "/v1/bridge/swaps",
      CreateBody(R"(,"refuel":true,"use_teleporter":true,"app_name":"sdk","extra_key":[1])"));
  // Status 200 here also shows that a key the request type does not know, "extra_key", is ignored
  // and does not cause a refusal.
  ASSERT_EQ(a.status, 200) << a.body;
  std::vector<Swap> stored = s.Stored();
  ASSERT_EQ(stored.size(), 1u);
  const Swap& w = stored[0];
  // The id is the 5 characters of "swap_" and 16 lower-case hex digits, 21 in all. The search two
  // lines down starts at offset 5 because the prefix itself contains letters that are not hex
  // digits.
  EXPECT_EQ(w.ID.size(), 21u);
  EXPECT_EQ(w.ID.rfind("swap_", 0), 0u);
  EXPECT_EQ(w.ID.find_first_not_of("0123456789abcdef", 5), std::string::npos);
  EXPECT_EQ(w.Status, SwapStatus::kUserDepositPending);
  EXPECT_EQ(w.Amount, 1);
  EXPECT_EQ(w.SourceNetwork, "ETHEREUM_MAINNET");
  EXPECT_EQ(w.SourceAsset, "ETH");
  EXPECT_EQ(w.DestinationNetwork, "ORVO_MAINNET");
  EXPECT_EQ(w.DestinationAsset, "ORVO");
  EXPECT_EQ(w.DestinationAddress, "0x00000000000000000000000000000000000000de");
  EXPECT_EQ(
      w.Sender,
      "0x00000000000000000000000000000000000000de");  // no sender given: the destination address
  EXPECT_TRUE(w.Refuel);
  EXPECT_FALSE(w.UseDepositAddress);
  EXPECT_FALSE(w.UseTeleporter);  // asked for, never honoured
  EXPECT_EQ(w.AppName, "sdk");
  // The quoted amounts are stored with the swap, so they match the quote route's answer for 1 ETH
  // to ORVO.
  EXPECT_EQ(w.ReceiveAmount, 1400);
  EXPECT_EQ(w.MinReceiveAmount, 1365);
  EXPECT_EQ(w.ServiceFee, 0);
  EXPECT_EQ(w.DepositAddress, "");
  EXPECT_EQ(w.ReleaseWalletID, "");
  // Without use_deposit_address the signing service is not contacted at all, which is why the two
  // wallet fields above stay empty.
  EXPECT_EQ(s.fake().KeygenCount(), 0u);
  // The answer is the public view of the stored record: no internal or empty keys.
  EXPECT_EQ(a.body, R"({"data":{"id":")" + w.ID +
                        R"(","status":"user_deposit_pending","source_network":"ETHEREUM_MAINNET",)"
                        R"("destination_network":"ORVO_MAINNET","receive_amount":1400}})");

  // A sender given is kept; the /api prefix creates too; the fee of an orvo-family source.
  ASSERT_EQ(
      s.Post(
           "/api/swaps",
           R"({"amount":400,"source_network":"ORVO_MAINNET",)"
           R"("source_asset":"ORVO","destination_network":"BRELL_MAINNET",)"
           R"("destination_asset":"BRELL","destination_address":"0x000000000000000000000000000000000000000d",)"
           R"("sender":"0x000000000000000000000000000000000000005e"})")
          .status,
      200);
  // The listing is newest first, so index 0 is now the second swap. Its 400 ORVO are worth 20000
  // BRELL; the 1% fee takes 200, leaving 19800, and 2.5% slippage gives the minimum of 19305.
  stored = s.Stored();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].Sender, "0x000000000000000000000000000000000000005e");
  EXPECT_EQ(stored[0].ReceiveAmount, 19800);
  EXPECT_EQ(stored[0].MinReceiveAmount, 19305);
  EXPECT_EQ(stored[0].ServiceFee, 200);
}

TEST(CreateSwap, DepositAddressAndReleaseWallet) {
  APIServer s;
  testkit::HttpAnswer a = s.Post("/v1/bridge/swaps", CreateBody(R"(,"use_deposit_address":true)"));
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(s.fake().KeygenCount(), 2u);  // the deposit wallet, then the release wallet

  // The wallets the fake minted, in order: deposit on the source, release on the destination.
  std::vector<std::string> ids;
  // The order of the recorded requests matters: the first keygen is matched with the deposit
  // fields and the second with the release fields. The wallet ids carry the network name in lower
  // case.
  for (const testkit::FakeRequest& r : s.fake().Requests()) {
    json::Value v = *json::Parse(r.body);
    EXPECT_EQ(Text(&v, "org_id"), "bridge");
    ids.push_back(Text(&v, "wallet_id"));
  }
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0].rfind("bridge-ethereum_mainnet-", 0), 0u) << ids[0];
  EXPECT_EQ(ids[1].rfind("bridge-orvo_mainnet-", 0), 0u) << ids[1];

  std::vector<Swap> stored = s.Stored();
  ASSERT_EQ(stored.size(), 1u);
  // The fake's addresses count up with each wallet it mints, so the deposit wallet gets ...01 and
  // the release wallet ...02. A changed keygen order would swap them.
  const std::string first_addr = "0x0000000000000000000000000000000000000001";
  const std::string second_addr = "0x0000000000000000000000000000000000000002";
  EXPECT_TRUE(stored[0].UseDepositAddress);
  // The deposit address is stored as wallet id, "###" and chain address in one string, and the
  // public view shows that joined string unchanged. The release wallet is kept differently, with
  // its id and its address in separate fields.
  EXPECT_EQ(stored[0].DepositAddress, ids[0] + "###" + first_addr);
  EXPECT_EQ(stored[0].ReleaseWalletID, ids[1]);
  EXPECT_EQ(stored[0].ReleaseAddress, second_addr);
  json::Value data = *Body(a).Find("data");
  EXPECT_EQ(Text(&data, "deposit_address"), stored[0].DepositAddress);
  EXPECT_EQ(Text(&data, "release_address"), second_addr);
  // The release address is public but the id of its wallet is internal, so the key has to be
  // absent, not just empty.
  EXPECT_EQ(data.Find("release_wallet_id"), nullptr);

  // A second swap to the same destination reuses the release wallet and mints a new deposit one.
  ASSERT_EQ(s.Post("/api/swaps", CreateBody(R"(,"use_deposit_address":true)")).status, 200);
  // Two keygens from the first swap and one more for the new deposit wallet. A count of 4 would
  // mean that the release wallet had been minted again and not reused for the network.
  EXPECT_EQ(s.fake().KeygenCount(), 3u);
  stored = s.Stored();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].ReleaseWalletID, ids[1]);
  EXPECT_NE(stored[0].DepositAddress, stored[1].DepositAddress);
}

std::string Repeated(std::string_view piece, size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Every refusal answers its documented error and stores nothing; the service keeps serving.
TEST(CreateSwap, RefusalsStoreNothing) {
  // `detail_prefix` is compared with the start of the answer's detail, so a case can leave out the
  // part of the text that comes from the JSON parser or names the network.
  struct Case {
    std::string name;
    std::string body;
    std::string content_type = "application/json";
    int status;
    std::string code;
    std::string detail_prefix;
  };
  const std::string kMissing = "required: source_network, destination_network, destination_address";
  // Duplicate keys appended through CreateBody replace the earlier values. Infinity is sent as a
  // form because JSON has no way to write it, and 1e400 already fails while decoding. Both size
  // cases are one over the limit of 10000: 10000 copies of "0," plus a final "0" make 10001
  // values, and 10001 copies of "a=1&" make 10001 fields. The two substrate cases differ in the
  // step that fails, which shows in the code: "createSwap_release_" for the release wallet,
  // "createSwap_" for the deposit wallet.
  const std::vector<Case> cases = {
      {"malformed", "{\"amount\":", "application/json", 400, "bad_request",
       "invalid body: Bad request: "},
      {"amount as text", CreateBody().replace(10, 1, "\"1\""), "application/json", 400,
       "bad_request",
       "invalid body: Bad request: json: cannot unmarshal string into field createSwapReq.amount "
       "of type float64"},
      {"refuel as text", CreateBody(R"(,"refuel":"yes")"), "application/json", 400, "bad_request",
       "invalid body: Bad request: json: cannot unmarshal string into field createSwapReq.refuel"},
      {"array", "[1]", "application/json", 400, "bad_request", "invalid body: Bad request: "},
      {"text/plain", CreateBody(), "text/plain", 400, "bad_request",
       "invalid body: Unprocessable Entity"},
      {"no content type", CreateBody(), "", 400, "bad_request",
       "invalid body: Unprocessable Entity"},
      {"huge number", CreateBody().replace(10, 1, "1e400"), "application/json", 400, "bad_request",
       "invalid body: Bad request: "},
      // The binder's own refusals keep their status.
      {"xml", "<swap><amount>1</amount></swap>", "application/xml", 415, "unsupported_media_type",
       "invalid body: content type \"application/xml\" is not supported"},
      {"cbor", "\xa1\x66\x61\x6d\x6f\x75\x6e\x74\x01", "application/cbor", 415,
       "unsupported_media_type",
       "invalid body: content type \"application/cbor\" is not supported"},
      {"too many JSON values", "[" + Repeated("0,", 10000) + "0]", "application/json", 413,
       "body_too_large", "invalid body: more than 10000 fields in the request body"},
      {"too many form fields", Repeated("a=1&", 10001), "application/x-www-form-urlencoded", 413,
       "body_too_large", "invalid body: more than 10000 fields in the request body"},
      {"empty object", "{}", "application/json", 400, "missing_params", kMissing},
      {"no address", R"({"amount":1,"source_network":"A","destination_network":"B"})",
       "application/json", 400, "missing_params", kMissing},
      {"zero amount", CreateBody().replace(10, 1, "0"), "application/json", 400, "bad_amount",
       "amount must be > 0"},
      {"negative amount", CreateBody().replace(10, 1, "-5"), "application/json", 400, "bad_amount",
       "amount must be > 0"},
      {"no amount", CreateBody().replace(1, 11, ""), "application/json", 400, "bad_amount",
       "amount must be > 0"},
      {"infinite amount (form)",
       "amount=inf&source_network=ETHEREUM_MAINNET&source_asset=ETH&destination_network="
       "ORVO_MAINNET&destination_asset=ORVO&destination_address="
       "0x000000000000000000000000000000000000000d",
       "application/x-www-form-urlencoded", 400, "bad_amount", "amount must be a finite number"},
      // A release wallet is kept for good: only networks of the catalogue may get one.
      {"release on an unknown network",
       CreateBody(R"(,"use_deposit_address":true,"destination_network":"MOON_MAINNET")"),
       "application/json", 400, "unknown_network", "unknown destination_network \"MOON_MAINNET\""},
      // Assets and addresses are checked against the catalogue before any quote.
      {"empty asset", CreateBody(R"(,"source_asset":"")"), "application/json", 400,
       "unsupported_source_asset", "source_asset \"\" is not the native currency or a token of"},
      {"asset of another network", CreateBody(R"(,"source_asset":"ORVO")"), "application/json", 400,
       "unsupported_source_asset",
       "source_asset \"ORVO\" is not the native currency or a token of ETHEREUM_MAINNET"},
      {"unlisted destination asset", CreateBody(R"(,"destination_asset":"WETH")"),
       "application/json", 400, "unsupported_destination_asset",
       "destination_asset \"WETH\" is not the native currency or a token of ORVO_MAINNET"},
      {"token deposit on a native-only network",
       CreateBody(R"(,"source_network":"POLKADOT_MAINNET","source_asset":"USDC")"),
       "application/json", 400, "unsupported_source_asset",
       "source_asset \"USDC\" is not the native currency of POLKADOT_MAINNET"},
      {"bad destination address", CreateBody(R"(,"destination_address":"0xdest")"),
       "application/json", 400, "bad_address",
       "destination_address \"0xdest\" is not a valid address of ORVO_MAINNET"},
      {"bad sender", CreateBody(R"(,"sender":"0x12")"), "application/json", 400, "bad_address",
       "sender \"0x12\" is not a valid address of ETHEREUM_MAINNET"},
      {"release on a substrate chain",
       CreateBody(R"(,"use_deposit_address":true,"destination_network":"POLKADOT_MAINNET",)"
                  R"("destination_asset":"DOT")"),
       "application/json", 501, "createSwap_release_unsupported_chain",
       "mchain: keygen release wallet for POLKADOT_MAINNET: mchain: substrate (dot)"},
      {"deposit on a substrate chain",
       CreateBody(R"(,"use_deposit_address":true,"source_network":"POLKADOT_MAINNET",)"
                  R"("source_asset":"DOT")"),
       "application/json", 501, "createSwap_unsupported_chain", "mchain: substrate (dot)"},
  };
  ServerOptions o;
  o.prices["DOT"] = 7;  // the substrate cases get past the quote
  APIServer s(std::move(o));
  for (const Case& c : cases) {
    testkit::HttpAnswer a = s.Post("/v1/bridge/swaps", c.body, c.content_type);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    testing::ErrorBody err = ErrorOf(a);
    EXPECT_EQ(err.code, c.code) << c.name;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(err.detail.rfind(c.detail_prefix, 0), 0u) << c.name << ": " << err.detail;
    // Checked inside the loop, so a record left behind is blamed on the case that wrote it. All
    // cases share one server, and a single stored swap would make every later case fail too.
    EXPECT_TRUE(s.Stored().empty()) << c.name;
  }
  // The substrate chains fail before any request; the release case minted its deposit wallet.
  EXPECT_EQ(s.fake().KeygenCount(), 1u);

  // A body over the web layer's limit is refused by the layer itself.
  testkit::HttpAnswer big = s.Post("/v1/bridge/swaps", std::string(4 * 1024 * 1024 + 1, ' '));
  EXPECT_EQ(big.status, 413);
  // This answer has the web layer's shape, "status" and "error", not the routes' "error" and
  // "detail", because a body of 4 MiB plus one byte is stopped before the route runs. ErrorOf is
  // therefore not used on it.
  EXPECT_EQ(big.body, R"({"status":413,"error":"Request Entity Too Large"})");
  EXPECT_TRUE(s.Stored().empty());

  // The same server that refused everything above still creates a swap, so no refusal left it in a
  // state that blocks later requests.
  ASSERT_EQ(s.Post("/v1/bridge/swaps", CreateBody()).status, 200);
  EXPECT_EQ(s.Stored().size(), 1u);
}

TEST(CreateSwap, WithoutSigningClient) {
  ServerOptions o;
  // With no signing client the route answers 503 itself; mpcErrToHTTP plays no part, since that
  // maps failures of calls that were made.
  o.with_mpc = false;
  APIServer s(std::move(o));
  testkit::HttpAnswer a = s.Post("/v1/bridge/swaps", CreateBody(R"(,"use_deposit_address":true)"));
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body,
            R"({"error":"mpc_unavailable","detail":"use_deposit_address=true requires --mpc-url; )"
            R"(configure the MPC keygen URL or set use_deposit_address=false"})");
  EXPECT_TRUE(s.Stored().empty());
  // Without a deposit address the signing service is not needed.
  EXPECT_EQ(s.Post("/v1/bridge/swaps", CreateBody()).status, 200);
  EXPECT_EQ(s.Stored().size(), 1u);
}

// Failures of the signing service map to answers; nothing is stored; the token never shows.
TEST(CreateSwap, SigningServiceFailures) {
  const std::string token(testing::kSecretToken);
  struct Case {
    std::string name;
    testkit::FakeBehavior keygen;
    int status;
    std::string detail_prefix;
  };
  // Builds an answer with a chosen status and body; the other ways of failing are set up one by
  // one below.
  auto behavior = [](int status, std::optional<std::string> body) {
    testkit::FakeBehavior b;
    b.status = status;
    b.body = std::move(body);
    return b;
  };
  // The fake keeps this request open, so the answer has to come from the client's own deadline,
  // set to 300 ms further down. The request is let go by ReleaseHangs after the loop.
  testkit::FakeBehavior hang;
  hang.hang = true;
  testkit::FakeBehavior cut;
  cut.cut_after = 10;
  testkit::FakeBehavior result_error;
  result_error.result_type = "error";
  result_error.error = "quorum lost";
  // A well-formed success that lacks the address is still a failure, because without it there is
  // nothing to use as the deposit address.
  testkit::FakeBehavior no_address;
  no_address.omit = {"eth_address"};
  // Error statuses from the service (401, 500, 404) pass through as the route's own status. A 200
  // that cannot be used, whether it is not JSON, cut short, marked as an error or without an
  // address, becomes 502, and so does a timeout. The two cases that echo the token show it must be
  // removed both from a quoted error body and from a decoding failure.
  const std::vector<Case> cases = {
      {"401 echoing the token", behavior(401, "{\"error\":\"denied " + token + "\"}"), 401,
       "HTTP 401: {\"error\":\"denied [REDACTED]\"}"},
      {"500", behavior(500, "{\"error\":\"boom\"}"), 500, "HTTP 500: "},
      {"404", behavior(404, "nope"), 404, "HTTP 404: nope"},
      {"not JSON, echoing the token", behavior(200, "<html>" + token + "</html>"), 502,
       "decode response: "},
      {"cut short", cut, 502, "decode response: "},
      {"result_type error", result_error, 502, "result_type=error: quorum lost"},
      {"no address", no_address, 502, "no eth address returned from MPC keygen"},
      {"hangs past the deadline", hang, 502, "context deadline exceeded"},
  };
  ServerOptions o;
  o.token = token;
  // Short enough to keep the hanging case quick, yet it applies to each request on this server,
  // including the healthy one at the end.
  o.mpc_timeout = std::chrono::milliseconds(300);
  APIServer s(std::move(o));
  for (const Case& c : cases) {
    s.fake().SetKeygen(c.keygen);
    testkit::HttpAnswer a =
        s.Post("/v1/bridge/swaps", CreateBody(R"(,"use_deposit_address":true)"));
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    testing::ErrorBody err = ErrorOf(a);
    // The deposit wallet is minted first, so each failure is met in that step and the code carries
    // no "_release" part.
    EXPECT_EQ(err.code, "createSwap_keygen_failed") << c.name;
    EXPECT_EQ(err.detail.rfind(c.detail_prefix, 0), 0u) << c.name << ": " << err.detail;
    // Searches the raw answer, not just the decoded detail, and looks for parts of the token, so a
    // token cut off by shortened text is found as well.
    EXPECT_FALSE(testing::HoldsPartOf(a.raw, token)) << c.name << ": " << a.raw;
    EXPECT_TRUE(s.Stored().empty()) << c.name;
    // The service keeps serving after each failure.
    EXPECT_EQ(s.Get("/v1/bridge/swaps").status, 200) << c.name;
  }
  s.fake().ReleaseHangs();
  // The log is checked as well as the answers, since an error text that is clean for the client
  // could still be written out in full here.
  EXPECT_FALSE(testing::HoldsPartOf(s.log().Text(), token));
  // The token was sent to the service, as the bearer.
  ASSERT_FALSE(s.fake().Requests().empty());
  // Without this, the checks for a leaked token could pass simply because the token was never in
  // use.
  EXPECT_EQ(s.fake().Requests()[0].Header("Authorization"), "Bearer " + token);

  // A healthy signing service again: creation works.
  testkit::FakeBehavior ok;
  s.fake().SetKeygen(ok);
  ASSERT_EQ(s.Post("/v1/bridge/swaps", CreateBody(R"(,"use_deposit_address":true)")).status, 200);
  EXPECT_EQ(s.Stored().size(), 1u);
}

TEST(CreateSwap, UnreachableSigningService) {
  ServerOptions o;
  o.mpc_url = "http://127.0.0.1:1";  // nothing listens on port 1
  APIServer s(std::move(o));
  testkit::HttpAnswer a = s.Post("/v1/bridge/swaps", CreateBody(R"(,"use_deposit_address":true)"));
  EXPECT_EQ(a.status, 502) << a.body;
  EXPECT_EQ(ErrorOf(a).code, "createSwap_keygen_failed");
  // The wording of a failed connection depends on the platform, so the test asks only that there
  // is some text; the status and code are fixed.
  EXPECT_FALSE(ErrorOf(a).detail.empty());
  EXPECT_TRUE(s.Stored().empty());
}

// A release wallet store whose signing service refuses: the answer names the release step.
class RefusingReleaseStore final : public mchain::ReleaseWalletStore {
 public:
  core::Result<mchain::Wallet> GetOrCreate(const core::Context&,
                                           std::string_view network) override {
    // Wraps the MPCError in a longer text. mpcErrToHTTP must find it inside the chain to get
    // status 403, and it answers with the inner message alone, so the "mchain: keygen release
    // wallet for ..." prefix does not appear in the expected body.
    return core::Fail(
        core::Wrap(mchain::NewMPCError("keygen", 403, "HTTP 403: forbidden"),
                   "mchain: keygen release wallet for " + std::string(network) + ": "));
  }
};

TEST(CreateSwap, ReleaseWalletFailure) {
  ServerOptions o;
  // Replaces just the release wallet store. The deposit wallet still comes from the fake signing
  // service and succeeds, so the request fails in its second step.
  o.release_store = std::make_shared<RefusingReleaseStore>();
  APIServer s(std::move(o));
  testkit::HttpAnswer a = s.Post("/v1/bridge/swaps", CreateBody(R"(,"use_deposit_address":true)"));
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body,
            R"({"error":"createSwap_release_keygen_failed","detail":"HTTP 403: forbidden"})");
  // The swap is stored after both wallets exist, so a failure between them leaves no half-filled
  // record.
  EXPECT_TRUE(s.Stored().empty());
  EXPECT_EQ(s.fake().KeygenCount(), 1u);  // the deposit wallet stays minted
}

// ---- listing and reading ----

TEST(ListAndGetSwaps, FiltersLimitsAndLookups) {
  APIServer s;
  for (const std::string net : {"ETHEREUM_MAINNET", "ORVO_MAINNET", "ETHEREUM_MAINNET"}) {
    // The same worth from each network: 1 ETH or 1400 ORVO.
    const std::string asset =
        net == "ORVO_MAINNET" ? R"(ORVO","amount":1400)" : R"(ETH","amount":1)";
    // `asset` starts in the middle of a JSON string: the text before it ends with
    // `"source_asset":"`, so "ORVO" closes that string and then adds its own "amount". These later
    // keys override the ones in CreateBody.
    ASSERT_EQ(s.Post("/v1/bridge/swaps",
                     CreateBody(R"(,"source_network":")" + net + R"(","source_asset":")" + asset))
                  .status,
              200);
  }
  std::vector<Swap> stored = s.Stored();  // newest first
  ASSERT_EQ(stored.size(), 3u);
  auto ids = [](const testkit::HttpAnswer& a) {
    std::vector<std::string> out;
    // The parsed body is held in a local because Find returns a pointer into it, and the loop
    // reads through that pointer.
    json::Value v = Body(a);
    for (const json::Value& e : v.Find("data")->AsArray()) out.push_back(Text(&e, "id"));
    return out;
  };
  // Newest first, so index 1 is the swap from ORVO_MAINNET, while 0 and 2 come from
  // ETHEREUM_MAINNET. The expected lists below rely on this.
  const std::vector<std::string> all = {stored[0].ID, stored[1].ID, stored[2].ID};
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  // A limit that parseLimit turns into 0 returns the full list and is no error. Network and status
  // are matched byte for byte, so another letter case or a trailing blank finds nothing. An empty
  // status means no filter, while an unknown one gives an empty list with status 200, not a 400.
  const std::vector<Case> cases = {
      {"", all},
      {"?limit=2", {all[0], all[1]}},
      {"?limit=0", all},
      {"?limit=-1", all},
      {"?limit=x", all},
      {"?limit=99999999999999999999", all},
      {"?source_network=ETHEREUM_MAINNET", {all[0], all[2]}},
      {"?source_network=ethereum_mainnet", {}},
      {"?status=user_deposit_pending&limit=1", {all[0]}},
      {"?status=completed", {}},
      {"?status=", all},
      {"?status=User_Deposit_Pending", {}},
      {"?status=user_deposit_pending%20", {}},
      {"?status=nonsense", {}},
  };
  for (const std::string prefix : {"/v1/bridge/swaps", "/api/swaps"}) {
    for (const Case& c : cases) {
      testkit::HttpAnswer a = s.Get(prefix + c.query);
      EXPECT_EQ(a.status, 200) << prefix << c.query;
      EXPECT_EQ(ids(a), c.want) << prefix << c.query;
    }
  }
  // With nothing to list, "data" must be an empty array and not null, so a client can loop over it
  // without a special case.
  EXPECT_EQ(s.Get("/v1/bridge/swaps?status=completed").body, R"({"data":[]})");
  EXPECT_EQ(s.Get("/v1/bridge/swaps?status=nonsense").body, R"({"data":[]})");

  for (const std::string prefix : {"/v1/bridge/swaps/", "/api/swaps/"}) {
    testkit::HttpAnswer a = s.Get(prefix + all[1]);
    EXPECT_EQ(a.status, 200);
    // The swap of 1400 ORVO to ORVO pays the 1% fee of an ORVO_MAINNET source: 1400 - 14 = 1386.
    // Keys without a value, such as the addresses and hashes, are left out.
    EXPECT_EQ(a.body, R"({"data":{"id":")" + all[1] +
                          R"(","status":"user_deposit_pending","source_network":"ORVO_MAINNET",)"
                          R"("destination_network":"ORVO_MAINNET","receive_amount":1386}})");
    testkit::HttpAnswer missing = s.Get(prefix + "swap_0000000000000000");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body,
              R"({"error":"not_found","detail":"no swap with id swap_0000000000000000"})");
  }

  // Fields the drivers fill show up in the public view.
  ASSERT_TRUE(s.api()
                  .store()
                  .Patch(core::Context::Background(), all[2],
                         [](Swap& w) {
                           w.Status = SwapStatus::kCompleted;
                           w.DestTxHash = "0xhash";
                           w.Signature = "0xsig";
                           w.MPCSessionID = "internal";
                         })
                  .has_value());
  // The value is copied out within this one statement. The parsed body is a temporary that is
  // destroyed at its end, so keeping the pointer from Find would leave it dangling.
  json::Value got = *Body(s.Get("/api/swaps/" + all[2])).Find("data");
  EXPECT_EQ(Text(&got, "status"), "completed");
  EXPECT_EQ(Text(&got, "dest_tx_hash"), "0xhash");
  EXPECT_EQ(Text(&got, "signature"), "0xsig");
  EXPECT_EQ(got.Find("mpc_session_id"), nullptr);
}

// A store that fails every call.
class FailingStore final : public SwapStore {
 public:
  explicit FailingStore(core::Error err = core::New("disk on fire")) : err_(std::move(err)) {}
  // Returns the error and leaves the caller's swap untouched. The methods below fail with the same
  // error, so a test can expect one answer from each route.
  core::Error Create(const core::Context&, Swap*) override { return err_; }
  core::Result<Swap> Get(const core::Context&, std::string_view) override {
    return core::Fail(err_);
  }
  core::Result<std::vector<Swap>> List(const core::Context&, const SwapFilter&) override {
    return core::Fail(err_);
  }
  core::Result<Swap> Patch(const core::Context&, std::string_view, const SwapChange&) override {
    return core::Fail(err_);
  }

 private:
  const core::Error err_;
};

// A signed payout not yet known to be paid stays off the public routes: whoever read it could
// send it after a refund or a reset. Once "completed" the raw transaction is public.
TEST(ListAndGetSwaps, SignedPayoutIsPublicOnlyOnceCompleted) {
  struct Case {
    SwapStatus status;
    bool shown;
  };
  // Covers states before, during and after a payout or refund. kRefunded matters as much as the
  // pending ones: that swap is finished, but its signed payout was not paid and could still be
  // sent.
  for (const Case& c :
       {Case{SwapStatus::kBridgeTransferPendingBroadcasting, false},
        Case{SwapStatus::kRefunding, false}, Case{SwapStatus::kRefunded, false},
        Case{SwapStatus::kBridgeTransferPending, false}, Case{SwapStatus::kCompleted, true}}) {
    SCOPED_TRACE(StatusText(c.status));
    // A new server for each status, so the list route holds just this swap and cannot show the
    // marker text from an earlier round.
    APIServer s;
    Swap w;
    w.Status = c.status;
    w.Amount = 1;
    w.SourceNetwork = "ETHEREUM_MAINNET";
    w.DestinationNetwork = "ORVO_MAINNET";
    w.DestRawTx = "0xf86b-signed-payout";
    // Written straight to the store, since the creation route always starts a swap as
    // user_deposit_pending. The id used in the URL below is read from `w` after this call, which
    // is why it gets a pointer.
    ASSERT_FALSE(s.api().store().Create(core::Context::Background(), &w));
    for (const std::string& target :
         {"/v1/bridge/swaps/" + w.ID, std::string("/v1/bridge/swaps")}) {
      testkit::HttpAnswer a = s.Get(target);
      EXPECT_EQ(a.status, 200) << a.body;
      // Searches the whole body for the marker, so the raw transaction is caught under any key,
      // not just "dest_raw_tx". Both the single and the list route are tried, as each has to use
      // the public view.
      EXPECT_EQ(a.body.find("0xf86b-signed-payout") != std::string::npos, c.shown)
          << target << " " << a.body;
    }
  }
}

// A store that cannot reach its database is a 503 whose detail tells nothing of how the store
// is reached; any other store failure is a 500 with the store's text.
TEST(ListAndGetSwaps, StoreFailures) {
  struct Case {
    core::Error err;
    int status;
    std::string want;
  };
  const std::string unavailable =
      R"({"error":"store_unavailable","detail":"the swap store is unavailable; try again later"})";
  // ErrStoreUnavailable is recognised directly and below another wrap, and a passed deadline
  // counts as unavailable too. The expected 503 body is the same fixed text for all three, so the
  // host and database names in the first one cannot reach the client. The plain error keeps its
  // own text with a 500.
  for (const Case& c : {
           Case{core::New("disk on fire"), 500,
                R"({"error":"store_failed","detail":"disk on fire"})"},
           Case{core::Error::Wrapping("postgres: connect to host=/run/db dbname=swaps: refused",
                                      ErrStoreUnavailable),
                503, unavailable},
           Case{core::Wrap(core::Error::Wrapping("postgres: read: server closed the connection",
                                                 ErrStoreUnavailable),
                           "swap_store: get swap_1: "),
                503, unavailable},
           Case{core::DeadlineExceeded, 503, unavailable},
       }) {
    SCOPED_TRACE(c.err.Message());
    ServerOptions o;
    o.store = std::make_shared<FailingStore>(c.err);
    APIServer s(std::move(o));
    // The body asks for no deposit address, so the signing service is not involved and the first
    // thing to fail is saving the swap.
    testkit::HttpAnswer created = s.Post("/v1/bridge/swaps", CreateBody());
    EXPECT_EQ(created.status, c.status);
    EXPECT_EQ(created.body, c.want);
    testkit::HttpAnswer listed = s.Get("/v1/bridge/swaps");
    EXPECT_EQ(listed.status, c.status);
    EXPECT_EQ(listed.body, c.want);
    testkit::HttpAnswer got = s.Get("/v1/bridge/swaps/swap_1");
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.want);
  }
}

// ---- pure helpers ----

TEST(MpcErrToHTTP, MapsEachKindOfFailure) {
  struct Case {
    std::string name;
    core::Error err;
    int status;
    std::string code, detail;
  };
  const core::Error e401 = mchain::NewMPCError("keygen", 401, "HTTP 401: no");
  // The detail depends on the kind. A substrate error keeps its full text with any "outer: "
  // prefix, an MPCError gives its own message without the text wrapped around it, and the rest
  // give their full text. Statuses 0 and 200 both become 502, because neither is an error status
  // that could be passed on.
  const std::vector<Case> cases = {
      {"substrate", mchain::ErrSubstrateNotImplemented, 501, "createSwap_unsupported_chain",
       mchain::ErrSubstrateNotImplemented.Message()},
      {"wrapped substrate", core::Wrap(mchain::ErrSubstrateNotImplemented, "outer: "), 501,
       "createSwap_unsupported_chain", "outer: " + mchain::ErrSubstrateNotImplemented.Message()},
      {"401", e401, 401, "createSwap_keygen_failed", "HTTP 401: no"},
      {"wrapped 401", core::Wrap(e401, "mchain: keygen release wallet for X: "), 401,
       "createSwap_keygen_failed", "HTTP 401: no"},
      {"no status", mchain::NewMPCError("keygen", 0, "connection refused"), 502,
       "createSwap_keygen_failed", "connection refused"},
      {"2xx status", mchain::NewMPCError("keygen", 200, "decode response: x"), 502,
       "createSwap_keygen_failed", "decode response: x"},
      {"deadline", core::DeadlineExceeded, 502, "createSwap_keygen_failed",
       "context deadline exceeded"},
      {"plain", core::New("mchain: persist release wallets to /x: denied"), 502,
       "createSwap_keygen_failed", "mchain: persist release wallets to /x: denied"},
  };
  for (const Case& c : cases) {
    errorAnswer a = mpcErrToHTTP("createSwap", c.err);
    EXPECT_EQ(a.Status, c.status) << c.name;
    EXPECT_EQ(a.Body.Error, c.code) << c.name;
    EXPECT_EQ(a.Body.Detail, c.detail) << c.name;
  }
  // The operation name is used as it is given, so the same error gets a different code in each
  // step while its status stays the same.
  EXPECT_EQ(mpcErrToHTTP("createSwap_release", e401).Body.Error,
            "createSwap_release_keygen_failed");
}

TEST(QueryValues, AmountRefuelLimit) {
  struct AmountCase {
    std::string text;
    std::optional<double> want;
  };
  // The whole text must be one decimal number, so a blank on either side is refused and not
  // trimmed. "0x1p3" would be 8 to a parser that takes hexadecimal floats, and "inf", "Infinity"
  // and "nan" are also spellings such parsers know; here all of them give nullopt.
  const std::vector<AmountCase> amounts = {
      {"1", 1},
      {"1e3", 1000},
      {"0.5", 0.5},
      {".5", 0.5},
      {"+2", 2},
      {"1E-3", 0.001},
      {"0", std::nullopt},
      {"-1", std::nullopt},
      {"abc", std::nullopt},
      {"inf", std::nullopt},
      {"Infinity", std::nullopt},
      {"nan", std::nullopt},
      {"1e999", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-1", std::nullopt},
      {"0x1p3", std::nullopt},
  };
  for (const AmountCase& c : amounts) EXPECT_EQ(parseQuoteAmount(c.text), c.want) << c.text;

  // "yes" and "on" count as false and cause no error, which is why the quote route answers
  // "&refuel=yes" with an ordinary quote.
  for (const std::string yes : {"1", "true", "TRUE", "True"}) EXPECT_TRUE(parseRefuel(yes)) << yes;
  for (const std::string no : {"", "0", "yes", "false", "truex", "on"}) {
    EXPECT_FALSE(parseRefuel(no)) << no;
  }

  struct LimitCase {
    std::string text;
    int want;
  };
  // A leading "+" is allowed, but the whole text must be consumed: "2x" and "1.5" give 0 and not 2
  // or 1. The 20-digit value does not fit in an int and also becomes 0 instead of being clamped,
  // so it means no limit.
  const std::vector<LimitCase> limits = {{"2", 2},  {"+3", 3},  {"0", 0},
                                         {"-1", 0}, {"x", 0},   {"", 0},
                                         {"2x", 0}, {"1.5", 0}, {"99999999999999999999", 0}};
  for (const LimitCase& c : limits) EXPECT_EQ(parseLimit(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace bridge
