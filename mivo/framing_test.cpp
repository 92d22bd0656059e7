// Request framing a hostile client might use to make this server and a proxy in front of it read
// the same bytes differently: transfer codings other than one final "chunked", Transfer-Encoding
// with Content-Length or in HTTP/1.0, and HTTP/1.1 requests with no or two Host headers. Each is
// answered 400 and its connection closed, without reaching a handler.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "mivo/app.h"
#include "testing/served_app.h"

namespace mivo {
namespace {

using testing::RawClient;
using testing::ServedApp;

TEST(Framing, AmbiguousFramingIsRefusedAndTheConnectionClosed) {
  std::atomic<int> reached{0};
  ServedApp s([&](App& app) {
    app.All("/*", [&](Ctx& c) {
      reached++;
      return c.String(200, "body=" + std::string(c.Body()));
    });
  });
  // Each request is followed by a second one that must never be read as a request of its own.
  const std::string next = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string bad[] = {
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"
      "\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: \r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ,, \r\n\r\n",
      "POST / HTTP/1.0\r\nContent-Length: 2\r\nTransfer-Encoding: \t,,\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
      "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
      "GET / HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
      "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n",
  };
  for (const std::string& req : bad) {
    RawClient c(s.port());
    ASSERT_TRUE(c.Send(req + "0\r\n\r\n" + next));
    auto r = c.Read();
    ASSERT_TRUE(r) << req;
    EXPECT_EQ(r->status, 400) << req;
    EXPECT_EQ(r->body, R"({"status":400,"error":"Bad Request"})") << req;
    EXPECT_EQ(r->Header("Connection"), "close") << req;
    EXPECT_TRUE(c.WaitClosed()) << req;
  }
  EXPECT_EQ(reached.load(), 0);

  // What well-behaved clients send still works.
  struct Good {
    std::string req, body;
  };
  const Good good[] = {
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "body=abc"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:  Chunked \r\n\r\n1\r\nz\r\n0\r\n\r\n",
       "body=z"},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi", "body=hi"},
      {"GET / HTTP/1.1\r\nHost:\r\n\r\n", "body="},
      {"GET / HTTP/1.0\r\n\r\n", "body="},
  };
  for (const Good& g : good) {
    RawClient c(s.port());
    ASSERT_TRUE(c.Send(g.req));
    auto r = c.Read();
    ASSERT_TRUE(r) << g.req;
    EXPECT_EQ(r->status, 200) << g.req;
    EXPECT_EQ(r->body, g.body) << g.req;
  }
}

}  // namespace
}  // namespace mivo
