#pragma once
// Trie: the subscription index. Each subscriber's patterns (Match) are paths of a byte trie;
// a path step is either one exact byte or the wildcard child (`ignore`) that stands for any byte
// at that position. Get(key) returns the ids of every pattern that is a prefix of the key, with
// wildcard positions matching whatever byte the key has there.
//
// A Match's IgnoreBytes names the positions of Prefix that match any byte: comma-separated
// parts, each one position ("7") or an inclusive range ("0-3"), spaces around numbers and parts
// allowed ("0-3, 7"). An empty text ignores nothing. Positions at or past the end of the prefix
// have no effect.
//
// Thread safety: none; the publisher guards its Trie with its own mutex.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace ketradb {

// One subscription pattern.
struct Match {
  std::string Prefix;
  std::string IgnoreBytes;  // e.g. "0-3, 7"; empty: every byte of Prefix must match exactly
};

// The positions a Match's IgnoreBytes names, as inclusive ranges in the order given.
class ignoreBytes {
 public:
  // Errors: "Invalid range: %s" for an empty part, a part with more than one minus sign, or a
  // range whose end is before its start; the number error for a number that does not parse;
  // both wrapped "while parsing ignore bytes: <text>: ".
  static core::Result<ignoreBytes> Parse(std::string_view text);
  bool Ignored(size_t pos) const;

 private:
  std::vector<std::pair<uint64_t, uint64_t>> ranges_;
};

class Trie {
 public:
  Trie();
  ~Trie();
  Trie(const Trie&) = delete;
  Trie& operator=(const Trie&) = delete;

  // Adds `id` at the end of m's path, creating the nodes it lacks. Errors: ignoreBytes::Parse's
  // (nothing added).
  core::Error AddMatch(const Match& m, uint64_t id);
  // Removes one occurrence of `id` at the end of m's path and prunes the nodes left with no
  // children, no wildcard child and no ids. A path that is not in the trie is no error.
  // Errors: ignoreBytes::Parse's (nothing removed).
  core::Error DeleteMatch(const Match& m, uint64_t id);
  // The ids whose pattern matches `key`, ascending, each once.
  std::vector<uint64_t> Get(std::string_view key) const;
  // No pattern at all.
  bool Empty() const;

 private:
  struct node {
    std::map<uint8_t, std::unique_ptr<node>> children;
    std::unique_ptr<node> ignore;
    std::vector<uint64_t> ids;
    bool unused() const { return children.empty() && !ignore && ids.empty(); }
  };
  std::unique_ptr<node> root_;
};

}  // namespace ketradb
