/*
 * Checks error identity, cause chains, typed payloads and results, using one sentinel shared by
 * the tests.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace core {
namespace {

const Error kSentinel = Error::New("pkg: thing not found");

struct Detail {
  int code;
};

TEST(Error, NullErrorIsSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.Message(), "");
  EXPECT_TRUE(e.Is(Error()));
  EXPECT_FALSE(e.Is(kSentinel));
}

TEST(Error, WrapKeepsCauseForIsAndAs) {
  Error typed = Error::Typed(Detail{42}, "rpc error 42");
  Error mid = Wrap(typed, "call: ");
  // The text mentions `mid`, but the cause is a separate chain ending in the sentinel. That is why
  // the sentinel is found below and the Detail payload is not: lookups follow causes, not text.
  Error outer = Error::Wrapping("outer: " + mid.Message(), Wrap(kSentinel, "lookup: "));
  EXPECT_EQ(mid.Message(), "call: rpc error 42");
  ASSERT_NE(mid.As<Detail>(), nullptr);
  EXPECT_EQ(mid.As<Detail>()->code, 42);
  EXPECT_TRUE(outer.Is(kSentinel));
  EXPECT_FALSE(mid.Is(kSentinel));
  EXPECT_EQ(outer.As<Detail>(), nullptr);
  EXPECT_TRUE(mid.Cause().Is(typed));
}

TEST(Error, SameTextIsNotSameIdentity) {
  Error other = Error::New(kSentinel.Message());
  EXPECT_FALSE(other.Is(kSentinel));
  EXPECT_TRUE(kSentinel.Is(kSentinel));
}

TEST(Error, ResultCarriesValueOrError) {
  auto f = [](bool ok) -> Result<int> {
    if (ok) return 7;
    return Fail(kSentinel);
  };
  EXPECT_EQ(*f(true), 7);
  EXPECT_TRUE(f(false).error().Is(kSentinel));
}

// The death test runs the statement in a child process, so the abort does not end the test run.
TEST(ErrorDeathTest, FatalPrintsAndAborts) {
  EXPECT_DEATH(Fatal("Assert failed"), "Assert failed");
}

}  // namespace
}  // namespace core
