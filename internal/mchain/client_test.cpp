// The signing-service client against the fake service: request shapes, answer parsing per
// address family, and the checks made before any request.
#include "internal/mchain/client.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/mchain/test_fixture.h"

namespace mchain {
namespace {

using testing::FakeServiceTest;
using testing::kFixedMillis;

// The first ID that a client on the fixed clock hands out for BASE_MAINNET: the network name in
// lower case, then the milliseconds. A second keygen on the same client gets the following
// millisecond, so only a client's first keygen can be compared with this.
const std::string kBaseWalletID = "bridge-base_mainnet-" + std::string(kFixedMillis);

// The MPCError inside `err`, failing the test when there is none.
MPCError MPCErrorOf(const core::Error& err) {
  const MPCError* e = err.As<MPCError>();
  EXPECT_NE(e, nullptr) << err.Message();
  // The EXPECT above does not stop the test, so a missing MPCError becomes an empty one here and
  // the caller's field checks fail normally instead of dereferencing null.
  return e ? *e : MPCError{};
}

class KeygenTest : public FakeServiceTest {};

TEST_F(KeygenTest, RequestShapeWithAndWithoutTokenAndTrailingSlashes) {
  struct Case {
    std::string token;
    std::string url_suffix;
  };
  const Case cases[] = {{"", ""}, {"tok-1", ""}, {"", "/"}, {"tok-2", "//"}};
  for (const Case& tc : cases) {
    // Each case gets its own server and client. The request log then holds exactly one entry, and
    // the ID sequence starts afresh; with a shared client the second case would ask for the fixed
    // millisecond plus one and miss kBaseWalletID.
    testkit::FakeMPC fake;
    Client c = MakeClient();
    // With the suffix "//" the base URL ends in two slashes, and the path must still arrive as
    // /keygen, not ///keygen.
    c.APIURL = fake.URL() + tc.url_suffix;
    c.Token = tc.token;
    core::Result<Wallet> w = c.KeygenForDepositWithOrg({}, "BASE_MAINNET", "bridge");
    ASSERT_TRUE(w) << w.error().Message();
    EXPECT_EQ(*w, (Wallet{kBaseWalletID, "0x0000000000000000000000000000000000000001", "eth"}));

    std::vector<testkit::FakeRequest> reqs = fake.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/keygen") << tc.url_suffix;
    // The body is compared as text, so the key order and the absence of spaces are part of what is
    // checked.
    EXPECT_EQ(reqs[0].body, R"({"org_id":"bridge","wallet_id":")" + kBaseWalletID + R"("})");
    EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
    if (tc.token.empty()) {
      // Without a token the header must be absent altogether, not sent as "Bearer " with nothing
      // behind it.
      EXPECT_EQ(reqs[0].Header("Authorization"), std::nullopt);
    } else {
      EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer " + tc.token);
    }
  }
}

TEST_F(KeygenTest, OrgIDOfTheCallIsSent) {
  Client c = MakeClient();
  ASSERT_TRUE(c.KeygenForDepositWithOrg({}, "ORVO_TESTNET", "tenant-7"));
  ASSERT_EQ(fake_.Requests().size(), 1u);
  EXPECT_EQ(fake_.Requests()[0].body, R"({"org_id":"tenant-7","wallet_id":"bridge-orvo_testnet-)" +
                                          std::string(kFixedMillis) + R"("})");
}

TEST_F(KeygenTest, AddressIsPickedByTheNetworksFamily) {
  // Each address field has its own value, so the result shows which field was read. The unknown
  // key "extra" has to be ignored, and the wallet_id of the answer, w-1, replaces the one the
  // client sent.
  fake_.SetKeygen({.body = R"({"wallet_id":"w-1","eth_address":"0xE","btc_address":"bc1B",)"
                           R"("sol_address":"SolS","result_type":"success","extra":[1]})"});
  struct Case {
    std::string network;
    std::string address;
    std::string type;
  };
  // The field that is read and the reported type are separate choices: TON takes sol_address but
  // reports ton, and XRP takes eth_address but reports xrp, while Cardano reports sol like Solana.
  // A name that is not listed falls back to eth, which is why the lower-case Bitcoin name yields
  // 0xE.
  const Case cases[] = {
      {"BASE_MAINNET", "0xE", "eth"},     {"ETHEREUM_SEPOLIA", "0xE", "eth"},
      {"BITCOIN_MAINNET", "bc1B", "btc"}, {"BITCOIN_TESTNET", "bc1B", "btc"},
      {"SOLANA_DEVNET", "SolS", "sol"},   {"TON_MAINNET", "SolS", "ton"},
      {"XRP_TESTNET", "0xE", "xrp"},      {"CARDANO_MAINNET", "SolS", "sol"},
      {"UNLISTED_CHAIN", "0xE", "eth"},   {"bitcoin_mainnet", "0xE", "eth"},  // exact names only
  };
  Client c = MakeClient();
  for (const Case& tc : cases) {
    core::Result<Wallet> w = c.KeygenForDepositWithOrg({}, tc.network, "bridge");
    ASSERT_TRUE(w) << tc.network << ": " << w.error().Message();
    EXPECT_EQ(*w, (Wallet{"w-1", tc.address, tc.type})) << tc.network;
  }
}

TEST_F(KeygenTest, AnswerWithoutWalletIDKeepsTheSentID) {
  fake_.SetKeygen({.result_type = "", .omit = {"wallet_id"}});  // no result_type either: success
  core::Result<Wallet> w = MakeClient().KeygenForDepositWithOrg({}, "BASE_MAINNET", "bridge");
  ASSERT_TRUE(w) << w.error().Message();
  // The answer carries no ID, so this name can only be the one the client built for its request.
  EXPECT_EQ(w->Name, kBaseWalletID);
}

TEST_F(KeygenTest, MissingAddressOfTheFamily) {
  struct Case {
    std::string network;
    std::string omitted;
    std::string type;
  };
  const Case cases[] = {{"BITCOIN_MAINNET", "btc_address", "btc"},
                        {"SOLANA_MAINNET", "sol_address", "sol"},
                        {"BASE_MAINNET", "eth_address", "eth"}};
  Client c = MakeClient();
  for (const Case& tc : cases) {
    // Only the field of the network's own family is dropped. The call must then fail rather than
    // hand out an address of another family, at which a deposit would go astray.
    fake_.SetKeygen({.omit = {tc.omitted}});
    core::Result<Wallet> w = c.KeygenForDepositWithOrg({}, tc.network, "bridge");
    ASSERT_FALSE(w) << tc.network;
    const std::string msg = "no " + tc.type + " address returned from MPC keygen";
    EXPECT_EQ(w.error().Message(), "mchain: keygen: " + msg);
    MPCError e = MPCErrorOf(w.error());
    EXPECT_EQ(e.Op, "keygen");
    // Status 0 means the failure lies in the content of the answer; it also keeps the "HTTP
    // <status>" part out of the text compared above.
    EXPECT_EQ(e.HTTPStatus, 0);
    EXPECT_EQ(e.Message, msg);
  }
}

TEST_F(KeygenTest, ResultTypeOtherThanSuccess) {
  struct Case {
    testkit::FakeBehavior b;
    std::string message;
  };
  // Any result_type here other than success is a failure, "pending" included. Without an error
  // text the message ends in "unknown"; of the 1000 letters the first 256 remain, followed by an
  // ellipsis.
  const Case cases[] = {
      {{.result_type = "error"}, "result_type=error: unknown"},
      {{.result_type = "pending", .error = "ceremony busy"}, "result_type=pending: ceremony busy"},
      // A long service text is cut, like a body excerpt.
      {{.result_type = "error", .error = std::string(1000, 'e')},
       "result_type=error: " + std::string(256, 'e') + "…"}};
  Client c = MakeClient();
  // Minted while the fake still answers with success: the loop makes the later keygens fail, and
  // the sign calls need a wallet name.
  core::Result<Wallet> minted = c.KeygenForDepositWithOrg({}, "BASE_MAINNET", "bridge");
  ASSERT_TRUE(minted);
  for (const Case& tc : cases) {
    fake_.SetKeygen(tc.b);
    fake_.SetSign(tc.b);
    core::Result<Wallet> w = c.KeygenForDepositWithOrg({}, "BASE_MAINNET", "bridge");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Message(), "mchain: keygen: " + tc.message);
    EXPECT_EQ(MPCErrorOf(w.error()).HTTPStatus, 0);  // although the answer was 200

    core::Result<SignResult> s = c.SignForWallet({}, minted->Name, "00");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "mchain: sign: " + tc.message);
  }
}

// ---- sign ----

class SignTest : public FakeServiceTest {};

TEST_F(SignTest, SignsWithAMintedWalletAndPassesTheMessageThrough) {
  Client c = MakeClient();
  c.Token = "tok";
  // The wallet is minted under the client's own OrgID because SignForWallet signs with that one,
  // and the fake knows a wallet only under the organisation it was minted for.
  core::Result<Wallet> w = c.KeygenForDepositWithOrg({}, "BASE_MAINNET", c.OrgID);
  ASSERT_TRUE(w);
  // This is not valid hex, yet it goes through: the client checks only that a message is present
  // and leaves the prefix and the letter case as they are.
  const std::string message = "0xDEADbeef<&>";
  core::Result<SignResult> s = c.SignForWallet({}, w->Name, message);
  ASSERT_TRUE(s) << s.error().Message();
  // After the prefix come 130 hex digits, or 65 bytes: 32 bytes ending in 01, 32 bytes ending in
  // 0d, and the last byte 1b.
  EXPECT_EQ(s->Signature, "0x" + std::string(63, '0') + "1" + std::string(63, '0') + "d1b");
  EXPECT_EQ(s->SessionID, "fake-session-1");

  std::vector<testkit::FakeRequest> reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].path, "/sign");
  EXPECT_EQ(reqs[1].body, R"({"message":"0xDEADbeef\u003c\u0026\u003e","org_id":"bridge",)"
                          R"("wallet_id":")" +
                              kBaseWalletID + R"("})");
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
}

TEST_F(SignTest, OrgOfTheCallAndTheServicesOwnError) {
  Client c = MakeClient();
  core::Result<Wallet> w = c.KeygenForDepositWithOrg({}, "BASE_MAINNET", "bridge");
  ASSERT_TRUE(w);
  // The fake knows the wallet under "bridge" only.
  core::Result<SignResult> s = c.SignForWalletWithOrg({}, w->Name, "00", "other-org");
  ASSERT_FALSE(s);
  EXPECT_EQ(fake_.Requests().back().body,
            R"({"message":"00","org_id":"other-org","wallet_id":")" + w->Name + R"("})");
  MPCError e = MPCErrorOf(s.error());
  EXPECT_EQ(e.Op, "sign");
  // An HTTP failure keeps its status and quotes the body as it came. The result_type inside that
  // body is not evaluated, or the message would begin with "result_type=error".
  EXPECT_EQ(e.HTTPStatus, 404);
  EXPECT_EQ(e.Message, R"(HTTP 404: {"result_type":"error","error":"unknown wallet"})");
}

TEST_F(SignTest, MissingSignatureAndSignatureAsSent) {
  Client c = MakeClient();
  // An empty signature is an error even though result_type says success.
  fake_.SetSign({.body = R"({"signature":"","session_id":"s","result_type":"success"})"});
  core::Result<SignResult> s = c.SignForWallet({}, "w", "00");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "mchain: sign: no signature returned from MPC cluster");

  fake_.SetSign({.body = R"({"Signature":" r s v ","SESSION_ID":"S-9"})"});  // keys in any case
  s = c.SignForWallet({}, "w", "00");
  ASSERT_TRUE(s) << s.error().Message();
  // The spaces around the signature survive: it is handed on untrimmed and unchecked.
  EXPECT_EQ(*s, (SignResult{" r s v ", "S-9"}));
}

// ---- checks before any request ----

TEST(ClientChecks, FailBeforeAnyRequestInOrder) {
  testkit::FakeMPC fake;
  Client ok;
  ok.APIURL = fake.URL();
  ok.OrgID = "bridge";
  Client no_url = ok;
  no_url.APIURL.clear();

  struct Case {
    std::string name;
    core::Error err;
    std::string text;
  };
  // Both helpers turn a success into an empty Error, so the ASSERT_TRUE in the loop below catches
  // a call that unexpectedly went through.
  auto keygen = [](const Client& c, std::string_view net, std::string_view org) {
    core::Result<Wallet> r = c.KeygenForDepositWithOrg({}, net, org);
    return r ? core::Error() : r.error();
  };
  auto sign = [](const Client& c, std::string_view w, std::string_view m, std::string_view org) {
    core::Result<SignResult> r = c.SignForWalletWithOrg({}, w, m, org);
    return r ? core::Error() : r.error();
  };
  const std::string org_msg = "org_id required (set Client.OrgID or pass per-call)";
  // Most cases break several inputs at once, and the expected text shows which check comes first.
  // For keygen the order is URL, address family, organisation; for sign it is URL, wallet,
  // message, organisation. The first case, for example, also has an unsupported network and no
  // organisation, yet reports the URL.
  const Case cases[] = {
      {"keygen no url", keygen(no_url, "POLKADOT_MAINNET", ""),
       "mchain: keygen: APIURL not configured"},
      {"keygen dot", keygen(ok, "POLKADOT_MAINNET", ""), ErrSubstrateNotImplemented.Message()},
      {"keygen no org", keygen(ok, "BASE_MAINNET", ""), "mchain: keygen: " + org_msg},
      {"sign no url", sign(no_url, "", "", ""), "mchain: sign: APIURL not configured"},
      {"sign no wallet", sign(ok, "", "", ""), "mchain: sign: wallet_id required"},
      {"sign no message", sign(ok, "w", "", ""), "mchain: sign: message required (hex-encoded)"},
      {"sign no org", sign(ok, "w", "00", ""), "mchain: sign: " + org_msg},
  };
  for (const Case& tc : cases) {
    ASSERT_TRUE(tc.err) << tc.name;
    EXPECT_EQ(tc.err.Message(), tc.text) << tc.name;
  }
  // The indexes here are positions in `cases`: 1 is "keygen dot", 2 is "keygen no org" and 6 is
  // "sign no org". Inserting a case before them shifts the numbers.
  EXPECT_EQ(cases[1].err, ErrSubstrateNotImplemented);  // the sentinel itself, not wrapped
  EXPECT_EQ(cases[1].err.As<MPCError>(), nullptr);
  EXPECT_EQ(MPCErrorOf(cases[2].err).Op, "keygen");
  EXPECT_EQ(MPCErrorOf(cases[6].err).Op, "sign");
  // SignForWallet takes the client's own (here empty) OrgID.
  Client no_org = ok;
  no_org.OrgID.clear();
  core::Result<SignResult> s = no_org.SignForWallet({}, "w", "00");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "mchain: sign: " + org_msg);
  // The clients that do have a URL point at this fake, so an empty log proves that their checks
  // ran before anything was sent.
  EXPECT_TRUE(fake.Requests().empty());
}

TEST(WalletID, FormatAndSystemClock) {
  EXPECT_EQ(buildWalletID("BASE_MAINNET", testing::FixedNow()), kBaseWalletID);
  // 999999999 ns are 999.999999 ms: the fraction is cut off, not rounded up to 1000.
  EXPECT_EQ(buildWalletID("ORVO_TESTNET", core::Time::FromUnix(0, 999999999)),
            "bridge-orvo_testnet-999");

  testkit::FakeMPC fake;
  Client c;  // no Clock: the system clock
  c.APIURL = fake.URL();
  core::Result<Wallet> w = c.KeygenForDepositWithOrg({}, "BASE_MAINNET", "bridge");
  ASSERT_TRUE(w) << w.error().Message();
  const std::string prefix = "bridge-base_mainnet-";
  ASSERT_TRUE(w->Name.starts_with(prefix)) << w->Name;
  std::string digits = w->Name.substr(prefix.size());
  // The real time cannot be predicted, so only its form is checked. Present-day Unix time has 13
  // digits in milliseconds, against 10 in seconds.
  EXPECT_EQ(digits.size(), 13u) << w->Name;
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << w->Name;
}

// Swaps created in the same millisecond must not share a wallet (and so a deposit address):
// every keygen asks for a new id, in the documented form, also from many threads at once and
// when the clock steps back.
TEST_F(KeygenTest, WalletIDsStayDistinctWithinAMillisecond) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  Client c = MakeClient();  // a fixed clock: every call shares one millisecond
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The threads share one client by reference and so draw from one ID sequence. They are joined
    // before the request log is read and before `c` goes out of scope.
    threads.emplace_back([&c] {
      for (int i = 0; i < kPerThread; ++i) {
        EXPECT_TRUE(c.KeygenForDepositWithOrg({}, "BASE_MAINNET", "bridge"));
      }
    });
  }
  for (auto& t : threads) t.join();
  const Client copy = c;  // copies keep to the same sequence
  ASSERT_TRUE(copy.KeygenForDepositWithOrg({}, "BASE_MAINNET", "bridge"));

  std::set<std::string> ids;
  // The bodies differ in nothing but the wallet ID, so distinct bodies count distinct IDs: 8 × 25
  // + 1 = 201. A repeated ID would make the set smaller.
  for (const testkit::FakeRequest& r : fake_.Requests()) ids.insert(r.body);
  constexpr int kCalls = kThreads * kPerThread + 1;
  ASSERT_EQ(ids.size(), static_cast<size_t>(kCalls));
  const int64_t first = std::stoll(std::string(kFixedMillis));
  // The IDs must also be consecutive. While the clock stands still each call takes the last ID
  // plus one, so the 201 calls cover first to first + 200 without a gap, whichever thread got
  // which.
  for (int64_t ms = first; ms < first + kCalls; ++ms) {
    EXPECT_EQ(ids.count(R"({"org_id":"bridge","wallet_id":"bridge-base_mainnet-)" +
                        std::to_string(ms) + R"("})"),
              1u)
        << ms;
  }

  // A clock that steps back still gets a new id; one that moves ahead is followed.
  WalletIDSequence seq;
  // Next returns the larger of the given time and the last ID plus one: 4000 lies behind 5000 and
  // gives 5001, 5001 is already taken and gives 5002, and 9000 is ahead and is used as it is.
  EXPECT_EQ(seq.Next(5000), 5000);
  EXPECT_EQ(seq.Next(4000), 5001);
  EXPECT_EQ(seq.Next(5001), 5002);
  EXPECT_EQ(seq.Next(9000), 9000);
}

}  // namespace
}  // namespace mchain
