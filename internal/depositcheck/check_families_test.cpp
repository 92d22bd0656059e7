// The Bitcoin, Solana and TON checks against fake address APIs.
#include <string>

#include "internal/depositcheck/check_fixture_test.h"

namespace depositcheck::testing {
namespace {

using BitcoinCheckTest = CheckTest;
using SolanaCheckTest = CheckTest;
using TONCheckTest = CheckTest;

// Made up of lower-case letters and digits, so escaping leaves it unchanged and the tests can
// compare it literally with the request target.
constexpr const char* kBTCAddress = "bc1qar0srrr7xfkvy5l643lydnw9re59gtzzwf5mdq";

// The sums are pasted in as raw JSON, so a caller can also pass a negative number or a quoted
// string. The unconfirmed part always holds 900000000 satoshis, or 9 BTC, enough to turn a refused
// amount into a covered one if it were ever counted.
std::string BTCAnswer(const std::string& funded, const std::string& spent) {
  return R"({"address":"x","chain_stats":{"funded_txo_count":2,"funded_txo_sum":)" + funded +
         R"(,"spent_txo_count":1,"spent_txo_sum":)" + spent +
         R"(,"tx_count":3},"mempool_stats":{"funded_txo_sum":900000000,"spent_txo_sum":0}})";
}

TEST_F(BitcoinCheckTest, ConfirmedFundedMinusSpent) {
  // Two trailing slashes on the base must still give a single one before "address" in the target
  // checked below.
  client_.RPCURLOverrides["BITCOIN_MAINNET"] = server_.URL("/api//");
  ReplyJSON(BTCAnswer("150000000", "50000000"));
  // 150000000 - 50000000 leaves 100000000 satoshis, exactly 1 BTC. The asset name plays no part in
  // this check, so "anything" works as well as "BTC".
  EXPECT_EQ(Check("BITCOIN_MAINNET", kBTCAddress, "anything", 1), true);
  EXPECT_EQ(Check("BITCOIN_MAINNET", kBTCAddress, "BTC", 1.00000001), false);  // mempool ignored

  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, std::string("/api/address/") + kBTCAddress);
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");

  // More spent than funded counts as an empty address.
  ReplyJSON(BTCAnswer("10", "20"));
  // The sums are unsigned, so a plain 10 - 20 would wrap to a huge balance and cover any amount.
  // The check takes zero instead, which fails for one satoshi and passes for zero.
  EXPECT_EQ(Check("BITCOIN_MAINNET", kBTCAddress, "BTC", 0.00000001), false);
  EXPECT_EQ(Check("BITCOIN_MAINNET", kBTCAddress, "BTC", 0), true);
}

TEST_F(BitcoinCheckTest, AddressIsOnePathSegment) {
  ReplyJSON(BTCAnswer("0", "0"));
  // Unescaped, this address would climb out of "/address/", start a query and then a fragment.
  ASSERT_TRUE(Check("BITCOIN_MAINNET", "../x?y=1#z", "BTC", 0).has_value());
  EXPECT_EQ(server_.requests().at(0).target, "/address/%2E%2E%2Fx%3Fy%3D1%23z");
}

TEST_F(BitcoinCheckTest, MalformedAnswers) {
  // Left open after "(body=" so that each row can add its own body and the closing bracket.
  const std::string missing =
      "depositcheck: GET decode: missing chain_stats.funded_txo_sum or "
      "chain_stats.spent_txo_sum (body=";
  struct Case {
    std::string body;
    int status;
    std::string want;
  };
  // A missing or null sum is an error, never a zero balance. The row with an empty expected text
  // has two defects, a quoted sum and a cut after 120 bytes, before the object closes; which one
  // is reported is left open.
  const Case cases[] = {
      {"{}", 200, missing + "{})"},
      {R"({"chain_stats":{"funded_txo_sum":5}})", 200,
       missing + R"({"chain_stats":{"funded_txo_sum":5}}))"},
      {R"({"chain_stats":null})", 200, missing + R"({"chain_stats":null}))"},
      {BTCAnswer("-5", "0"), 200,
       "depositcheck: GET decode: json: cannot unmarshal number -5 into field "
       "chainStats.chain_stats.funded_txo_sum of type uint64 (body=" +
           BTCAnswer("-5", "0") + ")"},
      {BTCAnswer("\"5\"", "0").substr(0, 120), 200, ""},
      {"Invalid Bitcoin address", 400, "depositcheck: GET HTTP 400: Invalid Bitcoin address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ReplyJSON(c.body, c.status);
    // Zero is required, so a bad answer taken for an empty address would pass the check and be
    // caught by ErrorOf.
    std::string msg = ErrorOf(Check("BITCOIN_MAINNET", kBTCAddress, "BTC", 0));
    if (c.want.empty()) {
      EXPECT_TRUE(msg.starts_with("depositcheck: GET decode: ")) << msg;
    } else {
      EXPECT_EQ(msg, c.want);
    }
  }
}

TEST_F(SolanaCheckTest, LamportsFromGetBalance) {
  ReplyJSON(R"({"jsonrpc":"2.0","id":1,"result":{"context":{"slot":1},"value":1500000000}})");
  // 1500000000 lamports over 10^9 are 1.5 SOL.
  EXPECT_EQ(Check("SOLANA_DEVNET", "So1anaAddre55", "SOL", 1.5), true);
  // One lamport more than the balance is refused. The asset "USDC" changes nothing here: the same
  // native balance is read.
  EXPECT_EQ(Check("SOLANA_DEVNET", "So1anaAddre55", "USDC", 1.500000001), false);
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body,
            R"({"id":1,"jsonrpc":"2.0","method":"getBalance","params":["So1anaAddre55"]})");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
}

TEST_F(SolanaCheckTest, MalformedAnswers) {
  struct Case {
    std::string body;
    std::string want;
  };
  // An answer without result.value is an error even when the rest is well formed, as a default of
  // zero would hide a broken endpoint. The value must be a whole number from zero up, so -1 and
  // 1.5 already fail in decoding. RPC errors say "solana getBalance" while decoding errors say
  // "getBalance".
  const Case cases[] = {
      {R"({"error":{"code":-32602,"message":"Invalid param: WrongSize"}})",
       "depositcheck: solana getBalance rpc -32602: Invalid param: WrongSize"},
      {R"({"result":{"context":{}}})",
       "depositcheck: getBalance decode: missing result.value "
       "(body={\"result\":{\"context\":{}}})"},
      {R"({"jsonrpc":"2.0"})",
       "depositcheck: getBalance decode: missing result.value (body={\"jsonrpc\":\"2.0\"})"},
      {R"({"result":{"value":-1}})",
       "depositcheck: getBalance decode: json: cannot unmarshal number -1 into field "
       "balanceResult.result.value of type uint64 (body={\"result\":{\"value\":-1}})"},
      {R"({"result":{"value":1.5}})",
       "depositcheck: getBalance decode: json: cannot unmarshal number 1.5 into field "
       "balanceResult.result.value of type uint64 (body={\"result\":{\"value\":1.5}})"},
      {R"({"result":5})",
       "depositcheck: getBalance decode: json: cannot unmarshal number into field "
       "rpcResponse.result of type balanceResult (body={\"result\":5})"},
  };
  for (const Case& c : cases) {
    ReplyJSON(c.body);
    EXPECT_EQ(ErrorOf(Check("SOLANA_DEVNET", "addr", "SOL", 0)), c.want);
  }
}

TEST_F(TONCheckTest, BalanceAsStringOrNumber) {
  client_.RPCURLOverrides["TON_MAINNET"] = server_.URL("/api/v2/");
  // The four forms must all read as 1500000000 nanotons. The last one shows that a fraction is cut
  // off and not rounded: rounding up would give 1500000001, and the larger amount below would then
  // be covered.
  const char* bodies[] = {R"({"ok":true,"result":"1500000000"})",
                          R"({"ok":true,"result":1500000000})", R"({"ok":true,"result":1.5e9})",
                          R"({"ok":true,"result":1500000000.9})"};
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    ReplyJSON(body);
    EXPECT_EQ(Check("TON_MAINNET", "EQabc", "TON", 1.5), true);
    EXPECT_EQ(Check("TON_MAINNET", "EQabc", "TON", 1.500000001), false);
  }
  EXPECT_EQ(server_.requests().at(0).method, "GET");
  EXPECT_EQ(server_.requests().at(0).target, "/api/v2/getAddressBalance?address=EQabc");
}

TEST_F(TONCheckTest, AddressIsOneQueryValue) {
  // The address below holds characters with a meaning in a query: a bare '+' is commonly read as a
  // space, and "&x=1" would start a second parameter. Escaped, they stay part of one value.
  ReplyJSON(R"({"ok":true,"result":"0"})");
  ASSERT_TRUE(Check("TON_MAINNET", "EQA+b/c=&x=1", "TON", 0).has_value());
  EXPECT_EQ(server_.requests().at(0).target, "/getAddressBalance?address=EQA%2Bb%2Fc%3D%26x%3D1");
}

TEST_F(TONCheckTest, MalformedAnswers) {
  struct Case {
    std::string body;
    std::string want;
  };
  // The rows follow the order of the checks. Without "ok" being true, an absent or null result is
  // reported as missing, and a result that is present as not ok, with the body quoted. With "ok"
  // true the type of the result is judged first, where absent and null both count as null, then
  // its digits, its sign and its range. A string too large for 64 bits, such as
  // 99999999999999999999, counts as not decimal, while the number 1e30 is out of range.
  const Case cases[] = {
      {R"({"ok":false})", "depositcheck: TON center response missing result"},
      {R"({"ok":false,"result":null,"error":"rate limit"})",
       "depositcheck: TON center response missing result"},
      {R"({})", "depositcheck: TON center response missing result"},
      {R"({"ok":false,"result":"1500000000"})",
       "depositcheck: TON center response not ok (body={\"ok\":false,\"result\":\"1500000000\"})"},
      {R"({"ok":true,"result":"12a"})", "depositcheck: TON balance not a decimal string: \"12a\""},
      {R"({"ok":true,"result":""})", "depositcheck: TON balance not a decimal string: \"\""},
      {R"({"ok":true,"result":"+5"})", "depositcheck: TON balance not a decimal string: \"+5\""},
      {R"({"ok":true,"result":"99999999999999999999"})",
       "depositcheck: TON balance not a decimal string: \"99999999999999999999\""},
      {R"({"ok":true,"result":true})", "depositcheck: unexpected TON balance type bool"},
      {R"({"ok":true,"result":{}})", "depositcheck: unexpected TON balance type object"},
      {R"({"ok":true,"result":[1]})", "depositcheck: unexpected TON balance type array"},
      {R"({"ok":true,"result":null})", "depositcheck: unexpected TON balance type null"},
      {R"({"ok":true})", "depositcheck: unexpected TON balance type null"},
      {R"({"ok":true,"result":"-5"})", "depositcheck: negative TON balance -5"},
      {R"({"ok":true,"result":-1})", "depositcheck: negative TON balance -1"},
      {R"({"ok":true,"result":1e30})", "depositcheck: TON balance out of range: 1e30"},
      {R"({"ok":"yes","result":"5"})",
       "depositcheck: GET decode: json: cannot unmarshal string into field tonResponse.ok of "
       "type bool (body={\"ok\":\"yes\",\"result\":\"5\"})"},
  };
  for (const Case& c : cases) {
    ReplyJSON(c.body);
    // ErrorOf marks the test as failed if a check answers at all, so a malformed balance cannot
    // slip through as a plain true or false.
    EXPECT_EQ(ErrorOf(Check("TON_MAINNET", "EQabc", "TON", 0)), c.want);
  }
}

}  // namespace
}  // namespace depositcheck::testing
