// One call against a fake node: the request sent, and how each kind of answer ends under the
// options the callers choose.
#include "internal/jsonrpc/call.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/jsonrpc_expect.h"

namespace jsonrpc {
namespace {

// A caller's error type, shaped like the clients' RPCError.
struct TestError {
  // The order of the fields matters: the tables below fill this struct by position, as in {"m",
  // -32601, 0, "no method", ...}.
  std::string Method;
  int64_t Code = 0;
  int HTTPStatus = 0;
  std::string Message;
  json::RawMessage Data;
  std::string Text() const { return FailureText("test", Method, Code, HTTPStatus, Message); }
};

// A plain function, because FailAs takes a function pointer; it also lets FailAs deduce TestError
// as its E.
core::Error NewTestError(TestError e) { return TypedError(std::move(e)); }

class CallTest : public ::testing::Test {
 protected:
  // Fills in what a test leaves unset. A zero timeout becomes ten seconds, so a stuck call ends in
  // a failure instead of blocking the run; it also means that a call without a timeout cannot be
  // tested through this helper.
  core::Result<std::string> Send(Options opts, const core::Context& ctx = {}) {
    if (opts.url.empty()) opts.url = server_.URL("/rpc");
    if (opts.timeout == std::chrono::nanoseconds::zero()) opts.timeout = std::chrono::seconds(10);
    return Call<std::string>(ctx, opts, R"({"id":1})", FailAs("m", NewTestError));
  }

  chaintest::FakeChainServer server_;
};

TEST_F(CallTest, PostsTheBodyAndReturnsTheResult) {
  server_.SetReply(chaintest::JSONReply(R"({"jsonrpc":"2.0","id":1,"result":"0xabc"})"));
  auto r = Send({});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, "0xabc");
  // Asserted rather than expected, since the next line indexes the first request.
  ASSERT_EQ(server_.requests().size(), 1u);
  jsonrpc_test::ExpectJSONPost(server_.requests()[0], "/rpc", R"({"id":1})");

  // A missing or null result is R{}: the caller judges emptiness.
  server_.SetReply(chaintest::JSONReply(R"({"result":null})"));
  // The previous result was "0xabc", so the empty string below can only come from this second
  // answer.
  r = Send({});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, "");
}

TEST_F(CallTest, FailuresFollowTheOptions) {
  // The UTF-8 bytes of "…", which marks an excerpt that was cut.
  const std::string kDots = "\xE2\x80\xA6";
  const std::string error_500 = R"({"error":{"code":-32000,"message":"not ready","data":[1]}})";
  const Options kDefault;
  const Options kAnyStatus{.error_object_on_any_status = true};
  // Limits below the body lengths force a cut: "abcdef" becomes "abcd…" and "<html>" becomes
  // "<ht…".
  const Options kShort{.status_excerpt = 4, .decode_excerpt = 3};
  struct Case {
    const char* name;
    chaintest::Reply reply;
    Options opts;
    TestError want;
  };
  // The same 500 body appears with and without error_object_on_any_status, so only the option
  // explains the different outcome. When the object is read, both its code and the status are
  // kept; an error object in a 200 leaves the status at 0. A 500 that decodes but holds no error
  // object falls back to the status text.
  const Case cases[] = {
      {"error object",
       chaintest::JSONReply(R"({"error":{"code":-32601,"message":"no method","data":{"a":1}}})"),
       kDefault,
       {"m", -32601, 0, "no method", {R"({"a":1})"}}},
      {"error object in a 500, not read",
       chaintest::JSONReply(error_500, 500),
       kDefault,
       {"m", 0, 500, "HTTP 500: " + error_500, {}}},
      {"error object in a 500, read",
       chaintest::JSONReply(error_500, 500),
       kAnyStatus,
       {"m", -32000, 500, "not ready", {"[1]"}}},
      {"500 without an error object, read",
       chaintest::JSONReply(R"({"result":"x"})", 500),
       kAnyStatus,
       {"m", 0, 500, R"(HTTP 500: {"result":"x"})", {}}},
      {"status excerpt",
       chaintest::JSONReply("abcdef", 503),
       kShort,
       {"m", 0, 503, "HTTP 503: abcd" + kDots, {}}},
      {"decode excerpt",
       chaintest::JSONReply("<html>"),
       kShort,
       {"m",
        0,
        200,
        "decode response: invalid character '<' looking for beginning of value (body=<ht" + kDots +
            ")",
        {}}},
      {"result of another type",
       chaintest::JSONReply(R"({"result":5})"),
       kDefault,
       {"m",
        0,
        200,
        "decode response: json: cannot unmarshal number into field rpcResponse.result of type "
        "string (body={\"result\":5})",
        {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetReply(c.reply);
    jsonrpc_test::ExpectSameError(jsonrpc_test::ErrorOf<TestError>(Send(c.opts)), c.want);
  }
}

TEST_F(CallTest, TransportFailures) {
  // The port is closed, so the connection fails before any HTTP status exists.
  const std::string refused_url = "http://127.0.0.1:" + std::to_string(chaintest::ClosedPort());
  TestError refused = jsonrpc_test::ErrorOf<TestError>(Send({.url = refused_url}));
  EXPECT_EQ(refused.Code, kTransportErrorCode);
  EXPECT_EQ(refused.HTTPStatus, 0);
  // Only the start is compared, because the rest is the system's own wording of the failure.
  EXPECT_TRUE(refused.Message.starts_with("Post \"" + refused_url + "\": ")) << refused.Message;

  // An answer cut after its headers: a transport failure, or a read failure with its status.
  server_.SetReply(
      chaintest::Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 90\r\n\r\n{\"result\":\"x\"}"});
  // The header promises 90 bytes but the body has 14, so the client sees the connection end too
  // early even though the JSON itself is complete.
  TestError cut = jsonrpc_test::ErrorOf<TestError>(Send({}));
  EXPECT_EQ(cut.Code, kTransportErrorCode);
  EXPECT_EQ(cut.HTTPStatus, 0);
  // The same reply is still set; the option alone moves the failure from a code to a status.
  TestError read = jsonrpc_test::ErrorOf<TestError>(Send({.partial_answer_is_read_failure = true}));
  EXPECT_EQ(read.Code, 0);
  EXPECT_EQ(read.HTTPStatus, 200);
  EXPECT_TRUE(read.Message.starts_with("read response: Post ")) << read.Message;
}

TEST_F(CallTest, DeadlinesAndCancellationAreReturnedUnwrapped) {
  server_.SetReply(chaintest::HangReply());
  // Comparing with core::DeadlineExceeded itself, not with a TestError, shows that `fail` was not
  // applied. The 50 ms are non-zero, so the helper keeps them.
  EXPECT_EQ(Send({.timeout = std::chrono::milliseconds(50)}).error(), core::DeadlineExceeded);

  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::jthread canceller([&, cancel = cancel] {
    // The timed-out call above was the first request. Waiting for the second makes sure that the
    // cancellation hits a call already in flight, not one that has yet to start.
    if (server_.WaitForRequests(2)) cancel();
  });
  EXPECT_EQ(Send({}, ctx).error(), core::Canceled);
}

TEST(FailureText, NamesTheStatusOrTheCode) {
  EXPECT_EQ(FailureText("broadcast", "eth_sendRawTransaction", -32000, 0, "nonce too low"),
            "broadcast: eth_sendRawTransaction rpc -32000: nonce too low");
  // The code is passed but not printed, as the status is non-zero. The status shows twice because
  // the message, in the form Judge gives it, already starts with it; the empty body leaves the
  // trailing blank.
  EXPECT_EQ(FailureText("bchain", "bridge_getInfo", -32000, 503, "HTTP 503: "),
            "bchain: bridge_getInfo HTTP 503: HTTP 503: ");
}

}  // namespace
}  // namespace jsonrpc
