// Routes that wait on upstream services share a bound: past it they answer 503 "busy" with
// Retry-After at once, and a slot frees when a waiting request ends.
#include "service/api/upstream_limit.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/depositcheck/client.h"
#include "service/api/api_testing.h"

namespace bridge {
namespace {

using testing::APIServer;
using testing::ErrorOf;
using testing::ServerOptions;

constexpr const char* kCreate =
    R"({"amount":1,"source_network":"ETHEREUM_MAINNET","source_asset":"ETH",)"
    R"("destination_network":"ORVO_MAINNET","destination_asset":"ORVO",)"
    R"("destination_address":"0x00000000000000000000000000000000000000d1","use_deposit_address":true})";

TEST(UpstreamLimit, FullBoundAnswers503AtOnceAndFreesWhenRequestsEnd) {
  ServerOptions o;
  o.upstream_limit = 2;
  o.deposit_checker = std::make_shared<depositcheck::Client>();
  APIServer s(std::move(o));
  s.fake().SetKeygen({.hang = true});
  std::vector<std::thread> waiting;
  std::vector<int> statuses(2);
  for (int i = 0; i < 2; ++i) {
    waiting.emplace_back([&, i] {
      statuses[i] = s.Post(i == 0 ? "/v1/bridge/swaps" : "/api/swaps", kCreate).status;
    });
  }
  ASSERT_TRUE(s.fake().WaitForRequests(2));  // both hold a slot, waiting in keygen

  for (std::string path : {"/v1/bridge/swaps", "/api/swaps", "/v1/bridge/check-deposit"}) {
    testkit::HttpAnswer a = s.Post(path, kCreate);
    EXPECT_EQ(a.status, 503) << path << ": " << a.body;
    EXPECT_EQ(a.headers["retry-after"], "1") << path;
    EXPECT_EQ(ErrorOf(a).code, "busy") << path;
  }
  EXPECT_EQ(s.fake().KeygenCount(), 2u);  // the refused requests never reached the service
  // Routes that wait on nothing are not bounded.
  EXPECT_EQ(s.Get("/v1/bridge/swaps").status, 200);

  s.fake().SetKeygen({});
  s.fake().ReleaseHangs();
  for (std::thread& t : waiting) t.join();
  EXPECT_EQ(statuses, (std::vector<int>{200, 200}));
  EXPECT_EQ(s.Post("/v1/bridge/swaps", kCreate).status, 200);
}

}  // namespace
}  // namespace bridge
