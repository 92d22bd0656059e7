#include "mivo/middleware/request_id.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "testing/served_app.h"

namespace mivo::middleware {
namespace {

using mivo::testing::Do;
using mivo::testing::ServedApp;

class RequestIDTest : public ::testing::Test {
 protected:
  // The route answers the id the later handlers see in the request.
  ServedApp s_{[](App& app) {
    app.Use(RequestID());
    app.Get("/id", [](Ctx& c) { return c.String(200, std::string(c.Header("X-Request-Id"))); });
  }};
};

TEST_F(RequestIDTest, EchoesTheClientsId) {
  auto r = Do(s_.port(), "GET", "/id", {"X-Request-Id: client-chosen id"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("X-Request-Id"), "client-chosen id");
  EXPECT_EQ(r->body, "client-chosen id");
}

TEST_F(RequestIDTest, MakesAFreshHexIdWhenAbsent) {
  auto a = Do(s_.port(), "GET", "/id");
  auto b = Do(s_.port(), "GET", "/id", {"X-Request-Id: "});
  ASSERT_TRUE(a && b);
  const std::regex hex32("[0-9a-f]{32}");
  EXPECT_TRUE(std::regex_match(a->Header("X-Request-Id"), hex32)) << a->Header("X-Request-Id");
  EXPECT_TRUE(std::regex_match(b->Header("X-Request-Id"), hex32));
  EXPECT_EQ(a->body, a->Header("X-Request-Id"));  // stored in the request for later handlers
  EXPECT_NE(a->Header("X-Request-Id"), b->Header("X-Request-Id"));
}

// Ids are cut from blocks of random bytes: across several blocks every id is still fresh.
TEST_F(RequestIDTest, IdsStayDistinctAcrossRandomBlocks) {
  mivo::testing::RawClient conn(s_.port());
  std::set<std::string> ids;
  const std::regex hex32("[0-9a-f]{32}");
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(conn.Send(mivo::testing::RequestText("GET", "/id")));
    auto r = conn.Read();
    ASSERT_TRUE(r) << i;
    ASSERT_TRUE(std::regex_match(r->body, hex32)) << r->body;
    ids.insert(r->body);
  }
  EXPECT_EQ(ids.size(), 1000u);
}

TEST_F(RequestIDTest, ErrorAnswersCarryTheIdToo) {
  auto r = Do(s_.port(), "GET", "/missing", {"X-Request-Id: abc"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->Header("X-Request-Id"), "abc");
}

}  // namespace
}  // namespace mivo::middleware
