// The bridge-chain client against a fake node: ids, the request, the answer shapes, errors.
#include "internal/bchain/client.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "testing/fake_chain_server.h"
#include "testing/jsonrpc_expect.h"

namespace bchain {
namespace {

// The "extra" member has no counterpart in BridgeInfo. It is there to show that an unknown key
// neither fails the decoding nor turns up again when the value is marshalled.
constexpr const char* kInfoResult =
    R"({"version":"1.4.2","nodeId":"NodeID-abc","chainId":"B","mpcReady":true,)"
    R"("mpcPublicKey":"02ab","threshold":2,"totalParties":3,)"
    R"("supportedChains":["ETHEREUM_SEPOLIA","BASE_SEPOLIA"],"totalBridged":"12.5",)"
    R"("totalFees":"0.01","extra":{"ignored":true}})";

class BchainTest : public ::testing::Test {
 protected:
  // The canned answer carries the id "x", which no request id of this client can equal, so each
  // test that succeeds with it also shows that the answer's id is not compared. Tests that need
  // another answer replace this one through Reply before they call.
  BchainTest() : client_(NewClient(server_.URL())) {
    Reply(chaintest::JSONReply(std::string(R"({"jsonrpc":"2.0","id":"x","result":)") + kInfoResult +
                               "}"));
  }
  void Reply(chaintest::Reply r) { server_.SetReply(std::move(r)); }
  core::Result<BridgeInfo> Info() { return client_->GetBridgeInfo(core::Context::Background()); }
  RPCError ErrorOf(const core::Result<BridgeInfo>& r) { return jsonrpc_test::ErrorOf<RPCError>(r); }
  // The id of request `i`.
  std::string IDOf(size_t i) {
    // The server records requests of every client in one list, so `i` counts from the start of the
    // test, not per client. at() throws when fewer requests have arrived.
    auto v = json::Parse(server_.requests().at(i).body);
    EXPECT_TRUE(v.has_value());
    return v->Find("id")->AsString();
  }

  // Must stay declared before client_: members are initialised in declaration order, and the
  // constructor builds client_ from server_.URL().
  chaintest::FakeChainServer server_;
  std::unique_ptr<Client> client_;
};

TEST_F(BchainTest, GetBridgeInfo) {
  auto r = Info();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // The expected value is a positional aggregate, so reordering the fields of BridgeInfo would
  // silently shift these values or stop the test from compiling.
  EXPECT_EQ(*r, (BridgeInfo{"1.4.2",
                            "NodeID-abc",
                            "B",
                            true,
                            "02ab",
                            2,
                            3,
                            {"ETHEREUM_SEPOLIA", "BASE_SEPOLIA"},
                            "12.5",
                            "0.01"}));
  // The same text as kInfoResult without "extra", which also pins the key order of the output.
  EXPECT_EQ(json::Marshal(*r),
            R"({"version":"1.4.2","nodeId":"NodeID-abc","chainId":"B","mpcReady":true,)"
            R"("mpcPublicKey":"02ab","threshold":2,"totalParties":3,)"
            R"("supportedChains":["ETHEREUM_SEPOLIA","BASE_SEPOLIA"],"totalBridged":"12.5",)"
            R"("totalFees":"0.01"})");

  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The id holds a random prefix, so it is read back from the request and spliced into the
  // expected body. That body has no "params" key, because GetBridgeInfo passes none.
  jsonrpc_test::ExpectJSONPost(
      reqs[0], "/ext/bc/B/rpc",
      R"({"jsonrpc":"2.0","id":")" + IDOf(0) + R"(","method":"bridge_getInfo"})");
}

TEST_F(BchainTest, IdsShareOnePrefixAndCount) {
  ASSERT_TRUE(Info().has_value());
  ASSERT_TRUE(Info().has_value());
  const std::string first = IDOf(0), second = IDOf(1);
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{6}-1"))) << first;
  // substr(0, 7) keeps the six prefix digits and the dash: after "3fa91c-1" the second id must be
  // "3fa91c-2".
  EXPECT_EQ(second, first.substr(0, 7) + "2");

  // A fresh client raced by several threads installs one prefix; the numbers are 1..N.
  auto fresh = NewClient(server_.URL());
  // Stays below ten so that each counter value is a single digit and the expected set below can be
  // written out.
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] { EXPECT_TRUE(fresh->GetBridgeInfo(core::Context::Background())); });
  }
  // All threads are joined before the requests are read, so the list is complete by then.
  for (auto& th : threads) th.join();
  std::set<std::string> prefixes, numbers;
  // Requests 0 and 1 came from client_ above, so those of the fresh client are at 2 to 9, in
  // whatever order the threads got through.
  for (size_t i = 2; i < 2 + kThreads; ++i) {
    const std::string id = IDOf(i);
    // For an id such as "3fa91c-5", positions 0 to 5 are the prefix and position 7 onwards is the
    // number; the dash at 6 is skipped.
    prefixes.insert(id.substr(0, 6));
    numbers.insert(id.substr(7));
  }
  // A thread that went on with its own prefix after losing the race would add a second entry here.
  EXPECT_EQ(prefixes.size(), 1u);
  EXPECT_EQ(numbers, (std::set<std::string>{"1", "2", "3", "4", "5", "6", "7", "8"}));
}

TEST(BchainNewClient, ConcatenatesThePaths) {
  auto c = NewClient("http://node:9650/", std::chrono::seconds(3));
  EXPECT_EQ(c->BridgeRPCURL, "http://node:9650//ext/bc/B/rpc");
  EXPECT_EQ(c->ThresholdRPCURL, "http://node:9650//ext/bc/T/rpc");
  EXPECT_EQ(c->Timeout, std::chrono::seconds(3));
}

TEST_F(BchainTest, AnswersThatAreNotABridgeInfo) {
  // 413 bytes long, so it exceeds both excerpt limits checked below: 200 bytes for an undecodable
  // 2xx body and 256 bytes for an error status.
  const std::string html = "<html>" + std::string(400, 'h') + "</html>";
  struct Case {
    const char* name;
    chaintest::Reply reply;
    // Filled by position in the table: Method, Code, HTTPStatus, Message, Data.
    RPCError want;
  };
  // HTTPStatus tells the groups apart: it is 0 when a 2xx body was read as JSON-RPC, and the real
  // status when the body could not be decoded or the status was an error. The "data" of the error
  // case is sent as "[1, 2]" and expected as "[1,2]", so it is compacted on the way. The bytes E2
  // 80 A6 are the UTF-8 ellipsis that marks a shortened excerpt; the short 502 body has none.
  const Case cases[] = {
      {"null result",
       chaintest::JSONReply(R"({"jsonrpc":"2.0","id":"x","result":null})"),
       {"bridge_getInfo", -32603, 0, "empty result", {}}},
      {"missing result",
       chaintest::JSONReply(R"({"jsonrpc":"2.0","id":"x"})"),
       {"bridge_getInfo", -32603, 0, "empty result", {}}},
      {"rpc error",
       chaintest::JSONReply(
           R"({"error":{"code":-32601,"message":"no such method","data":[1, 2]}})"),
       {"bridge_getInfo", -32601, 0, "no such method", {"[1,2]"}}},
      {"result of wrong kind",
       chaintest::JSONReply(R"({"result":"ready"})"),
       {"bridge_getInfo",
        -32603,
        0,
        "decode result: json: cannot unmarshal string into value of type BridgeInfo",
        {}}},
      {"field of wrong kind",
       chaintest::JSONReply(R"({"result":{"threshold":"2"}})"),
       {"bridge_getInfo",
        -32603,
        0,
        "decode result: json: cannot unmarshal string into field BridgeInfo.threshold of type "
        "int64",
        {}}},
      {"not JSON",
       chaintest::JSONReply(html),
       {"bridge_getInfo",
        0,
        200,
        "decode response: invalid character '<' looking for beginning of value (body=" +
            html.substr(0, 200) + "\xE2\x80\xA6)",
        {}}},
      {"id of another type is not judged",
       chaintest::JSONReply(R"({"id":7,"jsonrpc":2,"result":null})"),
       {"bridge_getInfo", -32603, 0, "empty result", {}}},
      {"error object in a 500",
       chaintest::JSONReply(
           R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"not bootstrapped"}})", 500),
       {"bridge_getInfo", -32000, 500, "not bootstrapped", {}}},
      {"html 500",
       chaintest::JSONReply(html, 500),
       {"bridge_getInfo", 0, 500, "HTTP 500: " + html.substr(0, 256) + "\xE2\x80\xA6", {}}},
      {"503 without body",
       chaintest::JSONReply("", 503),
       {"bridge_getInfo", 0, 503, "HTTP 503: ", {}}},
      {"JSON 502 without error",
       chaintest::JSONReply(R"({"result":{}})", 502),
       {"bridge_getInfo", 0, 502, R"(HTTP 502: {"result":{}})", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply(c.reply);
    jsonrpc_test::ExpectSameError(ErrorOf(Info()), c.want);
  }
}

TEST_F(BchainTest, UnconfiguredURLFailsWithoutTraffic) {
  // A default-constructed Client has empty URLs, which is the state NewClient avoids by filling in
  // both.
  Client empty;
  RPCError e = ErrorOf(empty.GetBridgeInfo(core::Context::Background()));
  EXPECT_EQ(e.Code, -32601);
  EXPECT_EQ(e.HTTPStatus, 0);
  EXPECT_EQ(e.Message, "rpc url not configured (set BridgeRPCURL / ThresholdRPCURL)");
  EXPECT_EQ(e.Text(),
            "bchain: bridge_getInfo rpc -32601: rpc url not configured (set BridgeRPCURL / "
            "ThresholdRPCURL)");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(BchainTest, TransportFailures) {
  auto refused = NewClient("http://127.0.0.1:" + std::to_string(chaintest::ClosedPort()));
  RPCError e = ErrorOf(refused->GetBridgeInfo(core::Context::Background()));
  EXPECT_EQ(e.Code, -32000);
  EXPECT_EQ(e.HTTPStatus, 0);
  EXPECT_TRUE(e.Message.starts_with("Post \"" + refused->BridgeRPCURL + "\": ")) << e.Message;

  // Cut while the body was read: the answer's status with "read response: …".
  Reply(chaintest::Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"result\":{}}"});
  // The header promises 1000 bytes but only 13 follow. They form a complete JSON object, so a
  // client that ignored the length would wrongly report success.
  RPCError cut = ErrorOf(Info());
  EXPECT_EQ(cut.HTTPStatus, 200);
  EXPECT_TRUE(cut.Message.starts_with("read response: Post ")) << cut.Message;
}

TEST_F(BchainTest, DeadlinesAndCancellation) {
  Reply(chaintest::HangReply());
  // The server never answers, so only this short limit can end the call.
  client_->Timeout = std::chrono::milliseconds(50);
  EXPECT_EQ(Info().error(), core::DeadlineExceeded);

  // Long enough that the timeout does not end the call before the cancellation does, so the two
  // outcomes cannot be mixed up.
  client_->Timeout = std::chrono::seconds(30);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Waits for two requests because the timed-out call above was the first; cancelling then hits a
  // call that is already under way. The jthread joins when it goes out of scope, before `ctx` and
  // the server are destroyed.
  std::jthread canceller([&, cancel = cancel] {
    if (server_.WaitForRequests(2)) cancel();
  });
  EXPECT_EQ(client_->GetBridgeInfo(ctx).error(), core::Canceled);
}

}  // namespace
}  // namespace bchain
