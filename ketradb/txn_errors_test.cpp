/*
 * Pins the exact text of hex dumps and of Item::String, and checks how Item answers for an inline
 * value and for a pointer without a database.
 */
#include "ketradb/txn_errors.h"

#include <gtest/gtest.h>

#include "ketradb/txn_item.h"

namespace ketradb {
namespace {

TEST(HexDumpTest, LinesOfSixteenBytesWithTheirText) {
  struct Case {
    std::string data;
    std::string dump;
  };
  // The cases cover no input, a short line, a second line at offset 0x10 whose bytes have no
  // printable form, and nine bytes, where the ninth falls just after the middle gap.
  const Case cases[] = {
      {"", ""},
      {"abc", "00000000  61 62 63                                          |abc|\n"},
      {std::string("Go is an open so\x01\x7f\n", 19),
       "00000000  47 6f 20 69 73 20 61 6e  20 6f 70 65 6e 20 73 6f  |Go is an open so|\n"
       "00000010  01 7f 0a                                          |...|\n"},
      {"012345678", "00000000  30 31 32 33 34 35 36 37  38                       |012345678|\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(HexDump(c.data), c.dump) << c.data;
}

TEST(HexDumpTest, TheSizeErrorDumpsAtMost1024Bytes) {
  const std::string key(2000, 'z');
  const std::string msg = exceedsSize("Key", 65000, key).Message();
  EXPECT_TRUE(msg.starts_with("Key with size 2000 exceeded 65000 limit. Key:\n00000000  7a"));
  // 1024 bytes make 64 full lines of equal length, so the total size shows where the dump stops.
  EXPECT_EQ(msg.size(), std::string("Key with size 2000 exceeded 65000 limit. Key:\n").size() +
                            64 * HexDump(std::string(16, 'z')).size());
}

TEST(ItemTest, StringNamesKeyVersionAndMeta) {
  Item item("k\x01", "v", 42, 0, 0x41, 0, nullptr);
  EXPECT_EQ(item.String(), "key=\"k\\x01\", version=42, meta=41");
  EXPECT_EQ(item.ValueCopy().value(), "v");
  Item pointer("k", std::string(12, '\0'), 1, 0, 0x02, 0, nullptr);
  EXPECT_FALSE(pointer.ValueCopy().has_value());  // no value log to read from
}

}  // namespace
}  // namespace ketradb
