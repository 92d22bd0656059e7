/*
 * Table-driven checks of parseRPCOverrides: one test compares the whole returned optional, the
 * other the exact error message, and a failing row prints its input.
 */
#include "service/config/rpc_overrides.h"

#include <gtest/gtest.h>

namespace bridge {
namespace {

using Table = std::map<std::string, std::string>;

TEST(RPCOverrides, Accepts) {
  struct Case {
    std::string in;
    // nullopt and an empty Table compare unequal, so the rows for "" and "," tell the two outcomes
    // apart.
    std::optional<Table> want;
  } cases[] = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"A=x, ,B = y", Table{{"A", "x"}, {"B", "y"}}},
      {"A=x,A=z", Table{{"A", "z"}}},
      {",", Table{}},  // only blank parts: a table, but empty
      {"ETHEREUM_SEPOLIA=http://127.0.0.1:8545/?a=b",
       Table{{"ETHEREUM_SEPOLIA", "http://127.0.0.1:8545/?a=b"}}},
      {"net=http://x", Table{{"net", "http://x"}}},  // names kept as written
  };
  for (const auto& c : cases) {
    auto got = parseRPCOverrides(c.in);
    // Stops the test at the first refused row, because the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// Messages quote the part after trimming: "B =  " is reported as "B =", where "=" at index 2 is
// the last of 3 characters. One bad part refuses the text even after a good pair, as in "A=x,B".
TEST(RPCOverrides, Refuses) {
  struct Case {
    std::string in;
    std::string err;
  } cases[] = {
      {"A", "malformed override \"A\" (want NETWORK=URL)"},
      {"=x", "malformed override \"=x\" (want NETWORK=URL)"},
      {"A=", "malformed override \"A=\" (want NETWORK=URL)"},
      {"A=x,  =y", "malformed override \"=y\" (want NETWORK=URL)"},
      {"  =y", "malformed override \"=y\" (want NETWORK=URL)"},
      {" \t=y", "malformed override \"=y\" (want NETWORK=URL)"},
      {"B =  ", "malformed override \"B =\" (want NETWORK=URL)"},
      {"  x=  y,\"q\" =", "malformed override \"\\\"q\\\" =\" (want NETWORK=URL)"},
      {"   =", "malformed override \"=\" (want NETWORK=URL)"},
      {"A=x,B", "malformed override \"B\" (want NETWORK=URL)"},
  };
  for (const auto& c : cases) {
    auto got = parseRPCOverrides(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.err) << c.in;
  }
}

}  // namespace
}  // namespace bridge
