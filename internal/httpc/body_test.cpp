// The answer body: read whole, bounded, and cut answers reported.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/httpc/client.h"
#include "testing/loopback_server.h"

namespace httpc {
namespace {

using ::testing::StartsWith;
using testkit::Conn;
using testkit::ReceivedRequest;
using testkit::TestServer;
using namespace std::chrono_literals;

std::string Chunked(size_t total, size_t piece) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  char hex[32];
  for (size_t sent = 0; sent < total; sent += piece) {
    size_t n = std::min(piece, total - sent);
    snprintf(hex, sizeof hex, "%zx\r\n", n);
    out += hex;
    out += std::string(n, 'b');
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

// "/sized/N" answers N bytes with a Content-Length; "/chunked/N" without one.
bool SizedAnswers(const ReceivedRequest& req, Conn& conn) {
  size_t slash = req.target.rfind('/');
  size_t n = std::stoul(req.target.substr(slash + 1));
  if (req.target.starts_with("/chunked/")) return conn.Write(Chunked(n, 1000));
  return conn.Write(testkit::Answer(200, std::string(n, 'a')));
}

TEST(BodyTest, TheCapBoundsEveryAnswer) {
  struct Case {
    std::string path;
    bool ok;
  };
  const Case cases[] = {
      {"/sized/4096", true},    {"/chunked/4096", true},  // exactly at the cap
      {"/sized/4097", false},   {"/chunked/4097", false},
      {"/sized/100000", false}, {"/chunked/100000", false},
  };
  TestServer server(SizedAnswers);
  Client client(Options{.timeout = 30s, .max_body_bytes = 4096});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string url = server.URL(c.path);
    auto resp = client.Get(core::Context::Background(), url);
    if (c.ok) {
      ASSERT_TRUE(resp) << resp.error().Message();
      EXPECT_EQ(resp->body.size(), 4096u);
      continue;
    }
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().Is(ErrBodyTooLarge));
    EXPECT_EQ(resp.error().Message(), "Get \"" + url + "\": httpc: answer body exceeds 4096 bytes");
    EXPECT_EQ(resp.error().As<PartialAnswer>(), nullptr);
  }
  // The client stays usable after refusing an answer.
  auto resp = client.Get(core::Context::Background(), server.URL("/sized/10"));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->body, std::string(10, 'a'));
}

TEST(BodyTest, DefaultCapIs64MiB) {
  // Announces one byte more than the cap and then holds: the client must refuse on the header.
  TestServer server([](const ReceivedRequest&, Conn& conn) {
    conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\n");
    conn.Hold();
    return false;
  });
  Client client(30s);
  auto resp = client.Get(core::Context::Background(), server.URL("/big"));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(),
            "Get \"" + server.URL("/big") + "\": httpc: answer body exceeds 67108864 bytes");
}

TEST(BodyTest, CutAnswerIsAnErrorCarryingWhatArrived) {
  TestServer server([](const ReceivedRequest&, Conn& conn) {
    conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nX-A: 1\r\n\r\n0123456789");
    return false;  // close with 90 bytes missing
  });
  Client client(30s);
  std::string url = server.URL("/sign");
  auto resp = client.Post(core::Context::Background(), url, {}, "{}");
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().Message(), StartsWith("Post \"" + url + "\": "));
  const PartialAnswer* partial = resp.error().As<PartialAnswer>();
  ASSERT_NE(partial, nullptr);
  EXPECT_EQ(partial->response.status, 200);
  EXPECT_EQ(partial->response.headers.GetOr("X-A"), "1");
  EXPECT_EQ(partial->response.body, "0123456789");
}

TEST(BodyTest, ConnectionClosedBeforeAnswerIsAnError) {
  TestServer server([](const ReceivedRequest&, Conn&) { return false; });
  Client client(30s);
  std::string url = server.URL("/x");
  auto resp = client.Get(core::Context::Background(), url);
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().Message(), StartsWith("Get \"" + url + "\": "));
  EXPECT_EQ(resp.error().As<PartialAnswer>(), nullptr);
}

}  // namespace
}  // namespace httpc
