/*
 * Two 32-byte draws must succeed and differ; equal ones are practically impossible.
 */
#include "core/random.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(Random, FillsAndDiffers) {
  std::vector<uint8_t> a(32), b(32);
  ASSERT_FALSE(RandomBytes(a));
  ASSERT_FALSE(RandomBytes(b));
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace core
