/*
 * Pins the exact wording of wrapped and formatted errors, and checks that the cause survives two
 * layers of wrapping, that wrapping a null error stays null, and that a failed assertion ends the
 * process.
 */
#include "ketradb/base/errors.h"

#include <gtest/gtest.h>

namespace ketradb {
namespace {

TEST(EngineErrorsTest, WrapfAddsContextInEngineFormAndKeepsCause) {
  const core::Error inner = Wrapf(ErrTruncate, "while reading entry at %d", 20);
  EXPECT_EQ(inner.Message(), "while reading entry at 20 err: Do truncate");
  // The %d%s must come out unchanged, which shows that WrapText does not treat its context as a
  // format.
  const core::Error outer = WrapText(inner, "while iterating wal: 00001.mem %d%s");
  EXPECT_EQ(outer.Message(),
            "while iterating wal: 00001.mem %d%s err: while reading entry at 20 err: Do truncate");
  EXPECT_TRUE(outer.Is(ErrTruncate));
  EXPECT_FALSE(outer.Is(ErrChecksumMismatch));
  EXPECT_EQ(outer.Cause(), inner);
}

TEST(EngineErrorsTest, WrappingNoErrorIsNoError) {
  EXPECT_TRUE(Wrapf(core::Error{}, "context %d", 1).ok());
  EXPECT_TRUE(WrapText(core::Error{}, "context").ok());
}

TEST(EngineErrorsTest, ErrorfFormatsLongMessages) {
  const std::string big(1000, 'x');
  EXPECT_EQ(Errorf("file with ID: %d not found", 7).Message(), "file with ID: 7 not found");
  // The 1001 characters exceed the 256-byte stack buffer in VSprintf, so this takes its second
  // pass.
  EXPECT_EQ(Errorf("%s!", big.c_str()).Message(), big + "!");
}

TEST(EngineErrorsDeathTest, BrokenInvariantsStopTheProcess) {
  AssertTrue(true);
  Assertf(true, "never formatted %s", "x");
  EXPECT_DEATH(AssertTrue(false), "Assert failed");
  EXPECT_DEATH(Assertf(false, "fid %d is not above maxFid %d", 3, 4),
               "Assert failed: fid 3 is not above maxFid 4");
}

}  // namespace
}  // namespace ketradb
