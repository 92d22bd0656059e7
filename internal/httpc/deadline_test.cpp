// How calls end when their context ends or their time runs out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "internal/httpc/client.h"
#include "testing/loopback_server.h"

namespace httpc {
namespace {

using testkit::Conn;
using testkit::ReceivedRequest;
using testkit::TestServer;
using namespace std::chrono_literals;

// A server whose "/hang" requests wait for the gate (opened when the test ends), and whose
// "/slow-body" requests send their headers and part of the body, then wait likewise.
class HangingServer {
 public:
  HangingServer()
      : server_([](const ReceivedRequest& req, Conn& conn) {
          if (req.target == "/slow-body") {
            conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
          }
          conn.Hold();
          return false;
        }) {}
  TestServer& server() { return server_; }

 private:
  TestServer server_;
};

// The call never ends by itself (the server holds it until the test ends), so returning at all
// proves that cancellation aborted the transfer.
TEST(DeadlineTest, CancelAbortsATransferInFlight) {
  for (const char* path : {"/hang", "/slow-body"}) {
    SCOPED_TRACE(path);
    HangingServer hs;
    Client client(Options{});  // no timeout of its own
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    auto call = std::async(std::launch::async,
                           [&, ctx = ctx] { return client.Get(ctx, hs.server().URL(path)); });
    hs.server().WaitRequests(1);
    cancel();
    auto resp = call.get();
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error(), core::Canceled);  // the sentinel itself, unwrapped
  }
}

TEST(DeadlineTest, AlreadyEndedContextSendsNothing) {
  TestServer server([](const ReceivedRequest&, Conn&) { return false; });
  Client client(30s);
  auto [cancelled, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  auto [expired, unused] = core::WithTimeout(core::Context::Background(), -1s);
  auto resp = client.Get(cancelled, server.URL("/"));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error(), core::Canceled);
  resp = client.Get(expired, server.URL("/"));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error(), core::DeadlineExceeded);
  EXPECT_EQ(server.accepted(), 0);
}

TEST(DeadlineTest, TheEarlierDeadlineEndsTheCall) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> ctx_timeout;
    std::chrono::milliseconds client_timeout;  // zero: none
    const char* path;
  };
  const Case cases[] = {
      {"context shorter", 100ms, 60000ms, "/hang"},
      {"client shorter", 60000ms, 100ms, "/hang"},
      {"client only", std::nullopt, 100ms, "/hang"},
      {"context only", 100ms, 0ms, "/hang"},
      {"while reading the body", std::nullopt, 100ms, "/slow-body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HangingServer hs;
    Client client(c.client_timeout);
    core::Context ctx;
    core::CancelFunc cancel;
    if (c.ctx_timeout) std::tie(ctx, cancel) = core::WithTimeout(ctx, *c.ctx_timeout);
    auto resp = client.Get(ctx, hs.server().URL(c.path));
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error(), core::DeadlineExceeded);
  }
}

TEST(DeadlineTest, DoWithTimeoutAddsItsOwnDeadline) {
  HangingServer hs;
  Client client(Options{});  // no timeout of its own
  Request hang;
  hang.url = hs.server().URL("/hang");
  auto resp = DoWithTimeout(core::Context::Background(), &client, hang, 100ms);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error(), core::DeadlineExceeded);

  // Zero or negative adds none (an expired deadline would send nothing); null: DefaultClient().
  TestServer ok([](const ReceivedRequest&, Conn& conn) {
    conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    return true;
  });
  Request get;
  get.url = ok.URL("/");
  for (auto timeout : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-1s)}) {
    auto answer = DoWithTimeout(core::Context::Background(), nullptr, get, timeout);
    ASSERT_TRUE(answer) << answer.error().Message();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "ok");
  }
}

}  // namespace
}  // namespace httpc
