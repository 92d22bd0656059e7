/*
 * Checks the versioned key format: a user key followed by eight bytes holding the bitwise
 * complement of the version, big-endian. Keys are built with KeyWithTs, taken apart with ParseKey
 * and ParseTs, and ordered with CompareKeys, where a larger version of the same user key sorts
 * earlier. The tests share no state, and the random ones use fixed seeds, so a failure repeats on
 * the next run.
 */
#include "ketradb/base/keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <set>
#include <vector>

namespace ketradb {
namespace {

// Reduces a comparison result to -1, 0 or 1, so the tests depend on its sign and not its
// magnitude.
int Sign(int c) { return (c > 0) - (c < 0); }

TEST(VersionedKeyTest, LayoutIsUserKeyThenComplementedVersionBigEndian) {
  // The explicit length 9 is one key byte plus the eight-byte suffix; ~1 ends in 0xFE.
  EXPECT_EQ(KeyWithTs("a", 1), std::string("a\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFE", 9));
  EXPECT_EQ(KeyWithTs("k", 0), std::string("k\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 9));
  EXPECT_EQ(KeyWithTs("", 0x0102030405060708), std::string("\xFE\xFD\xFC\xFB\xFA\xF9\xF8\xF7", 8));
  std::string buf = "prefix";
  AppendKeyWithTs(&buf, "a", 1);
  EXPECT_EQ(buf, "prefix" + KeyWithTs("a", 1));
}

TEST(VersionedKeyTest, ParseTsRoundTripsEveryVersion) {
  std::mt19937_64 rng(1);
  std::vector<uint64_t> versions = {0,
                                    1,
                                    2,
                                    255,
                                    256,
                                    std::numeric_limits<uint64_t>::max(),
                                    std::numeric_limits<uint64_t>::max() - 1};
  for (int i = 0; i < 200; ++i) versions.push_back(rng());
  for (uint64_t v : versions) {
    const std::string k = KeyWithTs("user-key", v);
    EXPECT_EQ(ParseTs(k), v);
    EXPECT_EQ(ParseKey(k), "user-key");
  }
}

// Length alone decides here: eight zero bytes parse as version 0 although un-complementing them
// would give 2^64 - 1. An empty user key therefore does not get its version back from ParseTs.
TEST(VersionedKeyTest, KeysOfEightBytesOrFewerHaveNoVersion) {
  for (size_t n = 0; n <= 8; ++n) {
    const std::string k(n, '\x00');  // complement of all-zero would be the largest version
    EXPECT_EQ(ParseTs(k), 0u) << n;
  }
  // Shorter than the suffix: the key is its own user-key part.
  EXPECT_EQ(ParseKey("abc"), "abc");
  EXPECT_EQ(ParseKey(std::string(8, 'x')), "");
  EXPECT_EQ(ParseKey(""), "");
}

TEST(VersionedKeyTest, NewestVersionSortsFirstAndUserKeyDecidesFirst) {
  EXPECT_LT(CompareKeys(KeyWithTs("k", 5), KeyWithTs("k", 3)), 0);
  EXPECT_GT(CompareKeys(KeyWithTs("k", 3), KeyWithTs("k", 5)), 0);
  EXPECT_EQ(CompareKeys(KeyWithTs("k", 3), KeyWithTs("k", 3)), 0);
  // "a" at any version sorts before "ab" at any version, even though the suffix of "a"
  // starts with 0xFF bytes and "b" is 0x62.
  for (uint64_t va : {0ull, 1ull, ~0ull}) {
    for (uint64_t vb : {0ull, 1ull, ~0ull}) {
      EXPECT_LT(CompareKeys(KeyWithTs("a", va), KeyWithTs("ab", vb)), 0);
      EXPECT_GT(CompareKeys(KeyWithTs("ab", vb), KeyWithTs("a", va)), 0);
    }
  }
  // Unsigned bytes: 0x80 sorts after 0x7F.
  EXPECT_LT(CompareKeys(KeyWithTs("\x7F", 1), KeyWithTs("\x80", 1)), 0);
}

TEST(VersionedKeyTest, CompareKeysMatchesUserKeyThenDescendingVersion) {
  std::mt19937_64 rng(2);
  auto random_key = [&] {
    std::string k(rng() % 4, '\0');
    // Few letters and at most three of them make equal user keys common, so the version tie-break
    // is really reached. 0x00 and 0xFF are included because suffix bytes take these values too.
    for (char& c : k) c = char("ab\x00\xFF"[rng() % 4]);
    return k;
  };
  for (int i = 0; i < 5000; ++i) {
    const std::string a = random_key(), b = random_key();
    // About a quarter of the versions come from the top three values and the rest from 0 to 4,
    // which gives both ties and extreme distances.
    const uint64_t va = rng() % 4 == 0 ? ~0ull - rng() % 3 : rng() % 5;
    const uint64_t vb = rng() % 4 == 0 ? ~0ull - rng() % 3 : rng() % 5;
    // std::string compares its chars as unsigned bytes, so it is a valid model for 0xFF as well.
    int want = Sign(a.compare(b));
    if (want == 0) want = va > vb ? -1 : (va < vb ? 1 : 0);
    const std::string ka = KeyWithTs(a, va), kb = KeyWithTs(b, vb);
    ASSERT_EQ(Sign(CompareKeys(ka, kb)), want) << a << "@" << va << " vs " << b << "@" << vb;
    ASSERT_EQ(SameKey(ka, kb), a == b);
  }
}

TEST(VersionedKeyTest, SeekToKeyWithTsFindsNewestVersionAtOrBelowReadTs) {
  auto less = [](const std::string& x, const std::string& y) { return CompareKeys(x, y) < 0; };
  std::set<std::string, decltype(less)> stored(less);
  for (uint64_t v : {2, 5, 9}) stored.insert(KeyWithTs("k", v));
  stored.insert(KeyWithTs("j", 7));
  stored.insert(KeyWithTs("l", 1));
  struct Case {
    uint64_t read_ts;
    std::string want_key;
    uint64_t want_version;
  } cases[] = {{10, "k", 9}, {9, "k", 9}, {8, "k", 5}, {5, "k", 5}, {2, "k", 2}, {1, "l", 1}};
  for (const Case& c : cases) {
    // The stored order is j@7, k@9, k@5, k@2, l@1. Reading at 8 lands between k@9 and k@5 and
    // yields k@5. Reading at 1 passes k@2 and yields l@1, so whoever seeks must still compare the
    // user key.
    auto it = stored.lower_bound(KeyWithTs("k", c.read_ts));
    ASSERT_NE(it, stored.end());
    EXPECT_EQ(ParseKey(*it), c.want_key) << c.read_ts;
    EXPECT_EQ(ParseTs(*it), c.want_version) << c.read_ts;
  }
  // KeyWithTs(k, 0) is the last position of k: every version of k sorts at or before it.
  auto last = stored.upper_bound(KeyWithTs("k", 0));
  EXPECT_EQ(ParseKey(*last), "l");
}

TEST(VersionedKeyTest, MalformedShortKeysStillHaveATotalOrder) {
  // Keys from a damaged file can be shorter than the suffix; comparing them must be safe and
  // consistent (sorting needs a strict weak order).
  std::vector<std::string> keys = {"",
                                   "a",
                                   "ab",
                                   std::string(7, '\xFF'),
                                   std::string(8, '\x00'),
                                   KeyWithTs("a", 3),
                                   KeyWithTs("", 1),
                                   KeyWithTs("ab", 0)};
  for (const auto& x : keys) {
    EXPECT_EQ(CompareKeys(x, x), 0);
    for (const auto& y : keys) {
      EXPECT_EQ(Sign(CompareKeys(x, y)), -Sign(CompareKeys(y, x))) << x << " " << y;
      for (const auto& z : keys) {
        // Transitivity, checked over every triple, including mixes of short and well-formed keys.
        if (CompareKeys(x, y) < 0 && CompareKeys(y, z) < 0) {
          EXPECT_LT(CompareKeys(x, z), 0);
        }
      }
    }
  }
  EXPECT_FALSE(SameKey("abc", "abd"));
  EXPECT_TRUE(SameKey("abc", "abc"));
}

TEST(VersionedKeyTest, ReservedKeys) {
  EXPECT_EQ(kInternalKeyPrefix.size(), 8u);
  // TxnEndMarker builds its log entry key from this text, so changing it changes stored bytes. The
  // eight-byte prefix plus "txn" gives the 11 below.
  EXPECT_EQ(kTxnKey, "!ketrdb!txn");
  EXPECT_EQ(kTxnKey.size(), 11u);
  EXPECT_EQ(kBannedNsKey.size(), 14u);
  EXPECT_TRUE(kTxnKey.starts_with(kInternalKeyPrefix));
  EXPECT_TRUE(kBannedNsKey.starts_with(kInternalKeyPrefix));
}

}  // namespace
}  // namespace ketradb
