/*
 * Serves throwing handlers over real connections and checks both the answer and the log. One test
 * installs Recover, the other leaves it out and expects the same status and body. Requests go out
 * one after another, so the recovery entries can be checked in request order.
 */
#include "mivo/middleware/recover.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "internal/json/value.h"
#include "testing/served_app.h"

namespace mivo::middleware {
namespace {

using mivo::testing::Do;
using mivo::testing::ServedApp;

TEST(Recover, ThrowingHandlerGets500AndIsLogged) {
  ServedApp s([](App& app) {
    app.Use(Recover());
    app.Get("/boom", [](Ctx&) -> core::Error { throw std::runtime_error("kaboom"); });
    // An int is not a std::exception, so this reaches the catch-all branch and its fixed text.
    app.Get("/weird", [](Ctx&) -> core::Error { throw 42; });
    app.Get("/ok", [](Ctx& c) { return c.String(200, "ok"); });
  });
  for (std::string_view path : {"/boom", "/weird"}) {
    auto r = Do(s.port(), "GET", path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, R"({"status":500,"error":"internal server error"})");
    EXPECT_EQ(r->Header("Content-Type"), "application/json; charset=utf-8");
  }
  // The next request on a new connection is served normally.
  auto r = Do(s.port(), "GET", "/ok");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");

  auto lines = s.log().Lines();
  // The log may hold other lines too: each must parse as JSON, but only the recovery entries are
  // kept.
  std::vector<json::Value> recovered;
  for (const auto& line : lines) {
    auto v = json::Parse(line);
    ASSERT_TRUE(v) << line;
    const json::Value* msg = v->Find("message");
    if (msg != nullptr && msg->AsString() == "mivo panic recovered") recovered.push_back(*v);
  }
  // One entry per throwing route and none for /ok; stopping here on a mismatch keeps the indexing
  // below in range.
  ASSERT_EQ(recovered.size(), 2u);
  EXPECT_EQ(recovered[0].Find("level")->AsString(), "error");
  EXPECT_EQ(recovered[0].Find("err")->AsString(), "kaboom");
  EXPECT_EQ(recovered[0].Find("path")->AsString(), "/boom");
  EXPECT_EQ(recovered[0].Find("method")->AsString(), "GET");
  EXPECT_FALSE(recovered[0].Find("stack")->AsString().empty());
  EXPECT_EQ(recovered[1].Find("err")->AsString(), "unknown exception");
}

TEST(Recover, WithoutRecoverAnExceptionStillYieldsA500) {
  ServedApp s([](App& app) {
    app.Get("/boom", [](Ctx&) -> core::Error { throw std::runtime_error("kaboom"); });
  });
  auto r = Do(s.port(), "GET", "/boom");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, R"({"status":500,"error":"internal server error"})");
}

}  // namespace
}  // namespace mivo::middleware
