// What one client may make the service keep: bounded text fields of a created swap, bounded
// swap lists.
#include "service/api/swap_limits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/api/api_testing.h"

namespace bridge {
namespace {

using testing::APIServer;
using testing::ErrorOf;
using testing::ServerOptions;

std::string Body(const std::string& field, const std::string& value) {
  std::string b = R"({"amount":1,"source_network":"ETHEREUM_MAINNET","source_asset":"ETH",)"
                  R"("destination_network":"ORVO_MAINNET","destination_asset":"ORVO",)"
                  R"("destination_address":"0x00000000000000000000000000000000000000d1")";
  return b + ",\"" + field + "\":\"" + value + "\"}";
}

TEST(SwapFieldLengths, EachTextFieldIsBounded) {
  APIServer s;
  struct Case {
    std::string field;
    size_t max;
    char fill;  // a byte the quote accepts for the asset fields' in-bound case
  } cases[] = {
      {"source_asset", kMaxAssetLength, 'E'},
      {"destination_asset", kMaxAssetLength, 'O'},
      {"destination_address", kMaxAddressLength, 'a'},
      {"sender", kMaxAddressLength, 'b'},
      {"app_name", kMaxAppNameLength, 'c'},
  };
  for (const Case& c : cases) {
    testkit::HttpAnswer a =
        s.Post("/v1/bridge/swaps", Body(c.field, std::string(c.max + 1, c.fill)));
    EXPECT_EQ(a.status, 400) << c.field << ": " << a.body.substr(0, 200);
    EXPECT_EQ(ErrorOf(a).code, "field_too_long") << c.field;
    EXPECT_EQ(ErrorOf(a).detail, c.field + " must be at most " + std::to_string(c.max) + " bytes");
    // In-bound assets and addresses of this length are not listed assets or valid addresses;
    // only the free-text field can be kept at its bound.
    if (c.field != "app_name") continue;
    testkit::HttpAnswer ok = s.Post("/v1/bridge/swaps", Body(c.field, std::string(c.max, c.fill)));
    EXPECT_EQ(ok.status, 200) << c.field << ": " << ok.body.substr(0, 200);
  }
  EXPECT_EQ(s.Stored().size(), 1u);  // the in-bound app name
  // A body near the web layer's limit is refused before anything is kept.
  testkit::HttpAnswer big = s.Post("/v1/bridge/swaps", Body("app_name", std::string(4 << 20, 'x')));
  EXPECT_EQ(big.status / 100, 4) << big.body.substr(0, 200);
  EXPECT_EQ(s.Stored().size(), 1u);
}

TEST(SwapList, BoundedByListMax) {
  EXPECT_EQ(boundedListLimit(0, 1000), 1000);
  EXPECT_EQ(boundedListLimit(5, 1000), 5);
  EXPECT_EQ(boundedListLimit(1001, 1000), 1000);
  EXPECT_EQ(boundedListLimit(0, 0), 0);
  EXPECT_EQ(boundedListLimit(7, 0), 7);

  auto count = [](const testkit::HttpAnswer& a) {
    json::Value v = testing::Body(a);
    return v.Find("data")->AsArray().size();
  };
  {
    APIServer s;  // the default bound
    for (int i = 0; i < kDefaultListMax + 1; ++i) {
      Swap w;
      w.SourceNetwork = "ETHEREUM_MAINNET";
      ASSERT_FALSE(s.api().store().Create({}, &w));
    }
    EXPECT_EQ(count(s.Get("/v1/bridge/swaps")), size_t{kDefaultListMax});
    EXPECT_EQ(count(s.Get("/v1/bridge/swaps?limit=5000")), size_t{kDefaultListMax});
    EXPECT_EQ(count(s.Get("/v1/bridge/swaps?limit=3")), 3u);
  }
  for (int list_max : {0, 2}) {
    ServerOptions o;
    o.list_max = list_max;
    APIServer s(std::move(o));
    for (int i = 0; i < 4; ++i) {
      Swap w;
      ASSERT_FALSE(s.api().store().Create({}, &w));
    }
    const std::vector<Swap> all = s.Stored();
    testkit::HttpAnswer a = s.Get("/api/swaps");
    EXPECT_EQ(count(a), list_max == 0 ? 4u : 2u);
    // The newest come first, as without a bound.
    EXPECT_EQ(testing::Text(&testing::Body(a).Find("data")->AsArray()[0], "id"), all[0].ID);
  }
}

}  // namespace
}  // namespace bridge
