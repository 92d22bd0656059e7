#include "ketradb/skiplist/arena.h"

#include <gtest/gtest.h>

#include <string>

#include "ketradb/skiplist/node.h"

namespace ketradb {
namespace {

TEST(ArenaTest, NodesAreAlignedAndFitTheirReservation) {
  Arena arena(4096);
  EXPECT_EQ(arena.size(), 1u);
  // Keys of odd sizes in between push the next free offset off any multiple of 8.
  for (int height : {1, 20, 3, 1, 7, 2}) {
    const uint32_t before = arena.size();
    const uint32_t offset = arena.putNode(height);
    const uint32_t after = arena.size();
    EXPECT_EQ(after - before, 4u * height + 23) << "height " << height;
    EXPECT_EQ(offset % 8, 0u);
    EXPECT_GE(offset, before);
    EXPECT_LE(offset + kNodeFixedSize + 4u * height, after);
    arena.putKey(std::string(size_t(height), 'k'));
  }
}

TEST(ArenaTest, KeysAndValuesReadBackAsViewsIntoTheArena) {
  Arena arena(256);
  const uint32_t keyOffset = arena.putKey("some-key");
  const ValueStruct in{.Meta = 0x02, .UserMeta = 7, .ExpiresAt = 300, .Value = "twelve bytes"};
  const uint32_t valOffset = arena.putVal(in);
  EXPECT_EQ(arena.size(), 1u + 8 + 16);  // 02 07 AC 02 + 12 value bytes

  EXPECT_EQ(arena.getKey(keyOffset, 8), "some-key");
  const ValueStruct out = arena.getVal(valOffset, in.EncodedSize());
  EXPECT_EQ(out, in);
  EXPECT_EQ(static_cast<const void*>(out.Value.data()), arena.at(valOffset + 4));
}

TEST(ArenaTest, AllocationUpToTheCapacityIsAllowed) {
  Arena arena(10);
  arena.putKey("123456789");  // n: 1 -> 10 == capacity
  EXPECT_EQ(arena.size(), 10u);
  arena.putKey("");  // reserves nothing
  EXPECT_EQ(arena.size(), 10u);
}

TEST(ArenaDeathTest, AllocationPastTheCapacityIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Arena arena(100);
        arena.putKey(std::string(100, 'x'));
      },
      "Arena too small, toWrite:100 newTotal:101 limit:100");
  // A request near 4 GiB must not wrap the 32-bit offset and slip through.
  EXPECT_DEATH(
      {
        Arena arena(64);
        arena.putKey("abc");
        // Never read: the allocation fails first. EncodedSize() = 3 + len = UINT32_MAX.
        static const char byte = 0;
        ValueStruct huge;
        huge.Value = std::string_view(&byte, UINT32_MAX - 3);
        arena.putVal(huge);
      },
      "Arena too small, toWrite:4294967295 newTotal:4294967299 limit:64");
}

}  // namespace
}  // namespace ketradb
