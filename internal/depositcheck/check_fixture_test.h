#pragma once
// Test-only: a deposit checker whose every network of interest points at one fake endpoint.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "internal/depositcheck/client.h"
#include "testing/fake_chain_server.h"

namespace depositcheck::testing {

// Serves `reply()` for every request; tests swap the reply between calls.
class CheckTest : public ::testing::Test {
 protected:
  CheckTest() {
    client_.Timeout = std::chrono::seconds(10);
    client_.Tokens = tokens::DefaultRegistry();
    for (const char* n :
         {"ETHEREUM_SEPOLIA", "BITCOIN_MAINNET", "SOLANA_DEVNET", "TON_MAINNET", "XRP_MAINNET"}) {
      client_.RPCURLOverrides[n] = server_.URL();
    }
  }

  void Reply(chaintest::Reply r) { server_.SetReply(std::move(r)); }
  void ReplyJSON(std::string body, int status = 200) {
    Reply(chaintest::JSONReply(std::move(body), status));
  }

  core::Result<bool> Check(std::string network, std::string address, std::string asset,
                           double required) {
    return client_.Check(
        core::Context::Background(),
        CheckParams{std::move(network), std::move(address), std::move(asset), required});
  }

  // The message of a failed check; fails the test when the check answered.
  std::string ErrorOf(const core::Result<bool>& r) {
    if (r.has_value()) {
      ADD_FAILURE() << "expected an error, got " << *r;
      return "";
    }
    return r.error().Message();
  }

  chaintest::FakeChainServer server_;
  Client client_;
};

inline constexpr const char* kEVMAddress = "0x1111111111111111111111111111111111111111";

}  // namespace depositcheck::testing
