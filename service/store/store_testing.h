#pragma once
// Helpers of the store tests: a small swap record to create, and the ids of a list answer.
//
// Thread safety: plain functions of their arguments.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "internal/json/json.h"
#include "service/swap/swap.h"

namespace bridge::testing {

// A record with the fields the stores index (status, source network) and a few others.
inline Swap NewSwap(std::string id = "", SwapStatus status = SwapStatus::kUnset,
                    std::string network = "ETHEREUM_SEPOLIA") {
  Swap s;
  s.ID = std::move(id);
  s.Status = status;
  s.Amount = 1.5;
  s.SourceNetwork = std::move(network);
  s.DestinationNetwork = "BASE_MAINNET";
  return s;
}

// The stored JSON form of `s`.
inline std::string JSONOf(const Swap& s) { return json::Marshal(s).value(); }

// The ids of a list answer, in order (a failure is reported and gives none).
inline std::vector<std::string> IDs(const core::Result<std::vector<Swap>>& got) {
  std::vector<std::string> ids;
  EXPECT_TRUE(got.has_value()) << got.error().Message();
  if (got) {
    for (const Swap& s : *got) ids.push_back(s.ID);
  }
  return ids;
}

}  // namespace bridge::testing
