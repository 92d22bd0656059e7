// The deposit-check route against a fake chain endpoint, and the two administrative routes
// behind the operator credential.
#include "service/api/ops_routes.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/api/api_testing.h"
#include "testing/fake_chain_server.h"

namespace bridge {
namespace {

using testing::APIServer;
using testing::Body;
using testing::ErrorOf;
using testing::ServerOptions;

constexpr const char* kAddress = "0x1111111111111111111111111111111111111111";
// The result is a balance in wei: 0xde0b6b3a7640000 is 10^18, which is one ether. The amounts in
// the tests are chosen around that: 0.5 is covered, 2 is not.
constexpr const char* kOneEther = R"({"jsonrpc":"2.0","id":1,"result":"0xde0b6b3a7640000"})";

// A deposit checker whose Ethereum endpoint is a fake answering one ether for every address, and
// whose Sepolia endpoint is a port where nothing listens.
class CheckDepositTest : public ::testing::Test {
 protected:
  // Builds the checker completely before the server gets it. The two overrides send its Ethereum
  // and Sepolia lookups to local ports, so these tests do not depend on a public node.
  CheckDepositTest() {
    auto checker = std::make_shared<depositcheck::Client>();
    checker->Timeout = std::chrono::seconds(10);
    checker->RPCURLOverrides["ETHEREUM_MAINNET"] = chain_.URL();
    // A port without a listener makes the lookup fail at the connection, which is how the table
    // below obtains its 502 answer.
    checker->RPCURLOverrides["ETHEREUM_SEPOLIA"] =
        "http://127.0.0.1:" + std::to_string(chaintest::ClosedPort());
    ServerOptions o;
    o.with_mpc = false;
    o.deposit_checker = checker;
    server_ = std::make_unique<APIServer>(std::move(o));
  }

  // The content type is a parameter because the binder chooses how to read the body by it; the
  // refusal table varies it.
  testkit::HttpAnswer Check(const std::string& body,
                            const std::string& content_type = "application/json") {
    return server_->Post("/v1/bridge/check-deposit", body, content_type);
  }

  // Declared before server_ on purpose: members are destroyed in reverse order, so the server is
  // gone before the endpoint its checker calls.
  chaintest::FakeChainServer chain_{
      [](const chaintest::Request&) { return chaintest::JSONReply(kOneEther); }};
  std::unique_ptr<APIServer> server_;
};

TEST_F(CheckDepositTest, AnswersTheCheckersVerdict) {
  // One ether covers the required 0.5, so the deposit is confirmed. The whole body is compared as
  // text, which also fixes the order of the keys and the spelling of "required_amount".
  testkit::HttpAnswer a = Check(std::string(R"({"network":"ETHEREUM_MAINNET","address":")") +
                                kAddress + R"(","asset":"ETH","amount":0.5})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, std::string(R"({"address":")") + kAddress +
                        R"(","asset":"ETH","confirmed":true,"network":"ETHEREUM_MAINNET",)"
                        R"("required_amount":0.5})");

  // Two ether are more than the balance of one, so the verdict is false, yet the status stays 200.
  // The body has no "asset" key, which must be accepted and echoed as an empty string.
  a = Check(std::string(R"({"network":"ETHEREUM_MAINNET","address":")") + kAddress +
            R"(","amount":2})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(Body(a).Find("confirmed")->AsBool(), false) << a.body;
  EXPECT_EQ(Body(a).Find("asset")->AsString(), "") << a.body;

  // Zero is a valid requirement.
  a = Check(std::string(R"({"network":"ETHEREUM_MAINNET","address":")") + kAddress +
            R"(","amount":0})");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(Body(a).Find("confirmed")->AsBool());
  // The route never touches the store.
  EXPECT_TRUE(server_->Stored().empty());
}

// "&a=1" `n` times.
std::string ManyFields(int n) {
  std::string out;
  // Each piece starts with "&" so the result can be appended to a first field. "network=A"
  // followed by 10000 pieces makes 10001 fields, one more than the binder's limit of 10000.
  for (int i = 0; i < n; ++i) out += "&a=1";
  return out;
}

TEST_F(CheckDepositTest, RefusalsAndFailures) {
  const std::string addr = kAddress;
  struct Case {
    std::string body, content_type;
    int status;
    std::string code, detail_part;
  };
  // The rows follow a request's path: first bodies the binder refuses, then the handler's own
  // checks, then names stopped by the catalogue, and last the checker's failures. The amount 1e999
  // is refused while the JSON is decoded, so it answers bad_request and not the handler's
  // bad_amount. POLKADOT_MAINNET passes the catalogue and is turned down by the checker, hence 501
  // and not 400.
  const std::vector<Case> cases = {
      {"{", "application/json", 400, "bad_request", "invalid body"},
      {R"({"network":"ETHEREUM_MAINNET"})", "text/plain", 400, "bad_request", ""},
      {R"({"network":"ETHEREUM_MAINNET","amount":"1"})", "application/json", 400, "bad_request",
       "checkDepositReq.amount"},
      {R"({"address":")" + addr + R"("})", "application/json", 400, "missing_params",
       "required: network, address"},
      {R"({"network":"ETHEREUM_MAINNET"})", "application/json", 400, "missing_params",
       "required: network, address"},
      {R"({"network":"ETHEREUM_MAINNET","address":")" + addr + R"(","amount":-0.5})",
       "application/json", 400, "bad_amount", "amount must be >= 0"},
      {R"({"network":"ETHEREUM_MAINNET","address":")" + addr + R"(","amount":1e999})",
       "application/json", 400, "bad_request", "out of range"},
      // The binder's own refusals keep their status.
      {"<check/>", "text/xml", 415, "unsupported_media_type",
       "content type \"text/xml\" is not supported"},
      {"network=A" + ManyFields(10000), "application/x-www-form-urlencoded", 413, "body_too_large",
       "more than 10000 fields in the request body"},
      // The catalogue lists networks: a name it does not list never reaches the checker.
      {R"({"network":"XRP_MAINNET","address":"r1","amount":1})", "application/json", 400,
       "unknown_network", "unknown network \"XRP_MAINNET\""},
      {R"({"network":"NOT_A_NETWORK","address":"x","amount":1})", "application/json", 400,
       "unknown_network", "not in the network catalogue"},
      {R"({"network":"ethereum_mainnet","address":"x","amount":1})", "application/json", 400,
       "invalid_network", "network must be a network internal name"},
      {R"({"network":"POLKADOT_MAINNET","address":"1abc","amount":1})", "application/json", 501,
       "unsupported_network", "substrate"},
      {R"({"network":"ETHEREUM_SEPOLIA","address":")" + addr + R"(","amount":1})",
       "application/json", 502, "upstream_failed", ""},
  };
  for (const Case& c : cases) {
    testkit::HttpAnswer a = Check(c.body, c.content_type);
    EXPECT_EQ(a.status, c.status) << c.body << " -> " << a.body;
    testing::ErrorBody e = ErrorOf(a);
    if (!c.code.empty()) {
      EXPECT_EQ(e.code, c.code) << a.body;
    }
    // An empty detail_part is found in any text, so rows that leave it empty are held only by the
    // check below, which demands some detail.
    EXPECT_NE(e.detail.find(c.detail_part), std::string::npos) << a.body;
    EXPECT_FALSE(e.detail.empty()) << a.body;
  }
}

// The administrative routes over a store holding one completed swap.
class AdminRoutesTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kToken = testing::kOperatorToken;

  // Passing std::nullopt builds the same server and swap without an operator credential;
  // AdminWithoutCredentialTest relies on that.
  explicit AdminRoutesTest(std::optional<std::string> token = std::string(kToken)) {
    ServerOptions o;
    o.with_mpc = false;
    o.admin_token = std::move(token);
    server_ = std::make_unique<APIServer>(std::move(o));
    // A payout the node keeps refusing: what an operator resets.
    Swap s;
    // The status is one that may be reset without force. Session, signature, raw transaction and
    // hash all get values, so a test can see which of them a change clears and which it leaves.
    s.Status = SwapStatus::kBridgeTransferPendingBroadcasting;
    s.Amount = 1;
    s.SourceNetwork = "ETHEREUM_MAINNET";
    s.DestinationNetwork = "ORVO_MAINNET";
    s.DepositAddress = "w1###0xabc";
    s.SourceTxHash = "0xsrc";
    s.DepositedAmount = 1;
    s.MPCSessionID = "sess-1";
    s.Signature = "0xsig";
    s.DestRawTx = "0xraw";
    s.DestTxHash = "0xdest";
    s.LastError = "nonce too low";
    s.LastErrorAt = core::Time::FromUnix(1767225000, 0);
    // Create works on the swap through the pointer and gives it its id, so the copy into stored_
    // has to come afterwards. EXPECT is used because the ASSERT macros return from the function,
    // which a constructor does not allow.
    EXPECT_FALSE(server_->api().store().Create(core::Context::Background(), &s));
    stored_ = s;
  }

  // Sends exactly the Authorization header the caller supplies, or none, so the refusal tests can
  // use it as well as Authorized.
  testkit::HttpAnswer Admin(const std::string& path, const std::string& body,
                            std::map<std::string, std::string> headers) {
    // try_emplace adds the JSON type only when the caller has not set one, so a row with its own
    // Content-Type keeps it.
    headers.try_emplace("Content-Type", "application/json");
    return server_->Request("POST", path, headers, body);
  }
  testkit::HttpAnswer Authorized(const std::string& path, const std::string& body = "{}") {
    return Admin(path, body, {{"Authorization", "Bearer " + std::string(kToken)}});
  }
  // Reads the record from the store again on each call, so tests compare what was really saved and
  // not what a route answered. A failed read is reported and gives an empty Swap, which avoids
  // dereferencing a missing result.
  Swap Current() {
    auto s = server_->api().store().Get(core::Context::Background(), stored_.ID);
    EXPECT_TRUE(s.has_value());
    return s ? *s : Swap{};
  }
  // Both paths are built from stored_.ID and are therefore usable only once the constructor has
  // created the swap.
  std::string Reset() { return "/admin/swaps/" + stored_.ID + "/reset"; }
  std::string Inject() { return "/admin/swaps/" + stored_.ID + "/inject-raw-tx"; }

  std::unique_ptr<APIServer> server_;
  // The swap as it was created. Tests compare against it to show that a request changed nothing,
  // so they must not modify it.
  Swap stored_;
};

// A swap that was paid, or whose deposit is going or went back, is not reset (it would be paid
// again) unless the operator insists; the forced reset is logged with the swap's id. The swap's
// payout nonce stays, so a re-sign replaces the earlier payout instead of adding one.
TEST_F(AdminRoutesTest, ResetOfAPaidOrRefundedSwapNeedsForce) {
  // One swap goes through all three statuses. The forced reset at the end of a pass clears
  // DestRawTx, so the pass puts "0xraw" back for the next one, whose refusal checks expect it.
  for (SwapStatus status :
       {SwapStatus::kCompleted, SwapStatus::kRefunding, SwapStatus::kRefunded}) {
    SCOPED_TRACE(StatusText(status));
    // The status is set through the store and not through a route, since no administrative route
    // can produce these statuses. The nonce 5 is a marker that must survive the forced reset.
    ASSERT_TRUE(server_->api()
                    .store()
                    .Patch(core::Context::Background(), stored_.ID,
                           [&](Swap& s) {
                             s.Status = status;
                             s.DestNonce = 5;
                           })
                    .has_value());
    // Three ways of not insisting: no body, no "force" key, and an explicit false. All must be
    // refused alike.
    for (const std::string body : {"", "{}", R"({"force":false})"}) {
      testkit::HttpAnswer a = Authorized(Reset(), body);
      EXPECT_EQ(a.status, 409) << a.body;
      // The second literal uses the delimiter x because its text contains a closing parenthesis
      // followed by a quote, which would end a plain raw string early. Its backslashes are part of
      // the expected JSON.
      EXPECT_EQ(a.body,
                R"({"error":"swap is )" + std::string(StatusText(status)) +
                    R"x(; a reset would pay it again (send {\"force\": true} to reset)"})x");
      // The refusal must leave the stored swap alone: the status is still the final one and the
      // raw transaction has not been cleared.
      EXPECT_EQ(Current().Status, status);
      EXPECT_EQ(Current().DestRawTx, "0xraw");
    }
    testkit::HttpAnswer forced = Authorized(Reset(), R"({"force":true})");
    EXPECT_EQ(forced.status, 200) << forced.body;
    Swap now = Current();
    EXPECT_EQ(now.Status, SwapStatus::kBridgeTransferPending);
    EXPECT_EQ(now.DestNonce, 5u);
    const std::string log = server_->log().Text();
    // The "was" value must be the status from before the reset, although the record already holds
    // the new one when the line is written.
    EXPECT_NE(log.find(R"("level":"warn","module":"mivo","swap_id":")" + stored_.ID +
                       R"(","was":")" + std::string(StatusText(status)) + "\""),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("forced reset of a swap that was paid or refunded"), std::string::npos);
    (void)server_->api().store().Patch(core::Context::Background(), stored_.ID,
                                       [](Swap& s) { s.DestRawTx = "0xraw"; });
  }
  // An array is not a valid body for the route. The last forced reset left the swap in a status
  // that needs no force, so the 400 comes from the body and not from the payout rule.
  EXPECT_EQ(Authorized(Reset(), "[1]").status, 400);
}

TEST_F(AdminRoutesTest, ResetSendsTheSwapBackToSigning) {
  // Sends the default body "{}", which goes through Bind and leaves force false; the broadcasting
  // status needs no force.
  testkit::HttpAnswer a = Authorized(Reset());
  ASSERT_EQ(a.status, 200) << a.body;
  // The exact text shows that cleared fields disappear from the answer: there is no key for the
  // raw transaction or the hash, while the last error is still listed.
  EXPECT_EQ(a.body,
            R"({"data":{"id":")" + stored_.ID +
                R"(","status":"bridge_transfer_pending","source_network":"ETHEREUM_MAINNET",)"
                R"("destination_network":"ORVO_MAINNET","deposit_address":"w1###0xabc",)"
                R"("source_tx_hash":"0xsrc","last_error":"nonce too low"}})");
  Swap now = Current();
  EXPECT_EQ(now.Status, SwapStatus::kBridgeTransferPending);
  EXPECT_EQ(now.MPCSessionID, "");
  EXPECT_EQ(now.Signature, "");
  EXPECT_EQ(now.DestRawTx, "");
  EXPECT_EQ(now.DestTxHash, "");
  // The failure record, the deposited amount and the creation time are history, not products of
  // signing, so a reset must keep them.
  EXPECT_TRUE(now.LastErrorAt.Equal(stored_.LastErrorAt));
  EXPECT_EQ(now.DepositedAmount, 1);
  EXPECT_TRUE(now.CreatedAt.Equal(stored_.CreatedAt));
}

TEST_F(AdminRoutesTest, InjectHandsTheRawTransactionToTheBroadcaster) {
  // The text is plainly not hexadecimal. Its acceptance fixes the rule that the route passes on
  // what the operator gives it.
  testkit::HttpAnswer a = Authorized(Inject(), R"({"dest_raw_tx":"0xf86b-not-checked"})");
  ASSERT_EQ(a.status, 200) << a.body;
  json::Value v = Body(a);
  const json::Value* data = v.Find("data");
  EXPECT_EQ(testing::Text(data, "status"), "bridge_transfer_pending_broadcasting");
  EXPECT_EQ(testing::Text(data, "dest_raw_tx"), "0xf86b-not-checked");
  // The key must be absent, not merely empty, because the old hash "0xdest" does not belong to the
  // injected transaction.
  EXPECT_EQ(data->Find("dest_tx_hash"), nullptr) << a.body;
  Swap now = Current();
  EXPECT_EQ(now.DestRawTx, "0xf86b-not-checked");
  EXPECT_EQ(now.DestTxHash, "");
  EXPECT_EQ(now.Signature, "0xsig");  // left as it was
  EXPECT_EQ(now.MPCSessionID, "sess-1");
}

TEST_F(AdminRoutesTest, BadRequestsAndUnknownIds) {
  struct Case {
    std::string path, body, content_type;
    int status;
    std::string answer;  // exact body; empty: only "error" checked
    std::string code;
  };
  // Rows give either the exact answer or just the error code, since a binder refusal carries a
  // detail text that is not compared here. The reset of an unknown id has an empty body, so
  // nothing is bound and the 404 comes from the store. A reset body that is present is bound, so
  // its content type matters: XML gives 415.
  const std::vector<Case> cases = {
      {Inject(), R"({"dest_raw_tx":""})", "application/json", 400,
       R"({"error":"dest_raw_tx required"})", ""},
      {Inject(), "{}", "application/json", 400, R"({"error":"dest_raw_tx required"})", ""},
      {Inject(), R"({"dest_raw_tx":12})", "application/json", 400, "", "bad_request"},
      {Inject(), "not json", "application/json", 400, "", "bad_request"},
      {Inject(), R"({"dest_raw_tx":"0x1"})", "text/plain", 400, "", "bad_request"},
      {Inject(), "\x81\x01", "application/msgpack", 415, "", "unsupported_media_type"},
      {Reset(), "<reset/>", "application/xml", 415, "", "unsupported_media_type"},
      {Reset(), R"({"force":)" + std::string(20000, '[') + std::string(20000, ']') + "}",
       "application/json", 413, "", "body_too_large"},
      {"/admin/swaps/swap_unknown/reset", "", "application/json", 404, R"({"error":"not_found"})",
       ""},
      // An empty id does not match the route at all.
      {"/admin/swaps//reset", "", "application/json", 200, "catch-all", ""},
      {"/admin/swaps/swap_unknown/inject-raw-tx", R"({"dest_raw_tx":"0x1"})", "application/json",
       404, R"({"error":"not_found"})", ""},
  };
  for (const Case& c : cases) {
    testkit::HttpAnswer a = Admin(
        c.path, c.body,
        {{"Authorization", "Bearer " + std::string(kToken)}, {"Content-Type", c.content_type}});
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.body << " -> " << a.body;
    // The two checks are independent. The catch-all row answers plain text, so it must leave
    // `code` empty, or ErrorOf would be asked to read a body that is not an error.
    if (!c.answer.empty()) {
      EXPECT_EQ(a.body, c.answer);
    }
    if (!c.code.empty()) {
      EXPECT_EQ(ErrorOf(a).code, c.code) << a.body;
    }
  }
  // None of the rows names the stored swap in a valid change. The equal UpdatedAt is the strictest
  // check, as it would also reveal a write that stored the same values again.
  Swap now = Current();
  EXPECT_EQ(now.Status, stored_.Status);
  EXPECT_EQ(now.DestRawTx, "0xraw");
  EXPECT_TRUE(now.UpdatedAt.Equal(stored_.UpdatedAt));
}

// Every request without the right credential is answered 401 and changes nothing.
TEST_F(AdminRoutesTest, RefusedWithoutTheRightCredential) {
  const std::string token(kToken);
  // Near misses matter most here: the token with one character added at either end, with its last
  // character cut off, and in lower case. They show that the whole token is compared and that,
  // unlike the scheme, its letter case counts. The last row has the right token in a header the
  // routes do not read.
  const std::vector<std::map<std::string, std::string>> refused = {
      {},
      {{"Authorization", ""}},
      {{"Authorization", token}},
      {{"Authorization", "Basic " + token}},
      {{"Authorization", "Bearer"}},
      {{"Authorization", "Bearer "}},
      {{"Authorization", "Bearer " + token + "x"}},
      {{"Authorization", "Bearer " + token.substr(0, token.size() - 1)}},
      {{"Authorization", "Bearer x" + token}},
      {{"Authorization", "Bearer " + core::ToLower(token)}},
      {{"X-Admin-Token", token}},
  };
  // The body is a valid injection, so a request that got past the credential check would show up
  // as a changed DestRawTx in the checks after the loop.
  for (const std::string& path : {Reset(), Inject()}) {
    for (const auto& h : refused) {
      testkit::HttpAnswer a = Admin(path, R"({"dest_raw_tx":"0xevil"})", h);
      // Used for the failure message only; an empty map stands for a request without a credential
      // header.
      std::string shown = h.empty() ? "(none)" : h.begin()->first + ": " + h.begin()->second;
      EXPECT_EQ(a.status, 401) << path << " " << shown << " -> " << a.body;
      EXPECT_EQ(ErrorOf(a).code, "unauthorized") << a.body;
      EXPECT_EQ(a.headers["www-authenticate"], "Bearer");
      // Searches the raw answer and not just its body, so a token echoed in a header would be
      // noticed too.
      EXPECT_FALSE(testing::HoldsPartOf(a.raw, token)) << a.raw;
    }
  }
  // Checked once after all refusals: a single request that got through on either route would have
  // changed at least one of these fields.
  Swap now = Current();
  EXPECT_EQ(now.Status, stored_.Status);
  EXPECT_EQ(now.DestRawTx, "0xraw");
  EXPECT_EQ(now.Signature, "0xsig");
  EXPECT_TRUE(now.UpdatedAt.Equal(stored_.UpdatedAt));
  // The refusals are logged, and several of the rows carried the real token, so the log is
  // searched for pieces of it.
  EXPECT_FALSE(testing::HoldsPartOf(server_->log().Text(), token));

  // The scheme is matched in any letter case, and extra spaces are accepted.
  EXPECT_EQ(Admin(Reset(), "", {{"Authorization", "bearer   " + token}}).status, 200);
  // Repeated because the accepted reset has added its own log lines since the previous search.
  EXPECT_FALSE(testing::HoldsPartOf(server_->log().Text(), token));
}

// The base constructor creates its swap directly in the store, not through a route, so the fixture
// works although the server accepts no operator.
class AdminWithoutCredentialTest : public AdminRoutesTest {
 protected:
  AdminWithoutCredentialTest() : AdminRoutesTest(std::nullopt) {}
};

TEST_F(AdminWithoutCredentialTest, EveryRequestIsRefused) {
  // The third path names a swap that does not exist. It must answer 401 like the others, not 404,
  // which shows that the credential is checked before the id is looked up.
  for (const std::string& path : {Reset(), Inject(), std::string("/admin/swaps/nope/reset")}) {
    // Tries no header at all and a token that the other fixture's server accepts; without a
    // configured credential both get the same refusal.
    for (const std::string& auth : {std::string(), "Bearer " + std::string(kToken)}) {
      std::map<std::string, std::string> h;
      if (!auth.empty()) h["Authorization"] = auth;
      testkit::HttpAnswer a = Admin(path, R"({"dest_raw_tx":"0x1"})", h);
      EXPECT_EQ(a.status, 401) << path << " -> " << a.body;
      testing::ErrorBody e = ErrorOf(a);
      EXPECT_EQ(e.code, "unauthorized");
      // The detail tells an operator that the server lacks a credential, which the shared code
      // "unauthorized" alone would not reveal.
      EXPECT_NE(e.detail.find("no operator credential is configured"), std::string::npos);
    }
  }
  // The injection body was valid, so an unchanged status and UpdatedAt show that no request
  // reached the store's Patch for this swap.
  EXPECT_EQ(Current().Status, stored_.Status);
  EXPECT_TRUE(Current().UpdatedAt.Equal(stored_.UpdatedAt));
}

}  // namespace
}  // namespace bridge
