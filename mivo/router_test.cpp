/*
 * Checks pattern matching with a table of pattern and path pairs, then the route table's search
 * order and its query for other methods. The table test builds a fresh Pattern per row and
 * compares captures just for rows that should match. The route table tests register null handlers,
 * since they look routes up and never run one.
 */
#include "mivo/router.h"

#include <gtest/gtest.h>

namespace mivo {
namespace {

// One row of the table. When match is false, params is not compared, as a failed Match may leave
// partial captures.
struct MatchCase {
  std::string pattern;
  std::string path;
  bool match;
  Params params;  // expected captures when matching
};

TEST(Pattern, MatchTable) {
  const MatchCase cases[] = {
      {"/health", "/health", true, {}},
      {"/health", "/HEALTH", true, {}},
      {"/health", "/health/", true, {}},
      {"/health", "/health//", true, {}},
      {"/health", "/healthz", false, {}},
      {"/health", "/health/x", false, {}},
      {"/health/", "/health", true, {}},
      {"/", "/", true, {}},
      {"/", "", true, {}},
      {"/", "/x", false, {}},
      {"/v1/bridge/swaps/:id", "/v1/bridge/swaps/AbC", true, {{"id", "AbC"}}},
      {"/v1/bridge/swaps/:id", "/V1/Bridge/Swaps/AbC/", true, {{"id", "AbC"}}},
      {"/v1/bridge/swaps/:id", "/v1/bridge/swaps/", false, {}},
      {"/v1/bridge/swaps/:id", "/v1/bridge/swaps", false, {}},
      {"/v1/bridge/swaps/:id", "/v1/bridge/swaps/a/b", false, {}},
      {"/a/:x/b/:y", "/a/1/b/2", true, {{"x", "1"}, {"y", "2"}}},
      {"/v1/bridge/explorer/*", "/v1/bridge/explorer/tx/1", true, {{"*", "tx/1"}}},
      {"/v1/bridge/explorer/*", "/v1/bridge/explorer", true, {{"*", ""}}},
      {"/v1/bridge/explorer/*", "/v1/bridge/explorer/", true, {{"*", ""}}},
      {"/v1/bridge/explorer/*", "/v1/bridge/explorerx", false, {}},
      {"/*", "/", true, {{"*", ""}}},
      {"/*", "/swap/123", true, {{"*", "swap/123"}}},
      {"/*", "/a//b", true, {{"*", "a//b"}}},
      {"/a/*/b", "/a/*/b", true, {}},  // "*" is a wildcard only as the last segment
  };
  // The captured values view into c.path, which outlives got.
  for (const auto& c : cases) {
    Params got;
    const Pattern pattern(c.pattern);  // the captured names view into it
    EXPECT_EQ(pattern.Match(c.path, got), c.match) << c.pattern << " vs " << c.path;
    if (c.match) {
      EXPECT_EQ(got, c.params) << c.pattern << " vs " << c.path;
    }
  }
}

TEST(RouteTable, RoutesAreTriedInRegistrationOrderAndHeadMatchesGet) {
  RouteTable t;
  t.Add("GET", "/items/:id", nullptr);
  t.Add("POST", "/items/:id", nullptr);
  t.Add("GET", "/items/special", nullptr);
  t.Add("", "/*", nullptr);

  size_t pos = 0;
  Params p;
  const Route* r = t.NextMatch(pos, "GET", "/items/special", p);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->pattern.Text(), "/items/:id");
  EXPECT_EQ(p, (Params{{"id", "special"}}));
  r = t.NextMatch(pos, "GET", "/items/special", p);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->pattern.Text(), "/items/special");
  // Match cleared the id captured by the previous call.
  EXPECT_TRUE(p.empty());
  r = t.NextMatch(pos, "GET", "/items/special", p);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->pattern.Text(), "/*");
  EXPECT_EQ(t.NextMatch(pos, "GET", "/items/special", p), nullptr);

  pos = 0;
  r = t.NextMatch(pos, "HEAD", "/items/1", p);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->method, "GET");

  // DELETE fits neither the GET nor the POST route, so the search reaches the last one, whose
  // empty method accepts it.
  pos = 0;
  r = t.NextMatch(pos, "DELETE", "/items/1", p);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->pattern.Text(), "/*");
}

TEST(RouteTable, OtherMethodMatch) {
  RouteTable t;
  t.Add("POST", "/swaps", nullptr);
  EXPECT_TRUE(t.PathMatchesOtherMethod("GET", "/swaps"));
  // The sole route for this path accepts POST itself, so no other method is left to report.
  EXPECT_FALSE(t.PathMatchesOtherMethod("POST", "/swaps"));
  EXPECT_FALSE(t.PathMatchesOtherMethod("GET", "/other"));
}

}  // namespace
}  // namespace mivo
