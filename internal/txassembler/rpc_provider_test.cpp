// RPCProvider against a scripted local JSON-RPC server: request shape and ids, endpoint choice,
// the retry rules (with the back-off injected, so nothing waits), deadlines and cancellation,
// and every kind of bad answer a chain endpoint can give.
#include "internal/txassembler/rpc_provider.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/txassembler/errors.h"
#include "testing/fake_rpc_server.h"
#include "testing/loopback_server.h"

namespace txassembler {
namespace {

using testkit::FakeRPCServer;
using testkit::ResultAnswer;
using namespace std::chrono_literals;

// A provider aimed at one scripted server. Answer i goes to request i (the last one repeats).
class ProviderTest : public ::testing::Test {
 protected:
  // Takes at least one answer: with an empty list the index below would wrap and read outside the
  // vector. May be called again within a test. The new server, with an empty request log, then
  // replaces the old one, while arrived_, waits_ and the provider's id counter carry on.
  void Serve(std::vector<std::string> answers) {
    server_ = std::make_unique<FakeRPCServer>(
        [this, answers = std::move(answers)](const std::string&, int i) {
          {
            // The lock ends with this inner block, before notify_all, so a woken WaitArrivals does
            // not have to wait for it again.
            std::lock_guard lock(mu_);
            ++arrived_;
          }
          cv_.notify_all();
          // With two answers, requests 0, 1 and 2 get answers 0, 1 and 1.
          return answers[std::min<size_t>(static_cast<size_t>(i), answers.size() - 1)];
        });
    // Replaces the whole map, the client and the Sleep hook, so a test that wants its own must set
    // them after Serve.
    provider_.Endpoints = {{"ETHEREUM_SEPOLIA", server_->URL()}};
    provider_.HTTPClient = &client_;
    // Records the wanted delay and returns at once. A live context yields no error here, which
    // lets the retry go ahead. waits_ has no lock, so a test calling from several threads must not
    // reach the back-off.
    provider_.Sleep = [this](const core::Context& ctx, std::chrono::nanoseconds d) {
      waits_.push_back(d);
      return ctx.Err();
    };
  }

  // "0xabc" is no full address, but it goes into the request as it stands, which keeps the
  // expected bodies short.
  core::Result<uint64_t> Nonce() {
    return provider_.PendingNonce(ctx_, "ETHEREUM_SEPOLIA", "0xabc");
  }
  core::Result<BigInt> GasPrice() { return provider_.SuggestGasPrice(ctx_, "ETHEREUM_SEPOLIA"); }

  // Returns at once if n requests have already come in. It has no time limit, and it counts
  // arrivals over the whole test, not since the last Serve.
  void WaitArrivals(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return arrived_ >= n; });
  }

  core::Context ctx_;
  httpc::Client client_;
  RPCProvider provider_;
  std::vector<std::chrono::nanoseconds> waits_;
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;  // guarded by mu_
  // Last, so that it stops (and joins its threads) before what its handler touches goes away.
  std::unique_ptr<FakeRPCServer> server_;
};

// One counter serves both methods, so the ids run 1, 2, 3 across a nonce, a gas price and another
// nonce. The bodies are compared as exact text, which also fixes the key order.
TEST_F(ProviderTest, RequestShapeAndIdsPerProvider) {
  Serve({ResultAnswer(R"("0x1a")"), ResultAnswer(R"("0x77359400")"), ResultAnswer(R"("0x0")")});
  ASSERT_EQ(Nonce().value(), 26u);
  ASSERT_EQ(GasPrice().value(), 2000000000);
  ASSERT_EQ(Nonce().value(), 0u);
  EXPECT_EQ(
      server_->Bodies(),
      (std::vector<std::string>{
          R"({"id":1,"jsonrpc":"2.0","method":"eth_getTransactionCount","params":["0xabc","pending"]})",
          R"({"id":2,"jsonrpc":"2.0","method":"eth_gasPrice","params":[]})",
          R"({"id":3,"jsonrpc":"2.0","method":"eth_getTransactionCount","params":["0xabc","pending"]})"}));
  // The expected text is in lower case because Heads() gives the request head that way; the search
  // would otherwise depend on the spelling of the header names.
  const std::string head = server_->Heads().at(0);
  EXPECT_TRUE(head.starts_with("post / http/1.1")) << head;
  EXPECT_NE(head.find("content-type: application/json"), std::string::npos) << head;
  EXPECT_NE(head.find("accept: application/json"), std::string::npos) << head;
  EXPECT_TRUE(waits_.empty());
}

// The single answer repeats for all 40 calls, so only the ids can tell the requests apart.
TEST_F(ProviderTest, ConcurrentCallsGetDistinctIds) {
  Serve({ResultAnswer(R"("0x1")")});
  constexpr int kThreads = 4, kCalls = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < kCalls; ++i) EXPECT_TRUE(Nonce());
    });
  }
  // Joining first makes sure that every request has been recorded before Bodies() is read.
  for (auto& t : threads) t.join();
  std::set<std::string> ids;
  for (const std::string& body : server_->Bodies()) {
    // Cutting at the comma keeps the whole number, so id 1 and id 10 stay different entries in the
    // set.
    ids.insert(body.substr(0, body.find(',')));  // {"id":N
  }
  EXPECT_EQ(ids.size(), size_t{kThreads * kCalls});
  EXPECT_TRUE(ids.count(R"({"id":1)"));
  EXPECT_TRUE(ids.count(R"({"id":40)"));
}

// A retry resends the body unchanged, id included: three attempts share id 1 and do not use up 2
// and 3. The delay doubles from one wait to the next.
TEST_F(ProviderTest, GatewayFailuresAreRetriedWithTheSameRequest) {
  Serve({FakeRPCServer::Answer(503, "busy"), FakeRPCServer::Answer(503, "busy"),
         ResultAnswer(R"("0x5")")});
  core::Result<uint64_t> n = Nonce();
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 5u);
  const std::vector<std::string> bodies = server_->Bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0], bodies[1]);
  EXPECT_EQ(bodies[1], bodies[2]);
  EXPECT_NE(bodies[0].find(R"("id":1,)"), std::string::npos);
  EXPECT_EQ(waits_, (std::vector<std::chrono::nanoseconds>{200ms, 400ms}));  // 600 ms in all
}

// The HTTP status decides: 502 and 504, like 503 above, get three attempts, while 500 and 429 get
// one. The last case puts "HTTP 503" inside a node's error message to show that the message text
// plays no part in the decision.
TEST_F(ProviderTest, WhichFailuresAreRetried) {
  struct Case {
    std::string answer;
    // Requests the server must see. The back-off runs only between attempts, so there is one wait
    // fewer: 3 attempts give 2 waits and 1 gives none.
    size_t attempts;
    std::string want;
  } cases[] = {
      {FakeRPCServer::Answer(502, "bad gateway"), 3,
       "txassembler: eth_gasPrice HTTP 502: bad gateway"},
      {FakeRPCServer::Answer(504, ""), 3, "txassembler: eth_gasPrice HTTP 504: "},
      {FakeRPCServer::Answer(500, "<html>oops</html>"), 1,
       "txassembler: eth_gasPrice HTTP 500: <html>oops</html>"},
      {FakeRPCServer::Answer(429, "slow down"), 1, "txassembler: eth_gasPrice HTTP 429: slow down"},
      // A JSON-RPC error is the node's answer: reported, never retried.
      {FakeRPCServer::Answer(
           200, R"({"id":1,"jsonrpc":"2.0","error":{"code":-32000,"message":"HTTP 503 inside"}})"),
       1, "txassembler: eth_gasPrice: rpc -32000: HTTP 503 inside"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The fixture lives through all the cases, so old waits would be counted again; the request
    // log starts empty with each new server.
    waits_.clear();
    Serve({c.answer});
    core::Result<BigInt> p = GasPrice();
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), c.want);
    EXPECT_EQ(server_->Bodies().size(), c.attempts);
    EXPECT_EQ(waits_.size(), c.attempts - 1);
  }
}

// One error type covers two sources. A node's error fills Code and leaves HTTPStatus at 0; a
// failed HTTP status fills HTTPStatus and puts the response body in Message. Callers can tell them
// apart by HTTPStatus. The extra "stack" member is ignored.
TEST_F(ProviderTest, RPCErrorsAreTyped) {
  Serve({FakeRPCServer::Answer(
      200,
      R"({"id":1,"jsonrpc":"2.0","error":{"message":"header not found","stack":"Error: …","code":-32000}})")});
  core::Result<uint64_t> n = Nonce();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(),
            "txassembler: eth_getTransactionCount: rpc -32000: header not found");
  const RPCError* e = n.error().As<RPCError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Method, "eth_getTransactionCount");
  EXPECT_EQ(e->Code, -32000);
  EXPECT_EQ(e->HTTPStatus, 0);

  Serve({FakeRPCServer::Answer(503, "down")});
  core::Result<BigInt> p = GasPrice();
  ASSERT_FALSE(p);
  e = p.error().As<RPCError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->HTTPStatus, 503);
  EXPECT_EQ(e->Message, "down");
}

// No server is wanted here, so Serve is not used and its wiring of client and Sleep is repeated.
// The port was free a moment ago, so connecting should fail; two waits mean that three attempts
// were made.
TEST_F(ProviderTest, TransportFailuresAreRetriedThenReported) {
  provider_.Endpoints = {{"ETHEREUM_SEPOLIA",
                          "http://127.0.0.1:" + std::to_string(testkit::FreeLoopbackPort()) + "/"}};
  provider_.HTTPClient = &client_;
  provider_.Sleep = [this](const core::Context& ctx, std::chrono::nanoseconds d) {
    waits_.push_back(d);
    return ctx.Err();
  };
  core::Result<BigInt> p = GasPrice();
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Message().starts_with("txassembler: eth_gasPrice transport: Post \""))
      << p.error().Message();
  EXPECT_EQ(waits_.size(), 2u);
}

// The number itself is fine, since leading zeros do not count and it equals 1. Only the body size,
// over 8192 bytes against a limit of 1024, makes the call fail.
TEST_F(ProviderTest, AnswerBeyondTheClientsBodyLimitIsATransportFailure) {
  Serve({ResultAnswer("\"0x" + std::string(8192, '0') + "1\"")});
  httpc::Client small({.max_body_bytes = 1024});
  // Must follow Serve, which points HTTPClient back at client_.
  provider_.HTTPClient = &small;
  core::Result<uint64_t> n = Nonce();
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Message().starts_with("txassembler: eth_getTransactionCount transport: "))
      << n.error().Message();
  // The cause stays reachable through the "transport:" wrapping, so callers can test for it
  // without reading the text.
  EXPECT_TRUE(n.error().Is(httpc::ErrBodyTooLarge));
}

// The server takes the request and never answers. Running out of time differs from other transport
// failures: the bare context error comes back after one request, with no back-off.
TEST_F(ProviderTest, PerAttemptTimeoutEndsTheCallAtOnce) {
  Serve({std::string(FakeRPCServer::kHang)});
  provider_.Timeout = 50ms;
  core::Result<uint64_t> n = Nonce();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), core::DeadlineExceeded);  // unwrapped, not retried
  EXPECT_EQ(server_->Bodies().size(), 1u);
  EXPECT_TRUE(waits_.empty());
}

TEST_F(ProviderTest, CancellationAbandonsAHungServer) {
  Serve({std::string(FakeRPCServer::kHang)});
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // The call below blocks this thread, so the cancel has to come from another one. Waiting for the
  // first arrival makes sure the request is in flight; cancelling earlier could end the call
  // before anything was sent.
  std::thread canceller([&, cancel = cancel] {
    WaitArrivals(1);
    cancel();
  });
  core::Result<BigInt> p = provider_.SuggestGasPrice(ctx, "ETHEREUM_SEPOLIA");
  // Joined before the assertions, because a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), core::Canceled);
  EXPECT_TRUE(waits_.empty());
}

TEST_F(ProviderTest, ContextEndingDuringTheBackOffEndsTheCall) {
  Serve({FakeRPCServer::Answer(503, "busy")});
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Set after Serve so that it is not overwritten. Cancelling from inside the hook places the end
  // of the context exactly between the first attempt and the second.
  provider_.Sleep = [&, cancel = cancel](const core::Context& c, std::chrono::nanoseconds d) {
    waits_.push_back(d);
    cancel();
    return c.WaitFor(d);  // wakes at once: the context has ended
  };
  core::Result<uint64_t> n = provider_.PendingNonce(ctx, "ETHEREUM_SEPOLIA", "0xabc");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), core::Canceled);
  // The error from Sleep stops the loop: the second attempt is never sent, and the caller gets the
  // cancellation instead of the 503.
  EXPECT_EQ(server_->Bodies().size(), 1u);
}

// An override wins over the built-in endpoint for the same network. The built-in one points where
// no answer is expected, so the two successful calls can only have reached the override.
TEST_F(ProviderTest, EndpointChoice) {
  Serve({ResultAnswer(R"("0x2")")});
  provider_.Endpoints = {{"ETHEREUM_SEPOLIA", "http://127.0.0.1:1/never"}};
  provider_.Overrides = {{"ETHEREUM_SEPOLIA", server_->URL()}, {"BASE_SEPOLIA", ""}};
  EXPECT_EQ(Nonce().value(), 2u);
  EXPECT_EQ(GasPrice().value(), 2);
  EXPECT_EQ(server_->Bodies().size(), 2u);

  // An empty override does not hide the built-in endpoint.
  provider_.Endpoints["BASE_SEPOLIA"] = server_->URL();
  EXPECT_EQ(provider_.Endpoint("BASE_SEPOLIA").value(), server_->URL());

  // A network found in neither map fails before anything is sent, hence the request count below
  // stays at 2.
  core::Result<uint64_t> none = provider_.PendingNonce(ctx_, "MOON_MAINNET", "0xabc");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "txassembler: no RPC endpoint configured for MOON_MAINNET");
  EXPECT_TRUE(none.error().Is(ErrUnsupportedNetwork));
  EXPECT_EQ(server_->Bodies().size(), 2u);
}

// The argument is JSON text, so a string result brings its own quotes: "5" is the number five and
// "\"0x5\"" is a string.
std::string Ok(std::string_view result_json) { return ResultAnswer(result_json); }
// Sends the body as given, for answers that are not a well-formed JSON-RPC result.
std::string Raw200(std::string body) { return FakeRPCServer::Answer(200, body); }

// A nonce must fit in 64 bits by value, not by digit count: 24 digits ending in ff give 255, while
// 1 followed by 16 zeros is 2^64 and overflows. No digits at all count as 0. Signs and blanks are
// refused, and a null or absent result is reported as missing.
TEST_F(ProviderTest, NonceAnswers) {
  // Error texts quote at most 200 characters of an answer and then an ellipsis, here "0x" and 198
  // ones, so a huge answer cannot flood a log.
  const std::string huge_digits = "0x" + std::string(100000, '1');
  struct Case {
    std::string answer;
    // Empty when the call must fail; error is then compared instead.
    std::optional<uint64_t> want;
    std::string error;  // the whole text, or its start when it ends in "*"
  } cases[] = {
      {Ok(R"("0x0")"), 0, ""},
      {Ok(R"("0x")"), 0, ""},
      {Ok(R"("")"), 0, ""},
      {Ok(R"("0X1F")"), 31, ""},
      {Ok(R"("0x0000000000000000000000ff")"), 255, ""},
      {Ok(R"("0xffffffffffffffff")"), ~uint64_t{0}, ""},
      {Ok(R"("0x10000000000000000")"),
       {},
       R"(txassembler: parse nonce hex "0x10000000000000000": nonce overflow)"},
      {Ok(R"("0x1g")"), {}, R"(txassembler: parse nonce hex "0x1g": invalid hex char 'g')"},
      {Ok(R"("-0x1")"), {}, R"(txassembler: parse nonce hex "-0x1": invalid hex char '-')"},
      {Ok(R"("0x1 ")"), {}, R"(txassembler: parse nonce hex "0x1 ": invalid hex char ' ')"},
      {Ok("\"" + huge_digits + "\""),
       {},
       "txassembler: parse nonce hex \"" + huge_digits.substr(0, 200) +
           "\xE2\x80\xA6\": nonce overflow"},
      {Ok("5"),
       {},
       "txassembler: eth_getTransactionCount decode: json: cannot unmarshal number into field "
       "rpcResponse.result of type string (body=*"},
      {Ok("{}"), {}, "txassembler: eth_getTransactionCount decode: json: cannot unmarshal object*"},
      {Ok("[]"), {}, "txassembler: eth_getTransactionCount decode: json: cannot unmarshal array*"},
      {Ok("null"), {}, "txassembler: eth_getTransactionCount: missing result"},
      {Raw200(R"({"jsonrpc":"2.0","id":1})"),
       {},
       "txassembler: eth_getTransactionCount: missing result"},
      {Raw200(R"({"jsonrpc":"2.0","id":1,"error":{"code":"x","message":"m"}})"),
       {},
       "txassembler: eth_getTransactionCount decode: json: cannot unmarshal string into field *"},
      {Raw200(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":")" +
              std::string(300, 'm') + R"("}})"),
       {},
       "txassembler: eth_getTransactionCount: rpc -32601: " + std::string(200, 'm') +
           "\xE2\x80\xA6"},
      {Raw200("hello"),
       {},
       "txassembler: eth_getTransactionCount decode: invalid character 'h' looking for beginning "
       "of value (body=hello)"},
      {Raw200(""),
       {},
       "txassembler: eth_getTransactionCount decode: unexpected end of JSON input (body=)"},
      {Raw200(R"({"id":1,"result":"0x1")"),
       {},
       "txassembler: eth_getTransactionCount decode: unexpected end of JSON input (body=*"},
      {Raw200(std::string(300, 'x')),
       {},
       "txassembler: eth_getTransactionCount decode: invalid character 'x' looking for beginning "
       "of value (body=" +
           std::string(200, 'x') + "\xE2\x80\xA6)"},
      {Raw200("[" + std::string(5000, '[')),
       {},
       "txassembler: eth_getTransactionCount decode: exceeded max depth*"},
      // Cut after the headers: the connection closes before the announced length.
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"result\":",
       {},
       "txassembler: eth_getTransactionCount transport: *"},
      {"garbage\r\n\r\n", {}, "txassembler: eth_getTransactionCount transport: *"},
  };
  for (const auto& c : cases) {
    // Shortened because one answer is over 100000 characters long.
    SCOPED_TRACE(c.answer.substr(0, 120));
    Serve({c.answer});
    core::Result<uint64_t> n = Nonce();
    if (c.want) {
      ASSERT_TRUE(n) << n.error().Message();
      EXPECT_EQ(*n, *c.want);
      continue;
    }
    ASSERT_FALSE(n) << *n;
    // The star marks a prefix match, used where the rest of the text is long or comes from a lower
    // layer.
    if (c.error.ends_with("*")) {
      EXPECT_TRUE(n.error().Message().starts_with(c.error.substr(0, c.error.size() - 1)))
          << n.error().Message();
    } else {
      EXPECT_EQ(n.error().Message(), c.error);
    }
  }
}

// A price must be above zero and fit in 256 bits. Unlike the nonce, null is read as an empty
// string and refused as non-positive. "0x-5" parses as -5 and fails on its sign, while "0x-" has
// no digits and fails as hex.
TEST_F(ProviderTest, GasPriceAnswers) {
  const std::string max = "0x" + std::string(64, 'f');
  // This is 2^256, one more than max. Width goes by value here too: a thousand zeros before a 1
  // still give 1.
  const std::string too_wide = "0x1" + std::string(64, '0');
  struct Case {
    std::string result_json;
    std::optional<BigInt> want;
    std::string error;
  } cases[] = {
      {R"("0x3b9aca00")", BigInt(1000000000), ""},
      {R"("0X0a")", BigInt(10), ""},
      {"\"" + max + "\"", (BigInt(1) << 256) - 1, ""},
      {"\"0x" + std::string(1000, '0') + "1\"", BigInt(1), ""},
      {R"("0x0")", {}, R"(txassembler: eth_gasPrice returned non-positive value "0x0")"},
      {R"("0x")", {}, R"(txassembler: eth_gasPrice returned non-positive value "0x")"},
      {"null", {}, R"(txassembler: eth_gasPrice returned non-positive value "")"},
      {R"("0x-5")", {}, R"(txassembler: eth_gasPrice returned non-positive value "0x-5")"},
      {R"("0xg")", {}, R"(txassembler: parse gas price hex "0xg": invalid hex "g")"},
      {R"("0x-")", {}, R"(txassembler: parse gas price hex "0x-": invalid hex "-")"},
      {R"("12.5")", {}, R"(txassembler: parse gas price hex "12.5": invalid hex "12.5")"},
      {"\"" + too_wide + "\"",
       {},
       "txassembler: parse gas price hex \"" + too_wide + "\": hex quantity exceeds 256 bits"},
      {"true",
       {},
       "txassembler: eth_gasPrice decode: json: cannot unmarshal bool into field "
       "rpcResponse.result of type string (body={\"id\":1,\"jsonrpc\":\"2.0\",\"result\":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result_json.substr(0, 80));
    // The answer texts are fixed beforehand with id 1 while the provider goes on counting, so
    // later cases get an answer whose id differs from the request's.
    Serve({ResultAnswer(c.result_json)});
    core::Result<BigInt> p = GasPrice();
    if (c.want) {
      ASSERT_TRUE(p) << p.error().Message();
      EXPECT_EQ(*p, *c.want);
    } else {
      ASSERT_FALSE(p) << *p;
      EXPECT_EQ(p.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace txassembler
