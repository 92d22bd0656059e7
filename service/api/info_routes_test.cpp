// The profile, JSON-RPC and metrics routes, and the bridge-information route against a fake
// bridge-chain node.
#include "service/api/info_routes.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/bchain/client.h"
#include "service/api/api_testing.h"
#include "testing/fake_chain_server.h"

namespace bridge {
namespace {

using testing::APIServer;
using testing::ServerOptions;

// Checks the texts these routes answer byte for byte, so member order, spacing and number spelling
// all count as part of the contract. Most tests start an APIServer from the options built by Plain
// or Strict, send it a request and compare status and body with a literal. The metrics formatters
// and rpcErrToHTTP are also called directly, for inputs that a route would not easily produce. The
// bridge-information tests put a scripted node behind the server: a test sets the reply first,
// then asks the route, and the fixture's mutex guards that reply.
constexpr std::string_view kCompatMetadata =
    R"({"profile_id":"0x90","name":"BRIDGE_CLASSICAL_COMPAT_UNSAFE",)"
    R"("post_quantum_end_to_end":false,"source_finality_scheme":"BLS_12_381",)"
    R"("dest_finality_scheme":"OSTREL_M_65","proof_policy_id":"stark-fri-sha3-pq",)"
    R"("bridge_admin_scheme":"ecdsa-unsafe-classical-forbidden-in-pq",)"
    R"("bridge_pause_scheme":"ecdsa-unsafe-classical-forbidden-in-pq",)"
    R"("hash_suite_id":"sha3-nist"})";
constexpr std::string_view kStrictMetadata =
    R"({"profile_id":"0x01","name":"ORVO_STRICT_PQ_BRIDGE",)"
    R"("post_quantum_end_to_end":true,"source_finality_scheme":"OSTREL_M_65",)"
    R"("dest_finality_scheme":"OSTREL_M_65","proof_policy_id":"stark-fri-sha3-pq",)"
    R"("bridge_admin_scheme":"ml-dsa-87","bridge_pause_scheme":"multisig-ml-dsa",)"
    R"("hash_suite_id":"sha3-nist"})";

// The common base of the servers here. It leaves the profile and the bridge-chain client at their
// defaults, and the tests rely on both: the default profile must be the compat one, and without a
// client the info route must not exist.
ServerOptions Plain() {
  ServerOptions o;
  o.with_mpc = false;
  return o;
}

// Differs from Plain in the profile alone, so any difference between the two servers' answers
// comes from the profile.
ServerOptions Strict() {
  ServerOptions o = Plain();
  o.profile = profile::OrvoStrictPQBridgeProfile();
  return o;
}

TEST(ProfileRoute, AnswersTheActiveProfilesMetadata) {
  APIServer compat(Plain());
  testkit::HttpAnswer a = compat.Get("/v1/bridge/profile");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, kCompatMetadata);
  EXPECT_EQ(a.headers["content-type"], "application/json; charset=utf-8");
  // Only under /v1/bridge.
  EXPECT_EQ(compat.Get("/api/profile").body, "catch-all");

  // A second server with the other profile shows that the body follows the configured profile and
  // is not a fixed text.
  APIServer strict(Strict());
  EXPECT_EQ(strict.Get("/v1/bridge/profile").body, kStrictMetadata);
}

TEST(JSONRPCRoute, ServesGetProfileLocally) {
  APIServer s(Plain());
  struct Case {
    std::string body, content_type, answer;
  };
  // A std::string copy, because the expected answers below are built with +, which does not join a
  // literal and a string_view here.
  const std::string meta(kCompatMetadata);
  // This answer carries no id member at all, not even a null one, also in the rows whose body
  // holds a readable id.
  const std::string parse_error =
      R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"}})";
  // Each row is a request body, its content type and the whole expected answer. The number rows
  // pick ids that a round trip through a double would change: 1e400 is beyond its range, and
  // -1.50E+02 would come back as -150. Blanks are dropped only between tokens, so [ 1e400 , "a
  // b\"<" ] returns as [1e400,"a b\"<"] with the blank inside the string kept. Where a body has
  // both ID and id, the later member's value is the one echoed.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":7,"method":"bridge_getProfile"})", "application/json",
       R"({"jsonrpc":"2.0","id":7,"result":)" + meta + "}"},
      // Any id is echoed as the same value, compactly; params are ignored; jsonrpc is not checked.
      {R"({"id":{"a": [1, "x"]},"method":"bridge_getProfile","params":[1,2]})", "application/json",
       R"({"jsonrpc":"2.0","id":{"a":[1,"x"]},"result":)" + meta + "}"},
      {R"({"jsonrpc":"1.0","id":null,"method":"bridge_getProfile"})", "application/json",
       R"({"jsonrpc":"2.0","id":null,"result":)" + meta + "}"},
      {R"({"jsonrpc":"2.0","method":"bridge_getProfile"})", "application/json",
       R"({"jsonrpc":"2.0","result":)" + meta + "}"},
      {R"({"jsonrpc":"2.0","id":"req-\u00e9","method":"eth_chainId"})", "application/json",
       R"({"jsonrpc":"2.0","id":"req-\u00e9","error":{"code":-32601,"message":"method not found"}})"},
      // The id's exact bytes come back, whatever a parsed value would make of them.
      {R"({"jsonrpc":"2.0","id":-0,"method":"bridge_getProfile"})", "application/json",
       R"({"jsonrpc":"2.0","id":-0,"result":)" + meta + "}"},
      {R"({"jsonrpc":"2.0","id":1e400,"method":"bridge_getProfile"})", "application/json",
       R"({"jsonrpc":"2.0","id":1e400,"result":)" + meta + "}"},
      {R"({"jsonrpc":"2.0","id":-1.50E+02,"method":"x"})", "application/json",
       R"({"jsonrpc":"2.0","id":-1.50E+02,"error":{"code":-32601,"message":"method not found"}})"},
      {R"({"jsonrpc":"2.0","id":"\ud800x","method":"bridge_getProfile"})", "application/json",
       R"({"jsonrpc":"2.0","id":"\ud800x","result":)" + meta + "}"},
      {R"({"jsonrpc":"2.0","id":[ 1e400 , "a b\"<" ],"method":"x"})", "application/json",
       R"({"jsonrpc":"2.0","id":[1e400,"a b\"<"],"error":{"code":-32601,"message":"method not found"}})"},
      {R"({"ID":12345678901234567890123,"id":-0.0,"method":"bridge_getProfile"})",
       "application/json", R"({"jsonrpc":"2.0","id":-0.0,"result":)" + meta + "}"},
      // The rest of the body still decides: a wrong method type stays a parse error.
      {R"({"jsonrpc":"2.0","id":1e400,"method":7})", "application/json", parse_error},
      {R"({"jsonrpc":"2.0","id":1e400,"method":"bridge_getProfile"} x)", "application/json",
       parse_error},
      // The method name is matched exactly.
      {R"({"jsonrpc":"2.0","id":1,"method":"bridge_getprofile"})", "application/json",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found"}})"},
      {R"({"jsonrpc":"2.0","id":2})", "application/json",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"method not found"}})"},
      {"not json", "application/json", parse_error},
      {"", "application/json", parse_error},
      {R"([{"jsonrpc":"2.0","id":1,"method":"bridge_getProfile"}])", "application/json",
       parse_error},
      {R"({"jsonrpc":"2.0","id":1,"method":7})", "application/json", parse_error},
      {R"({"jsonrpc":"2.0","id":1,"method":"bridge_getProfile"})", "text/plain", parse_error},
      {R"({"jsonrpc":"2.0","id":1,"method":"bridge_getProfile"})", "", parse_error},
      // A form body binds too: a value that reads as JSON is that value, any other is a text.
      {"jsonrpc=2.0&id=1&method=bridge_getProfile", "application/x-www-form-urlencoded",
       R"({"jsonrpc":"2.0","id":1,"result":)" + meta + "}"},
      {"id=req-1&method=eth_chainId&params=a", "application/x-www-form-urlencoded",
       R"({"jsonrpc":"2.0","id":"req-1","error":{"code":-32601,"message":"method not found"}})"},
      {"ID=%22007%22&Method=bridge_getProfile&params=%5B1%2C+2%5D",
       "application/x-www-form-urlencoded",
       R"({"jsonrpc":"2.0","id":"007","result":)" + meta + "}"},
      {"method=bridge_getProfile", "application/x-www-form-urlencoded",
       R"({"jsonrpc":"2.0","result":)" + meta + "}"},
      {"<rpc><method>bridge_getProfile</method></rpc>", "application/xml", parse_error},
      {R"({"jsonrpc":"2.0","id":3,"method":"bridge_getProfile"})", "application/vnd.rpc+json",
       R"({"jsonrpc":"2.0","id":3,"result":)" + meta + "}"},
  };
  // All rows go to one server, so no request may leave state that changes the next answer. The
  // HTTP status is 200 even for errors, since JSON-RPC reports them in the body; the request body
  // is printed to tell which row failed.
  for (const Case& c : cases) {
    testkit::HttpAnswer a = s.Post("/v1/bridge/rpc", c.body, c.content_type);
    EXPECT_EQ(a.status, 200) << c.body;
    EXPECT_EQ(a.body, c.answer) << c.body;
  }
}

// Builds the complete expected text for a server that has counted nothing: every primitive has a
// line with the value 0, and the gauge shows e2e, which is 0 or 1.
std::string MetricsOf(std::string_view name, int e2e) {
  const std::string p = "profile=\"" + std::string(name) + "\"";
  std::string out =
      "# HELP bridge_classical_compat_total Count of classical-compat gate traversals broken down "
      "by primitive.\n"
      "# TYPE bridge_classical_compat_total counter\n";
  // The order matters, because the caller compares the whole text and not single lines.
  for (const char* prim : {"admin", "bls_aggregate", "kzg", "groth16", "pairing"}) {
    out += "bridge_classical_compat_total{" + p + ",primitive=\"" + prim + "\"} 0\n";
  }
  out +=
      "# HELP bridge_profile_post_quantum_end_to_end 1 iff the active bridge profile is labelled "
      "E2E-PQ.\n"
      "# TYPE bridge_profile_post_quantum_end_to_end gauge\n"
      "bridge_profile_post_quantum_end_to_end{" +
      p + "} " + std::to_string(e2e) + "\n";
  return out;
}

// The exact comparison holds only while nothing before the scrape counts a classical-compat
// traversal, as MetricsOf writes zeros for all primitives.
TEST(MetricsRoute, ExactTextForBothProfiles) {
  APIServer compat(Plain());
  testkit::HttpAnswer a = compat.Get("/metrics");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers["content-type"], "text/plain; version=0.0.4");
  EXPECT_EQ(a.body, MetricsOf("BRIDGE_CLASSICAL_COMPAT_UNSAFE", 0));

  APIServer strict(Strict());
  EXPECT_EQ(strict.Get("/metrics").body, MetricsOf("ORVO_STRICT_PQ_BRIDGE", 1));
}

TEST(MetricsText, CountersAndQuotedNames) {
  profile::ClassicalCompatCounters counters;
  // The two calls cover both forms of Add: an explicit amount of 3, and the default, which must
  // count as 1.
  counters.Add(profile::ClassicalPrimitive::kKZG, 3);
  counters.Add(profile::ClassicalPrimitive::kPairing);
  profile::BridgeProfile p = profile::BridgeClassicalCompat();
  // Quotes and line feeds must be escaped in a Prometheus label value, as a raw line feed would
  // cut the sample line in two. The name odd "name" plus a line feed is therefore expected as odd
  // \"name\"\n, with a backslash and the letter n at its end.
  p.Name = "odd \"name\"\n";
  const std::string text = metricsText(p, counters);
  EXPECT_NE(text.find("bridge_classical_compat_total{profile=\"odd \\\"name\\\"\\n\","
                      "primitive=\"kzg\"} 3\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("primitive=\"pairing\"} 1\n"), std::string::npos) << text;
  // A primitive that was never added to still gets its line, with the value 0.
  EXPECT_NE(text.find("primitive=\"admin\"} 0\n"), std::string::npos) << text;
  EXPECT_TRUE(
      text.ends_with("bridge_profile_post_quantum_end_to_end{profile=\"odd "
                     "\\\"name\\\"\\n\"} 0\n"))
      << text;
}

TEST(MetricsText, StoreFiguresPerLevelAndTotals) {
  // The single figures all differ from each other, so a value printed under another's name is
  // noticed. Level 1 is empty on purpose: it must still appear, with 0 tables.
  const EngineFigures f{
      .Levels = {{.Level = 0, .Tables = 3, .Bytes = 4096}, {.Level = 1, .Tables = 0, .Bytes = 0}},
      .Level0Tables = 3,
      .Level0StallTables = 15,
      .WriteStalls = 2,
      .WriteStallMs = 1250,
      .ValueLogBytes = 20,
      .CompactionsDone = 7};
  const std::string text = storeMetricsText(f);
  // The entries that begin with a line feed also require the name to stand at the start of a line,
  // so a longer name or a help text that merely contains it does not match.
  for (const char* line : {
           "# TYPE bridge_store_level_tables gauge\n",
           "bridge_store_level_tables{level=\"0\"} 3\n",
           "bridge_store_level_tables{level=\"1\"} 0\n",
           "bridge_store_level_bytes{level=\"0\"} 4096\n",
           "\nbridge_store_level0_tables 3\n",
           "\nbridge_store_level0_stall_tables 15\n",
           "# TYPE bridge_store_write_stalls_total counter\n",
           "\nbridge_store_write_stalls_total 2\n",
           "\nbridge_store_write_stall_milliseconds_total 1250\n",
           "\nbridge_store_value_log_bytes 20\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  // Fixes the compaction counter as the last line and requires the closing line feed, which the
  // Prometheus text format demands.
  EXPECT_TRUE(text.ends_with("\nbridge_store_compactions_total 7\n")) << text;
}

// A bridge-chain node whose answer tests set per case.
class BridgeInfoTest : public ::testing::Test {
 protected:
  // The members are already constructed when this body runs, so node_ has its URL by then. The
  // server is created here because its options need a client that points at that URL.
  BridgeInfoTest() {
    ServerOptions o = Plain();
    o.bchain = bchain::NewClient(node_.URL(), std::chrono::seconds(10));
    server_ = std::make_unique<APIServer>(std::move(o));
  }
  // Call this before the request it is meant for. The reply stays in force for all later requests
  // until the next call replaces it.
  void Reply(chaintest::Reply r) {
    std::lock_guard lock(mu_);
    reply_ = std::move(r);
  }

  // The declaration order matters. The handler in node_ uses mu_ and reply_, so both must be built
  // before it and destroyed after it; server_ comes last and is destroyed first, while the node
  // its client talks to still exists.
  std::mutex mu_;
  chaintest::Reply reply_;  // guarded by mu_
  // The request is ignored and a copy of the reply is returned under the lock, so a test can
  // change reply_ without disturbing an answer being sent.
  chaintest::FakeChainServer node_{[this](const chaintest::Request&) {
    std::lock_guard lock(mu_);
    return reply_;
  }};
  std::unique_ptr<APIServer> server_;
};

TEST_F(BridgeInfoTest, AnswersTheNodesInfo) {
  // The node's members come in another order than the route's, and with an unknown one, extra. The
  // expected answer shows that the route writes its own fixed order under data and drops what it
  // does not know.
  Reply(chaintest::JSONReply(
      R"({"jsonrpc":"2.0","id":"x","result":{"totalFees":"7","version":"1.2.0","nodeId":"n1",)"
      R"("chainId":"B","mpcReady":true,"mpcPublicKey":"02ab","threshold":2,"totalParties":3,)"
      R"("supportedChains":["ETHEREUM_MAINNET","ORVO_MAINNET"],"totalBridged":"100","extra":1}})"));
  testkit::HttpAnswer a = server_->Get("/v1/bridge/info");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"data":{"version":"1.2.0","nodeId":"n1","chainId":"B","mpcReady":true,)"
                    R"("mpcPublicKey":"02ab","threshold":2,"totalParties":3,)"
                    R"("supportedChains":["ETHEREUM_MAINNET","ORVO_MAINNET"],"totalBridged":"100",)"
                    R"("totalFees":"7"}})");
  // One client request must cause exactly one call to the node. ASSERT ends the test here if the
  // list is empty, before the next lines index it.
  ASSERT_EQ(node_.requests().size(), 1u);
  EXPECT_EQ(node_.requests()[0].target, bchain::kBridgePath);
  EXPECT_NE(node_.requests()[0].body.find(R"("method":"bridge_getInfo")"), std::string::npos);
}

TEST_F(BridgeInfoTest, FailuresKeepTheNodesStatusAndCode) {
  struct Case {
    chaintest::Reply reply;
    int status;
    std::string body;
  };
  // The code tells where a failure arose. A 503 with plain text has no JSON-RPC error, so its code
  // is 0 and the detail is built from status and body; the 429 carries one, so its own code and
  // message are kept beside the status. A null result counts as a failure with code -32603.
  const std::vector<Case> cases = {
      {chaintest::Reply{.status = 503, .body = "overloaded", .content_type = "text/plain"}, 503,
       R"({"code":0,"detail":"HTTP 503: overloaded","error":"getBridgeInfo_failed"})"},
      {chaintest::JSONReply(
           R"({"jsonrpc":"2.0","id":"x","error":{"code":-32004,"message":"mpc not ready"}})", 429),
       429, R"({"code":-32004,"detail":"mpc not ready","error":"getBridgeInfo_failed"})"},
      // A JSON-RPC error in a 200 answer has no HTTP status: 502.
      {chaintest::JSONReply(
           R"({"jsonrpc":"2.0","id":"x","error":{"code":-32601,"message":"no such method"}})"),
       502, R"({"code":-32601,"detail":"no such method","error":"getBridgeInfo_failed"})"},
      {chaintest::JSONReply(R"({"jsonrpc":"2.0","id":"x","result":null})"), 502,
       R"({"code":-32603,"detail":"empty result","error":"getBridgeInfo_failed"})"},
  };
  // The same server and client serve all rows, so one failed call must not affect the following
  // ones.
  for (const Case& c : cases) {
    Reply(c.reply);
    testkit::HttpAnswer a = server_->Get("/v1/bridge/info");
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.body, c.body);
  }

  // An undecodable 200 answer carries its (success) status: still a failure, 502.
  Reply(chaintest::JSONReply("<html>"));
  testkit::HttpAnswer a = server_->Get("/v1/bridge/info");
  EXPECT_EQ(a.status, 502) << a.body;
  json::Value v = testing::Body(a);
  // The detail is compared by its prefix only, because the rest is the JSON decoder's own wording.
  EXPECT_EQ(testing::Text(&v, "error"), "getBridgeInfo_failed");
  EXPECT_TRUE(testing::Text(&v, "detail").starts_with("decode response: ")) << a.body;
}

TEST(BridgeInfoRoute, UnreachableNodeAndNoClient) {
  ServerOptions o = Plain();
  // Nothing accepts connections at this address, so the call fails without any HTTP status to pass
  // on. The route then answers 502 with the code -32000.
  o.bchain = bchain::NewClient("http://127.0.0.1:" + std::to_string(chaintest::ClosedPort()));
  APIServer s(std::move(o));
  testkit::HttpAnswer a = s.Get("/v1/bridge/info");
  EXPECT_EQ(a.status, 502);
  json::Value v = testing::Body(a);
  EXPECT_EQ(v.Find("code")->AsNumberText(), "-32000") << a.body;
  EXPECT_EQ(testing::Text(&v, "error"), "getBridgeInfo_failed");

  // Without a bridge-chain client the path is not an API route.
  APIServer none(Plain());
  EXPECT_EQ(none.Get("/v1/bridge/info").body, "catch-all");
}

TEST(RPCErrToHTTP, OnlyAnRPCErrorAtTheTopKeepsItsStatus) {
  // The HTTP status 504 differs from the 502 used for other failures, so the checks below can tell
  // a status that was kept from one that was replaced.
  core::Error rpc = bchain::NewRPCError(bchain::RPCError{
      .Method = "bridge_getInfo", .Code = -32000, .HTTPStatus = 504, .Message = "m"});
  rpcErrAnswer a = rpcErrToHTTP("getBridgeInfo", rpc);
  EXPECT_EQ(a.Status, 504);
  EXPECT_EQ(a.Body, R"({"code":-32000,"detail":"m","error":"getBridgeInfo_failed"})");

  // Wrapped, it is just another failure.
  a = rpcErrToHTTP("getBridgeInfo", core::Wrap(rpc, "outer: "));
  // The 504 now survives only as text inside the detail, and the body has no code member.
  EXPECT_EQ(a.Status, 502);
  EXPECT_EQ(a.Body, R"({"detail":"outer: bchain: bridge_getInfo HTTP 504: m",)"
                    R"("error":"getBridgeInfo_failed"})");

  // An error that never was an RPCError takes the same path as the wrapped one. The operation name
  // op shows that the error member is the first argument followed by _failed.
  a = rpcErrToHTTP("op", core::DeadlineExceeded);
  EXPECT_EQ(a.Status, 502);
  EXPECT_EQ(a.Body,
            R"({"detail":")" + core::DeadlineExceeded.Message() + R"(","error":"op_failed"})");
}

}  // namespace
}  // namespace bridge
