#include "internal/httpc/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "testing/loopback_server.h"

namespace httpc {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testkit::Answer;
using testkit::Conn;
using testkit::ReceivedRequest;
using testkit::TestServer;
using namespace std::chrono_literals;

// Answers every request with 200 and the request body, plus the method and target as fields.
bool Echo(const ReceivedRequest& req, Conn& conn) {
  return conn.Write(Answer(200, req.body, {{"X-Method", req.method}, {"X-Target", req.target}}));
}

TEST(ClientTest, PostRoundTripCarriesHeadersAndBody) {
  TestServer server([](const ReceivedRequest& req, Conn& conn) {
    return conn.Write(Answer(
        201, "got:" + req.body,
        {{"X-Answer", "yes"}, {"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}, {"X-Empty", ""}}));
  });
  Client client(30s);
  auto resp = client.Post(
      core::Context::Background(), server.URL("/keygen?x=1"),
      {{"Content-Type", "application/json"}, {"Authorization", "Bearer t0k"}, {"X-Blank", ""}},
      R"({"org_id":"bridge"})");
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, R"(got:{"org_id":"bridge"})");
  EXPECT_EQ(resp->headers.GetOr("x-answer"), "yes");
  EXPECT_THAT(resp->headers.Values("SET-COOKIE"), ::testing::ElementsAre("a=1", "b=2"));
  EXPECT_EQ(resp->headers.Get("X-Empty"), std::optional<std::string_view>(""));

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const ReceivedRequest& got = reqs[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/keygen?x=1");
  EXPECT_EQ(got.body, R"({"org_id":"bridge"})");
  EXPECT_EQ(got.headers.GetOr("Content-Type"), "application/json");
  EXPECT_EQ(got.headers.GetOr("Authorization"), "Bearer t0k");
  EXPECT_EQ(got.headers.Get("X-Blank"), std::optional<std::string_view>(""));
  EXPECT_EQ(got.headers.GetOr("Content-Length"), "19");
  EXPECT_EQ(got.headers.GetOr("User-Agent"), "bridge-httpc/1");
  // Nothing the caller did not ask for.
  EXPECT_FALSE(got.headers.Has("Accept"));
  EXPECT_FALSE(got.headers.Has("Expect"));
}

TEST(ClientTest, MethodsFrameTheirBodies) {
  struct Case {
    std::string method;
    std::string body;
    std::optional<std::string> content_length;  // as received; nullopt: no such field
  };
  const Case cases[] = {
      {"GET", "", std::nullopt},
      {"DELETE", "", std::nullopt},
      {"PUT", "", "0"},
      {"PATCH", "abc", "3"},
      {"POST", "", "0"},
      {"OPTIONS", "xy", "2"},
      {"", "", std::nullopt},  // empty method: GET
      // Large enough for libcurl to ask "Expect: 100-continue", which this server never
      // answers: the client must send the body at once.
      {"POST", std::string(2 << 20, 'x'), std::to_string(2 << 20)},
  };
  TestServer server(Echo);
  Client client(30s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.body.size()));
    Request req{.method = c.method,
                .url = server.URL("/m"),
                // A caller's framing field never reaches the wire.
                .headers = {{"Content-Length", "999"}},
                .body = c.body};
    auto resp = client.Do(core::Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->headers.GetOr("X-Method"), c.method.empty() ? "GET" : c.method);
    EXPECT_EQ(resp->body, c.body);
    const ReceivedRequest got = server.requests().back();
    auto len = got.headers.Get("Content-Length");
    EXPECT_EQ(len ? std::optional<std::string>(*len) : std::nullopt, c.content_length);
    EXPECT_FALSE(got.headers.Has("Content-Type"));
  }
}

TEST(ClientTest, HeadReadsNoBody) {
  TestServer server([](const ReceivedRequest&, Conn& conn) {
    // A HEAD answer announces a length but sends no body.
    return conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 42\r\n\r\n");
  });
  Client client(30s);
  auto resp = client.Do(core::Context::Background(), {.method = "HEAD", .url = server.URL("/")});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "");
  EXPECT_EQ(resp->headers.GetOr("Content-Length"), "42");
}

TEST(ClientTest, ErrorStatusesAreAnswersNotErrors) {
  TestServer server(
      [](const ReceivedRequest&, Conn& conn) { return conn.Write(Answer(503, "busy")); });
  Client client(30s);
  auto resp = client.Get(core::Context::Background(), server.URL("/"));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 503);
  EXPECT_EQ(resp->body, "busy");
}

TEST(ClientTest, InformationalAnswersAndFoldedFieldsAreParsed) {
  TestServer server([](const ReceivedRequest&, Conn& conn) {
    return conn.Write(
        "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"
        "HTTP/1.1 200 OK\r\nX-Long: part one\r\n  part two\r\nX-Next: n\r\n"
        "Transfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n0\r\nX-Trailer: t\r\n\r\n");
  });
  Client client(30s);
  auto resp = client.Get(core::Context::Background(), server.URL("/"));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "hello");
  EXPECT_FALSE(resp->headers.Has("Link"));       // belonged to the 103
  EXPECT_FALSE(resp->headers.Has("X-Trailer"));  // a trailer, not a header field
  EXPECT_EQ(resp->headers.GetOr("X-Long"), "part one part two");
  EXPECT_EQ(resp->headers.GetOr("X-Next"), "n");
}

TEST(ClientTest, RedirectsAreFollowedOnlyWhenAsked) {
  TestServer server([](const ReceivedRequest& req, Conn& conn) {
    if (req.target == "/old") return conn.Write(Answer(302, "moved", {{"Location", "/new"}}));
    return Echo(req, conn);
  });
  Client plain(30s);
  auto resp = plain.Get(core::Context::Background(), server.URL("/old"));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->body, "moved");
  EXPECT_EQ(resp->headers.GetOr("Location"), "/new");

  Client following(Options{.timeout = 30s, .follow_redirects = true});
  resp = following.Get(core::Context::Background(), server.URL("/old"));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->headers.GetOr("X-Target"), "/new");
  EXPECT_FALSE(resp->headers.Has("Location"));  // only the final answer's fields
}

TEST(ClientTest, RefusedRequestsNeverReachTheWire) {
  struct Case {
    const char* name;
    Request req;
    const char* cause;
  };
  TestServer server(Echo);
  std::string url = server.URL("/x");
  const Case cases[] = {
      {"value with CRLF",
       {.method = "POST", .url = url, .headers = {{"X-A", "v\r\nX-Injected: 1"}}},
       "httpc: invalid header field value for \"X-A\""},
      {"name with space",
       {.url = url, .headers = {{"X A", "v"}}},
       "httpc: invalid header field name \"X A\""},
      {"method with space", {.method = "GET /x", .url = url}, "httpc: invalid method \"GET /x\""},
      {"URL with space", {.url = url + " x"}, "httpc: invalid URL"},
      {"empty URL", {.url = ""}, "httpc: empty URL"},
  };
  Client client(30s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = client.Do(core::Context::Background(), c.req);
    ASSERT_FALSE(resp);
    EXPECT_THAT(resp.error().Message(), HasSubstr(c.cause));
  }
  EXPECT_EQ(server.accepted(), 0);
}

TEST(ClientTest, OnlyHttpAndHttpsSchemes) {
  Client client(30s);
  auto resp = client.Get(core::Context::Background(), "file:///etc/hostname");
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().Message(), StartsWith("Get \"file:///etc/hostname\": "));
}

TEST(ClientTest, ConnectionRefusedIsAClearError) {
  int port = testkit::FreeLoopbackPort();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/keygen";
  Client client(30s);
  auto resp = client.Post(core::Context::Background(), url, {}, "{}");
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().Message(), StartsWith("Post \"" + url + "\": "));
  EXPECT_THAT(resp.error().Message(), HasSubstr("connection refused"));
  EXPECT_FALSE(resp.error().Is(core::Canceled));
  EXPECT_FALSE(resp.error().Is(core::DeadlineExceeded));
}

TEST(ClientTest, PasswordsInURLsAreRedactedInErrors) {
  int port = testkit::FreeLoopbackPort();
  Client client(30s);
  auto resp = client.Get(core::Context::Background(),
                         "http://user:s3cret@127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().Message(), HasSubstr("user:xxxxx@127.0.0.1"));
  EXPECT_THAT(resp.error().Message(), ::testing::Not(HasSubstr("s3cret")));
}

TEST(ClientTest, EnvironmentProxyNeverCapturesLoopback) {
  int dead_proxy = testkit::FreeLoopbackPort();
  std::string proxy = "http://127.0.0.1:" + std::to_string(dead_proxy);
  setenv("http_proxy", proxy.c_str(), 1);
  setenv("ALL_PROXY", proxy.c_str(), 1);
  TestServer server(Echo);
  Client client(30s);
  auto resp = client.Get(core::Context::Background(), server.URL("/direct"));
  unsetenv("http_proxy");
  unsetenv("ALL_PROXY");
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->headers.GetOr("X-Target"), "/direct");
}

TEST(ClientTest, SequentialCallsReuseOneConnection) {
  TestServer server(Echo);
  Client client(30s);
  for (int i = 0; i < 3; ++i) {
    auto resp = client.Post(core::Context::Background(), server.URL("/r"), {}, "n");
    ASSERT_TRUE(resp) << resp.error().Message();
  }
  EXPECT_EQ(server.accepted(), 1);
}

TEST(ClientTest, ConnectionClosedByServerIsReplaced) {
  TestServer server([](const ReceivedRequest& req, Conn& conn) {
    conn.Write(Answer(200, req.body, {{"Connection", "close"}}));
    return false;
  });
  Client client(30s);
  for (int i = 0; i < 2; ++i) {
    auto resp = client.Post(core::Context::Background(), server.URL("/"), {}, "b");
    ASSERT_TRUE(resp) << resp.error().Message();
  }
  EXPECT_EQ(server.accepted(), 2);
}

TEST(ClientTest, ManyThreadsShareOneClient) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 25;
  TestServer server(Echo);
  Client client(30s);
  std::atomic<int> good{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        std::string body = "t" + std::to_string(t) + "-" + std::to_string(i);
        auto resp =
            client.Post(core::Context::Background(), server.URL("/p"), {{"X-Id", body}}, body);
        if (resp && resp->status == 200 && resp->body == body) ++good;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(good.load(), kThreads * kCalls);
  // Connections are pooled: never more than there were concurrent calls.
  EXPECT_LE(server.accepted(), kThreads);
}

}  // namespace
}  // namespace httpc
