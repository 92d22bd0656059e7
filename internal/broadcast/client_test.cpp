// The broadcast client against a fake EVM node: requests, answers, errors, deadlines.
#include "internal/broadcast/client.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "testing/fake_chain_server.h"
#include "testing/jsonrpc_expect.h"

namespace broadcast {
namespace {

// "0x" and 64 digits, the length of a real transaction hash. The client itself checks only that
// the text is not empty.
const std::string kHash = "0x" + std::string(64, 'a');

class BroadcastTest : public ::testing::Test {
 protected:
  // The override takes precedence over the built-in table, so requests for this network go to the
  // fake server and not to a public node. The default answer always has id 1, although the tests
  // send higher ids, so the tests that send several requests also rely on the answer's id not
  // being compared.
  BroadcastTest() {
    client_.RPCURLOverrides["ETHEREUM_SEPOLIA"] = server_.URL("/rpc");
    Reply(chaintest::JSONReply(R"({"jsonrpc":"2.0","id":1,"result":")" + kHash + "\"}"));
  }
  void Reply(chaintest::Reply r) { server_.SetReply(std::move(r)); }
  // The defaults form a valid call, so each test names only the argument it is about.
  core::Result<BroadcastResult> Send(std::string_view raw = "0xf86b01",
                                     std::string_view network = "ETHEREUM_SEPOLIA") {
    return client_.Broadcast(core::Context::Background(), network, raw);
  }
  // The RPCError at the top of a failed broadcast.
  RPCError ErrorOf(const core::Result<BroadcastResult>& r) {
    return jsonrpc_test::ErrorOf<RPCError>(r);
  }

  // Declared before client_, so it is destroyed after it.
  chaintest::FakeChainServer server_;
  Client client_;
};

TEST_F(BroadcastTest, SendsTheRawTransactionAndReturnsTheHash) {
  // Sent without a prefix; the first request below must show "0x" added.
  auto r = Send("f86b01");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->TxHash, kHash);
  // Covers the upper-case prefix: the body must keep "0XF86B02" exactly, with neither a second
  // prefix nor a change of case.
  ASSERT_TRUE(Send("0XF86B02").has_value());
  ASSERT_TRUE(Send("0xf86b03").has_value());

  auto reqs = server_.requests();
  // Three calls, three requests: nothing is sent twice, and the ids run 1, 2, 3 on one client.
  ASSERT_EQ(reqs.size(), 3u);
  jsonrpc_test::ExpectJSONPost(
      reqs[0], "/rpc",
      R"({"id":1,"jsonrpc":"2.0","method":"eth_sendRawTransaction","params":["0xf86b01"]})");
  EXPECT_EQ(reqs[1].body,
            R"({"id":2,"jsonrpc":"2.0","method":"eth_sendRawTransaction","params":["0XF86B02"]})");
  EXPECT_EQ(reqs[2].body,
            R"({"id":3,"jsonrpc":"2.0","method":"eth_sendRawTransaction","params":["0xf86b03"]})");
  EXPECT_EQ(json::Marshal(*r), R"({"tx_hash":")" + kHash + "\"}");
}

TEST_F(BroadcastTest, RefusalsBeforeAnyRequest) {
  // The network is valid here, so the refusal can only come from the empty transaction.
  EXPECT_EQ(Send("").error(), ErrEmptyRawTx);

  // With a URL present the lookup succeeds, so the case below reaches the address-family check.
  // BITCOIN_TESTNET gets no override and therefore stops one step earlier, as unsupported.
  client_.RPCURLOverrides["BITCOIN_MAINNET"] = server_.URL();
  client_.RPCURLOverrides["ETHEREUM_MAINNET"] = "";
  struct Case {
    const char* network;
    std::string want;
    core::Error sentinel;
  };
  // The lower-case name shows that networks are matched exactly, without folding case.
  const Case cases[] = {
      {"BITCOIN_MAINNET", "broadcast: family not implemented (only EVM today): BITCOIN_MAINNET",
       ErrFamilyNotImplemented},
      {"BITCOIN_TESTNET", "broadcast: unsupported network: BITCOIN_TESTNET", ErrUnsupportedNetwork},
      {"MOON_MAINNET", "broadcast: unsupported network: MOON_MAINNET", ErrUnsupportedNetwork},
      {"ethereum_sepolia", "broadcast: unsupported network: ethereum_sepolia",
       ErrUnsupportedNetwork},
  };
  for (const Case& c : cases) {
    auto r = Send("0x01", c.network);
    ASSERT_FALSE(r.has_value()) << c.network;
    EXPECT_EQ(r.error().Message(), c.want);
    // Drivers may compare either the text or the sentinel, so both are pinned.
    EXPECT_TRUE(r.error().Is(c.sentinel)) << c.network;
  }
  // A second family besides Bitcoin, again with an override so that the lookup cannot be what
  // refuses it.
  client_.RPCURLOverrides["SOLANA_MAINNET"] = server_.URL();
  EXPECT_TRUE(Send("0x01", "SOLANA_MAINNET").error().Is(ErrFamilyNotImplemented));
  // Covers every refusal above: none of them may have reached the server, although two overrides
  // point at it.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(BroadcastTest, NodeAndTransportAnswersBecomeRPCErrors) {
  // 313 bytes long, so the 200-byte excerpt really cuts it: what remains is "<html>" and 194
  // letters, followed by the UTF-8 ellipsis.
  const std::string html = "<html>" + std::string(300, 'g') + "</html>";
  const std::string cut = html.substr(0, 200) + "\xE2\x80\xA6";
  struct Case {
    const char* name;
    chaintest::Reply reply;
    RPCError want;
    // Expected result of Text(); left empty where comparing the fields is enough.
    std::string text;
  };
  // A null result and an empty string must give the same error, since both leave the caller
  // without a hash. In the gateway case "HTTP 502: " appears twice in the text: Text() writes the
  // status, and the message already begins with it. The wrong-type cases report status 200 and
  // code 0, because the answer arrived but did not decode; their bodies are shorter than 200 bytes
  // and so appear whole, without an ellipsis.
  const Case cases[] = {
      {"node error",
       chaintest::JSONReply(
           R"({"error":{"code":-32000,"message":"nonce too low","data":{"a": 1}}})"),
       {"eth_sendRawTransaction", -32000, 0, "nonce too low", {R"({"a":1})"}},
       "broadcast: eth_sendRawTransaction rpc -32000: nonce too low"},
      {"error without data",
       chaintest::JSONReply(
           R"({"error":{"code":-32003,"message":"insufficient funds"},"stack":"x"})"),
       {"eth_sendRawTransaction", -32003, 0, "insufficient funds", {}},
       "broadcast: eth_sendRawTransaction rpc -32003: insufficient funds"},
      {"empty result",
       chaintest::JSONReply(R"({"result":""})"),
       {"eth_sendRawTransaction", -32603, 0, "empty tx hash", {}},
       "broadcast: eth_sendRawTransaction rpc -32603: empty tx hash"},
      {"no result",
       chaintest::JSONReply(R"({"jsonrpc":"2.0","id":1,"result":null})"),
       {"eth_sendRawTransaction", -32603, 0, "empty tx hash", {}},
       "broadcast: eth_sendRawTransaction rpc -32603: empty tx hash"},
      {"gateway",
       chaintest::JSONReply(html, 502),
       {"eth_sendRawTransaction", 0, 502, "HTTP 502: " + cut, {}},
       "broadcast: eth_sendRawTransaction HTTP 502: HTTP 502: " + cut},
      {"not JSON",
       chaintest::JSONReply(html),
       {"eth_sendRawTransaction",
        0,
        200,
        "decode response: invalid character '<' looking for beginning of value (body=" + cut + ")",
        {}},
       ""},
      {"wrong result type",
       chaintest::JSONReply(R"({"result":5})"),
       {"eth_sendRawTransaction",
        0,
        200,
        "decode response: json: cannot unmarshal number into field rpcResponse.result of type "
        "string (body={\"result\":5})",
        {}},
       ""},
      {"wrong code type",
       chaintest::JSONReply(R"({"error":{"code":"x","message":"m"}})"),
       {"eth_sendRawTransaction",
        0,
        200,
        "decode response: json: cannot unmarshal string into field rpcError.error.code of type "
        "int64 (body={\"error\":{\"code\":\"x\",\"message\":\"m\"}})",
        {}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply(c.reply);
    RPCError got = ErrorOf(Send());
    jsonrpc_test::ExpectSameError(got, c.want);
    // The cases without a text are the decoding failures, whose message was already compared
    // above.
    if (!c.text.empty()) {
      EXPECT_EQ(got.Text(), c.text);
    }
  }
}

// The follow-up calls: their requests and how each answer reads.
TEST_F(BroadcastTest, ReceiptHeadAndPoolLookups) {
  // One client serves the whole test, so the ids expected below depend on how many calls came
  // before; adding or removing a call shifts every later id.
  const core::Context bg = core::Context::Background();
  struct ReceiptCase {
    const char* name;
    // Spliced into the answer as raw JSON, so it can be null or an object.
    std::string result;  // the JSON of "result"
    std::optional<Receipt> want;
    std::string err;  // the error's text when the answer does not read
  };
  // "logs" and "gasUsed" show that members which are not read do no harm. "0x1a" is 1 * 16 + 10 =
  // 26. A receipt whose block number is null counts as not mined even though its status says
  // success, while a missing status is an error once there is a block.
  const ReceiptCase receipts[] = {
      {"unknown", "null", std::nullopt, ""},
      {"mined", R"({"status":"0x1","blockNumber":"0x1a","logs":[],"gasUsed":"0x5208"})",
       Receipt{.Success = true, .BlockNumber = 26}, ""},
      {"reverted", R"({"status":"0x0","blockNumber":"0x7"})",
       Receipt{.Success = false, .BlockNumber = 7}, ""},
      {"pending receipt", R"({"status":"0x1","blockNumber":null})", std::nullopt, ""},
      {"no status", R"({"blockNumber":"0x7"})", std::nullopt,
       "broadcast: unreadable answer: eth_getTransactionReceipt status: missing"},
      {"odd status", R"({"status":"0x2","blockNumber":"0x7"})", std::nullopt,
       "broadcast: unreadable answer: eth_getTransactionReceipt status: \"0x2\""},
      {"bad block", R"({"status":"0x1","blockNumber":"0xzz"})", std::nullopt,
       "broadcast: unreadable answer: eth_getTransactionReceipt blockNumber: invalid hex char "
       "'z'"},
  };
  for (const ReceiptCase& c : receipts) {
    SCOPED_TRACE(c.name);
    Reply(chaintest::JSONReply(R"({"jsonrpc":"2.0","id":1,"result":)" + c.result + "}"));
    auto r = client_.TransactionReceipt(bg, "ETHEREUM_SEPOLIA", kHash);
    // When an error text is given, `want` is not looked at; its nullopt is only a filler.
    if (!c.err.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.err);
      EXPECT_TRUE(r.error().Is(ErrBadAnswer));
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, c.want);
  }
  // Seven cases, one request each, so the last one has id 7. A new case in the table changes this
  // number.
  EXPECT_EQ(server_.requests().back().body,
            R"({"id":7,"jsonrpc":"2.0","method":"eth_getTransactionReceipt","params":[")" + kHash +
                R"("]})");

  Reply(chaintest::JSONReply(R"({"result":"0x10"})"));
  // "0x10" is hexadecimal, hence 16 and not 10.
  EXPECT_EQ(client_.BlockNumber(bg, "ETHEREUM_SEPOLIA"), uint64_t{16});
  EXPECT_EQ(server_.requests().back().body,
            R"({"id":8,"jsonrpc":"2.0","method":"eth_blockNumber","params":[]})");
  Reply(chaintest::JSONReply(R"({"result":null})"));
  // The null result still used up id 9, which is why the next lookup is expected with id 10.
  EXPECT_EQ(client_.BlockNumber(bg, "ETHEREUM_SEPOLIA").error().Message(),
            "broadcast: unreadable answer: eth_blockNumber result: empty");

  Reply(chaintest::JSONReply(R"({"result":{"hash":")" + kHash + R"(","blockNumber":null}})"));
  // The transaction has a hash but no block: still waiting in the pool, and known all the same.
  EXPECT_EQ(client_.KnowsTransaction(bg, "ETHEREUM_SEPOLIA", kHash), true);
  EXPECT_EQ(server_.requests().back().body,
            R"({"id":10,"jsonrpc":"2.0","method":"eth_getTransactionByHash","params":[")" + kHash +
                R"("]})");
  Reply(chaintest::JSONReply(R"({"result":null})"));
  // Null is an ordinary "no" here, whereas the same answer to eth_blockNumber was an error.
  EXPECT_EQ(client_.KnowsTransaction(bg, "ETHEREUM_SEPOLIA", kHash), false);

  // The node's refusals and the endpoint rules are those of Broadcast.
  Reply(chaintest::JSONReply(R"({"error":{"code":-32601,"message":"method not found"}})"));
  RPCError e =
      jsonrpc_test::ErrorOf<RPCError>(client_.TransactionReceipt(bg, "ETHEREUM_SEPOLIA", kHash));
  // The text names the receipt method, so each follow-up call reports its own method and not
  // eth_sendRawTransaction.
  EXPECT_EQ(e.Text(), "broadcast: eth_getTransactionReceipt rpc -32601: method not found");
  // Neither refusal below needs an answer from the node, so the error reply still set on the
  // server plays no part.
  EXPECT_TRUE(client_.BlockNumber(bg, "MOON_MAINNET").error().Is(ErrUnsupportedNetwork));
  client_.RPCURLOverrides["BITCOIN_MAINNET"] = server_.URL();
  EXPECT_TRUE(
      client_.KnowsTransaction(bg, "BITCOIN_MAINNET", kHash).error().Is(ErrFamilyNotImplemented));
}

TEST_F(BroadcastTest, TransportFailuresAreCode32000) {
  const std::string url = "http://127.0.0.1:" + std::to_string(chaintest::ClosedPort());
  // An override replaces the URL as a whole. No path is appended, so the message below quotes
  // exactly this URL.
  client_.RPCURLOverrides["BASE_SEPOLIA"] = url;
  RPCError refused = ErrorOf(Send("0x01", "BASE_SEPOLIA"));
  EXPECT_EQ(refused.Code, -32000);
  // No HTTP answer was received, so there is no status to report.
  EXPECT_EQ(refused.HTTPStatus, 0);
  EXPECT_TRUE(refused.Message.starts_with("Post \"" + url + "\": ")) << refused.Message;

  // An answer cut after its headers is a transport failure, not a decoded answer.
  Reply(chaintest::Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 90\r\n\r\n{\"result\":\"" +
                                kHash + "\"}"});
  // The body is a complete JSON object of 79 bytes, but the header promises 90. The hash it holds
  // must not be returned, because the answer was not received in full. Unlike in the bridge-chain
  // client, the 200 that did arrive is not kept: the error has code -32000 and status 0.
  RPCError cut = ErrorOf(Send());
  EXPECT_EQ(cut.Code, -32000);
  EXPECT_EQ(cut.HTTPStatus, 0);
}

TEST_F(BroadcastTest, DeadlinesAndCancellationAreReturnedUnwrapped) {
  Reply(chaintest::HangReply());
  // The server holds the request open, so this limit is what ends the call. Comparing with the
  // sentinel itself shows that it is not wrapped in an RPCError.
  client_.Timeout = std::chrono::milliseconds(50);
  EXPECT_EQ(Send().error(), core::DeadlineExceeded);

  // Raised so that the timeout cannot end the second call before the cancellation does.
  client_.Timeout = std::chrono::seconds(30);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // The timed-out call was request 1, so waiting for 2 makes sure the call below has reached the
  // server before it is cancelled. The jthread is joined at the end of the test, while the server
  // still exists.
  std::jthread canceller([&, cancel = cancel] {
    if (server_.WaitForRequests(2)) cancel();
  });
  EXPECT_EQ(client_.Broadcast(ctx, "ETHEREUM_SEPOLIA", "0x01").error(), core::Canceled);
}

TEST_F(BroadcastTest, ConcurrentCallsTakeDistinctIds) {
  constexpr int kThreads = 4, kCalls = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The threads share client_ without a lock and only read its fields, as the class requires;
    // the counter is the one member they change.
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) EXPECT_TRUE(Send().has_value());
    });
  }
  // Joined before the server's list is read, so all 80 requests are in it.
  for (auto& th : threads) th.join();
  std::set<std::string> ids;
  for (const auto& req : server_.requests()) {
    auto v = json::Parse(req.body);
    ASSERT_TRUE(v.has_value());
    // The ids are JSON numbers here, not strings as in the bridge-chain client, so their number
    // text is collected.
    ids.insert(v->Find("id")->AsNumberText());
  }
  // A set drops duplicates, so a size of 4 * 20 = 80 means that no id was used twice.
  EXPECT_EQ(ids.size(), size_t{kThreads * kCalls});
  EXPECT_TRUE(ids.contains("1"));
  // With 1 and 80 both present among 80 distinct ids, the counter started at 1 and was raised once
  // per call.
  EXPECT_TRUE(ids.contains(std::to_string(kThreads * kCalls)));
}

}  // namespace
}  // namespace broadcast
