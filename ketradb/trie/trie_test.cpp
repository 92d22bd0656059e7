/*
 * Exercises the subscription index from outside: matching rules, refused patterns, shared nodes,
 * pruning and very long paths. Tests build their own Trie, register patterns with AddMatch and
 * compare the complete id list from Get. A core::Error converts to true when it holds a failure,
 * so ASSERT_FALSE around AddMatch or DeleteMatch demands success. Empty() shows whether deletion
 * pruned every node.
 */
#include "ketradb/trie/trie.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ketradb {
namespace {

// One row: a pattern, a key, and whether Get must return the pattern's id.
struct MatchCase {
  std::string prefix;
  std::string ignore;
  std::string key;
  bool matches;
};

// The pattern rules: a prefix match, wildcard positions matching any byte, positions past the
// prefix without effect, and keys shorter than the pattern never matching.
TEST(TrieTest, PatternMatchesKeysByPrefixAndWildcards) {
  // For {"xyz", "0-1", "abq"}, positions 0 and 1 accept a and b, but position 2 needs z and finds
  // q, so nothing matches. The rows with \x00 give a length because a plain literal would end at
  // the zero byte.
  const std::vector<MatchCase> cases = {
      {"ab", "0", "ab", true},
      {"ab", "0", "xb", true},
      {"ab", "0", "bb", true},
      {"ab", "0", "abc", true},
      {"ab", "0", "aa", false},
      {"ab", "0", "b", false},
      {"ab", "", "ab", true},
      {"ab", "", "abz", true},
      {"ab", "", "xb", false},
      {"ab", "", "a", false},
      {"", "", "", true},
      {"", "", "anything", true},
      {"abc", "1", "axc", true},
      {"abc", "1", "abd", false},
      {"xyz", "0-1", "abz", true},
      {"xyz", "0-1", "abq", false},
      {"xyz", " 0 - 1 , 2 ", "qqq", true},
      {"abcd", "0, 2", "xbyd", true},
      {"abcd", "0, 2", "xbyz", false},
      {"ab", "1, 5-9", "aq", true},
      {"ab", "7", "ab", true},
      {std::string("\x00\xff", 2), "", std::string("\x00\xff\x01", 3), true},
      {std::string("\x00\xff", 2), "", std::string("\x00\xfe", 2), false},
  };
  for (const MatchCase& c : cases) {
    // A new trie per row keeps an earlier pattern from producing the match.
    Trie t;
    ASSERT_FALSE(t.AddMatch({c.prefix, c.ignore}, 7));
    const std::vector<uint64_t> want =
        c.matches ? std::vector<uint64_t>{7} : std::vector<uint64_t>{};
    EXPECT_EQ(t.Get(c.key), want) << "prefix " << c.prefix << " ignore '" << c.ignore << "' key "
                                  << c.key;
  }
}

// The messages show how a text is cut: "-1" fails on the empty number before the minus sign, "2-"
// on the one after it, and "1, ,2" reports its blank part untrimmed. 99999999999999999999 exceeds
// 18446744073709551615, the largest uint64_t, so it is out of range, not a syntax error.
TEST(TrieTest, IgnoreBytesErrors) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"1-2-3", "while parsing ignore bytes: 1-2-3: Invalid range: 1-2-3"},
      {",5", "while parsing ignore bytes: ,5: Invalid range: "},
      {"5,", "while parsing ignore bytes: 5,: Invalid range: "},
      {"1, ,2", "while parsing ignore bytes: 1, ,2: Invalid range:  "},
      {"3-1", "while parsing ignore bytes: 3-1: Invalid range: 3-1"},
      {"a", "while parsing ignore bytes: a: parsing \"a\": invalid syntax"},
      {"-1", "while parsing ignore bytes: -1: parsing \"\": invalid syntax"},
      {"2-", "while parsing ignore bytes: 2-: parsing \"\": invalid syntax"},
      {"1x", "while parsing ignore bytes: 1x: parsing \"1x\": invalid syntax"},
      {"99999999999999999999",
       "while parsing ignore bytes: 99999999999999999999: parsing \"99999999999999999999\": value "
       "out of range"},
  };
  for (const Case& c : cases) {
    auto parsed = ignoreBytes::Parse(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().Message(), c.message);
    Trie t;
    core::Error err = t.AddMatch({"abcdef", c.text}, 1);
    EXPECT_TRUE(err) << c.text;
    EXPECT_TRUE(t.Empty()) << "a refused pattern adds nothing: " << c.text;
  }
  // Blank text as a whole means no wildcards, while a blank part beside a comma is an error.
  EXPECT_TRUE(ignoreBytes::Parse("").has_value());
  EXPECT_TRUE(ignoreBytes::Parse("   ").has_value());
}

// Several patterns share nodes; Get gives each id once; deleting removes one occurrence and
// prunes what no pattern uses any more, leaving the others intact.
TEST(TrieTest, SeveralPatternsAddAndDelete) {
  Trie t;
  ASSERT_FALSE(t.AddMatch({"ab", ""}, 1));
  ASSERT_FALSE(t.AddMatch({"ab", "0"}, 2));
  ASSERT_FALSE(t.AddMatch({"abc", ""}, 3));
  ASSERT_FALSE(t.AddMatch({"a", ""}, 2));    // a second pattern of subscriber 2
  ASSERT_FALSE(t.AddMatch({"abc", ""}, 3));  // the same pattern twice
  // Id 2 is reached through both "a" and the wildcard path, and id 3 is stored twice.
  EXPECT_EQ(t.Get("abcd"), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(t.Get("xb"), (std::vector<uint64_t>{2}));
  EXPECT_EQ(t.Get("zz"), (std::vector<uint64_t>{}));

  ASSERT_FALSE(t.DeleteMatch({"abc", ""}, 3));
  EXPECT_EQ(t.Get("abc"), (std::vector<uint64_t>{1, 2, 3})) << "one occurrence removed";
  ASSERT_FALSE(t.DeleteMatch({"abc", ""}, 3));
  EXPECT_EQ(t.Get("abc"), (std::vector<uint64_t>{1, 2}));
  ASSERT_FALSE(t.DeleteMatch({"abq", ""}, 3)) << "a path not in the trie is no error";
  ASSERT_FALSE(t.DeleteMatch({"ab", ""}, 9)) << "an id not there is no error";
  EXPECT_TRUE(t.DeleteMatch({"ab", "1-2-3"}, 1)) << "a bad pattern is refused";
  EXPECT_EQ(t.Get("ab"), (std::vector<uint64_t>{1, 2}));

  ASSERT_FALSE(t.DeleteMatch({"ab", "0"}, 2));
  EXPECT_EQ(t.Get("xb"), (std::vector<uint64_t>{}));
  // Id 2 remains because its other pattern, "a", is still a prefix of this key.
  EXPECT_EQ(t.Get("ab"), (std::vector<uint64_t>{1, 2}));
  ASSERT_FALSE(t.DeleteMatch({"ab", ""}, 1));
  ASSERT_FALSE(t.DeleteMatch({"a", ""}, 2));
  EXPECT_TRUE(t.Empty()) << "every node pruned";
  EXPECT_EQ(t.Get("abc"), (std::vector<uint64_t>{}));
}

// A long key against a deep pattern: the lookup walks without recursion.
TEST(TrieTest, LongKeysAndPatterns) {
  Trie t;
  const std::string prefix(60000, 'k');
  // Positions 0 to 59998 are wildcards, so only the last of the 60000 bytes must be k.
  ASSERT_FALSE(t.AddMatch({prefix, "0-59998"}, 4));
  EXPECT_EQ(t.Get(prefix + "tail"), (std::vector<uint64_t>{4}));
  EXPECT_EQ(t.Get(std::string(59999, 'z') + "k"), (std::vector<uint64_t>{4}));
  EXPECT_EQ(t.Get(std::string(60000, 'z')), (std::vector<uint64_t>{}));
  ASSERT_FALSE(t.DeleteMatch({prefix, "0-59998"}, 4));
  EXPECT_TRUE(t.Empty());
}

}  // namespace
}  // namespace ketradb
