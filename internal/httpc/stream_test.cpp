// Client::Stream: the answer handed over as it arrives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/httpc/client.h"
#include "testing/loopback_server.h"

namespace httpc {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using testkit::Conn;
using testkit::ReceivedRequest;
using testkit::TestServer;
using namespace std::chrono_literals;

TEST(StreamTest, ChunksArriveBeforeTheAnswerEnds) {
  // The server sends its second chunk only after the client has seen the first: a client that
  // waited for the whole answer would never finish (the context deadline then fails the test).
  TestServer server([](const ReceivedRequest&, Conn& conn) {
    conn.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Kind: stream\r\n\r\n");
    conn.Write("5\r\nfirst\r\n");
    conn.Hold();  // until the client has seen "first"
    // Chunk sizes are hexadecimal byte counts: 6 for "second", then 0 for the end of the body.
    return conn.Write("6\r\nsecond\r\n0\r\n\r\n");
  });

  Client client(Options{});
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 60s);
  int header_calls = 0;
  std::vector<std::string> chunks;
  StreamHandler handler{
      .on_headers =
          [&](int status, const Headers& headers) {
            ++header_calls;
            EXPECT_EQ(status, 200);
            EXPECT_EQ(headers.GetOr("x-kind"), "stream");
            EXPECT_TRUE(chunks.empty());
            // A default-constructed error means success, so the transfer goes on.
            return core::Error();
          },
      .on_body =
          [&](std::string_view chunk) {
            chunks.emplace_back(chunk);
            // Opens the gate that the server's Hold waits on. This needs "first" to reach the
            // handler as one piece.
            if (chunk == "first") server.hold().Open();
            return core::Error();
          },
  };
  core::Error err = client.Stream(ctx, {.url = server.URL("/events")}, handler);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(header_calls, 1);
  EXPECT_THAT(chunks, ElementsAre("first", "second"));
}

// The handler's error must stop the transfer and come back equal to `stop`, whichever callback
// returned it. A stop in on_headers must leave on_body uncalled.
TEST(StreamTest, HandlerErrorsAbortAndReturnUnchanged) {
  const core::Error stop = core::New("client went away");
  TestServer server([](const ReceivedRequest&, Conn& conn) {
    // 100000 bytes are more than libcurl hands over in one write (16384 by default), so a single
    // on_body call shows that the rest was not delivered.
    return conn.Write(testkit::Answer(200, std::string(100000, 'z')));
  });
  Client client(30s);
  struct Case {
    const char* name;
    bool fail_headers;
  };
  for (Case c : {Case{"on_headers", true}, Case{"on_body", false}}) {
    SCOPED_TRACE(c.name);
    int body_calls = 0;
    StreamHandler handler{
        .on_headers = [&](int, const Headers&) { return c.fail_headers ? stop : core::Error(); },
        .on_body =
            [&](std::string_view) {
              ++body_calls;
              return stop;
            },
    };
    core::Error err = client.Stream(core::Context::Background(), {.url = server.URL("/")}, handler);
    EXPECT_EQ(err, stop);
    EXPECT_EQ(body_calls, c.fail_headers ? 0 : 1);
  }
}

// Without a connection there is no status line to report, so on_headers must stay silent and the
// returned error alone tells the caller.
TEST(StreamTest, NoHandlerCallsWhenTheServerIsUnreachable) {
  int port = testkit::FreeLoopbackPort();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/rate";
  bool called = false;
  StreamHandler handler{.on_headers = [&](int, const Headers&) {
    called = true;
    return core::Error();
  }};
  Client client(30s);
  core::Error err = client.Stream(core::Context::Background(), {.url = url}, handler);
  ASSERT_FALSE(err.ok());
  // The request names no method, which the error text shows as "Get".
  EXPECT_THAT(err.Message(), StartsWith("Get \"" + url + "\": "));
  EXPECT_FALSE(called);
}

// The body is 50 times max_body_bytes (5000 against 100), yet Stream must deliver all of it and
// report no error.
TEST(StreamTest, BodyIsNotBoundedByTheCap) {
  TestServer server([](const ReceivedRequest&, Conn& conn) {
    return conn.Write(testkit::Answer(200, std::string(5000, 'q')));
  });
  Client client(Options{.timeout = 30s, .max_body_bytes = 100});
  size_t got = 0;
  StreamHandler handler{.on_body = [&](std::string_view chunk) {
    // Sums the sizes, because the number of pieces the body arrives in is not fixed.
    got += chunk.size();
    return core::Error();
  }};
  core::Error err = client.Stream(core::Context::Background(), {.url = server.URL("/")}, handler);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(got, 5000u);
}

}  // namespace
}  // namespace httpc
