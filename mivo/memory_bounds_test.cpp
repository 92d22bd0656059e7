// Bounds on what clients can hold: the bytes of request bodies held at once (a body that cannot
// be charged is answered 503 with Retry-After), and open connections in total and per client
// address.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mivo/app.h"
#include "testing/served_app.h"

namespace mivo {
namespace {

using testing::RawClient;
using testing::RequestText;
using testing::ServedApp;

constexpr std::string_view kBusy = R"({"status":503,"error":"Service Unavailable"})";

std::function<void(App&)> EchoLength() {
  return [](App& app) {
    app.Method("POST", "/up",
               [](Ctx& c) { return c.String(200, std::to_string(c.Body().size())); });
    app.Get("/ok", [](Ctx& c) { return c.String(200, "ok"); });
  };
}

void ExpectBusy(RawClient& c, std::string_view what) {
  auto r = c.Read();
  ASSERT_TRUE(r) << what;
  EXPECT_EQ(r->status, 503) << what;
  EXPECT_EQ(r->body, kBusy) << what;
  EXPECT_EQ(r->Header("Retry-After"), "1") << what;
  EXPECT_EQ(r->Header("Connection"), "close") << what;
  EXPECT_TRUE(c.WaitClosed()) << what;
}

TEST(MemoryBounds, BodiesHeldAtOnceShareTheBudget) {
  Config cfg;
  cfg.BodyBudget = 100;
  ServedApp s(EchoLength(), cfg);

  // A client that declared 80 bytes and stalls holds 80 of the budget (the 100 Continue shows
  // that its header was read and charged).
  RawClient stalled(s.port());
  ASSERT_TRUE(
      stalled.Send(RequestText("POST", "/up", {"Content-Length: 80", "Expect: 100-continue"})));
  ASSERT_EQ(stalled.Peek(12), "HTTP/1.1 100");

  // Another 50 do not fit: refused from the header, before the body is read.
  RawClient over(s.port());
  ASSERT_TRUE(over.Send(RequestText("POST", "/up", {"Content-Length: 50"})));
  ExpectBusy(over, "declared length over the budget");

  // A chunked body is charged as it grows.
  RawClient chunked(s.port());
  ASSERT_TRUE(chunked.Send(RequestText("POST", "/up", {"Transfer-Encoding: chunked"}) + "28\r\n" +
                           std::string(40, 'c') + "\r\n"));
  ExpectBusy(chunked, "chunked body over the budget");

  // What fits still passes; a body without content needs nothing.
  auto small = testing::Do(s.port(), "POST", "/up", {}, std::string(20, 's'));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body, "20");
  auto get = testing::Do(s.port(), "GET", "/ok");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);

  // Once the stalled body is complete and answered, its share is free again: the whole budget
  // is available on the same kept-alive connection and on others.
  ASSERT_TRUE(stalled.Send(std::string(80, 'x')));
  auto done = stalled.Read();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body, "80");
  auto full = testing::Do(s.port(), "POST", "/up", {}, std::string(100, 'f'));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 200);
  ASSERT_TRUE(stalled.Send(RequestText("POST", "/up", {}, std::string(100, 'g'))));
  auto again = stalled.Read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "100");
}

TEST(MemoryBounds, ConnectionsInTotalAndPerAddress) {
  struct Case {
    std::string name;
    int total, per_ip;
  };
  const Case cases[] = {{"total", 2, -1}, {"per address", -1, 2}, {"both", 2, 2}};
  for (const Case& c : cases) {
    Config cfg;
    cfg.MaxConnections = c.total;
    cfg.MaxConnectionsPerIP = c.per_ip;
    ServedApp s(EchoLength(), cfg);
    std::vector<std::unique_ptr<RawClient>> open;
    for (int i = 0; i < 2; ++i) {
      open.push_back(std::make_unique<RawClient>(s.port()));
      ASSERT_TRUE(open.back()->Send(RequestText("GET", "/ok")));
      ASSERT_TRUE(open.back()->Read()) << c.name;  // admitted and kept alive
    }
    RawClient third(s.port());
    ExpectBusy(third, c.name);

    // When the server closes one, another may connect.
    ASSERT_TRUE(open[0]->Send(RequestText("GET", "/ok", {"Connection: close"})));
    ASSERT_TRUE(open[0]->Read());
    ASSERT_TRUE(open[0]->WaitClosed());
    RawClient next(s.port());
    ASSERT_TRUE(next.Send(RequestText("GET", "/ok")));
    auto r = next.Read();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 200) << c.name;
  }
}

}  // namespace
}  // namespace mivo
