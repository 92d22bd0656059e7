/*
 * Stores patterns as paths of nodes, one node per prefix byte, where an ignored position goes
 * through a single wildcard child instead of the byte's own. AddMatch and DeleteMatch parse the
 * ignore list the same way and so walk the same path. Get follows the byte child and the wildcard
 * child and gathers the ids it passes.
 */
#include "ketradb/trie/trie.h"

#include <algorithm>
#include <charconv>

#include "core/strings.h"
#include "ketradb/base/errors.h"

namespace ketradb {
namespace {

std::string_view trimSpaces(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// A non-negative decimal position.
core::Result<uint64_t> parsePosition(std::string_view s) {
  uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return core::Fail(core::New("parsing " + core::Quote(s) + ": value out of range"));
  }
  // from_chars stops at the first character that is no digit, so the ptr test refuses input such
  // as 12x.
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) {
    return core::Fail(core::New("parsing " + core::Quote(s) + ": invalid syntax"));
  }
  return v;
}

core::Error invalidRange(std::string_view part) {
  return Errorf("Invalid range: %.*s", int(part.size()), part.data());
}

}  // namespace

// The text "0, 2-4" gives the ranges (0,0) and (2,4), both ends included. Blank text gives no
// ranges. Overlapping and unordered ranges are kept as they are, since Ignored tries them in turn.
core::Result<ignoreBytes> ignoreBytes::Parse(std::string_view text) {
  ignoreBytes out;
  const std::string_view all = trimSpaces(text);
  if (all.empty()) return out;
  auto fail = [&](core::Error cause) {
    return core::Fail(core::Error::Wrapping(
        "while parsing ignore bytes: " + std::string(text) + ": " + cause.Message(), cause));
  };
  size_t from = 0;
  while (true) {
    const size_t comma = all.find(',', from);
    const std::string_view raw =
        all.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
    const std::string_view part = trimSpaces(raw);
    // An empty item is an error, so "1,,3" and a trailing comma as in "1," are both refused.
    if (part.empty()) return fail(invalidRange(raw));
    const size_t minus = part.find('-');
    if (minus != std::string_view::npos && part.find('-', minus + 1) != std::string_view::npos) {
      return fail(invalidRange(raw));
    }
    if (minus == std::string_view::npos) {
      auto pos = parsePosition(part);
      if (!pos) return fail(pos.error());
      out.ranges_.emplace_back(*pos, *pos);
    } else {
      auto start = parsePosition(trimSpaces(part.substr(0, minus)));
      if (!start) return fail(start.error());
      auto end = parsePosition(trimSpaces(part.substr(minus + 1)));
      if (!end) return fail(end.error());
      // A range that ends before it starts names nothing: almost surely a typing slip, and a
      // pattern that silently matches differently from what was meant is worse than a refusal.
      if (*end < *start) return fail(invalidRange(raw));
      out.ranges_.emplace_back(*start, *end);
    }
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  return out;
}

bool ignoreBytes::Ignored(size_t pos) const {
  for (const auto& [start, end] : ranges_) {
    if (pos >= start && pos <= end) return true;
  }
  return false;
}

Trie::Trie() : root_(std::make_unique<node>()) {}
Trie::~Trie() {
  // Taken apart from the leaves' side without recursion: a long pattern is a deep chain.
  std::vector<std::unique_ptr<node>> stack;
  stack.push_back(std::move(root_));
  while (!stack.empty()) {
    std::unique_ptr<node> n = std::move(stack.back());
    stack.pop_back();
    // The children are moved to the stack before the node itself dies at the end of the turn, so
    // its destructor finds nothing left to destroy below it.
    for (auto& [b, child] : n->children) stack.push_back(std::move(child));
    if (n->ignore) stack.push_back(std::move(n->ignore));
  }
}

core::Error Trie::AddMatch(const Match& m, uint64_t id) {
  // Parsing comes first, so a bad ignore list leaves the trie unchanged.
  auto ig = ignoreBytes::Parse(m.IgnoreBytes);
  if (!ig) return ig.error();
  node* n = root_.get();
  for (size_t i = 0; i < m.Prefix.size(); i++) {
    // next refers to the owning slot, so a missing node is created in place. Prefix abc with
    // position 1 ignored goes through a, the wildcard child and c; ignored positions past the
    // prefix have no effect.
    std::unique_ptr<node>& next =
        ig->Ignored(i) ? n->ignore : n->children[static_cast<uint8_t>(m.Prefix[i])];
    if (!next) next = std::make_unique<node>();
    n = next.get();
  }
  n->ids.push_back(id);
  return {};
}

core::Error Trie::DeleteMatch(const Match& m, uint64_t id) {
  auto ig = ignoreBytes::Parse(m.IgnoreBytes);
  if (!ig) return ig.error();
  // The path from the root, so that emptied nodes can be pruned from the end back.
  std::vector<node*> path{root_.get()};
  for (size_t i = 0; i < m.Prefix.size(); i++) {
    node* n = path.back();
    node* next = nullptr;
    if (ig->Ignored(i)) {
      next = n->ignore.get();
    } else if (auto it = n->children.find(static_cast<uint8_t>(m.Prefix[i]));
               it != n->children.end()) {
      next = it->second.get();
    }
    if (next == nullptr) return {};
    path.push_back(next);
  }
  std::vector<uint64_t>& ids = path.back()->ids;
  if (auto it = std::find(ids.begin(), ids.end(), id); it != ids.end()) ids.erase(it);
  // Goes from the end towards the root and stops at the first node still in use, since its
  // ancestors are then needed too. The last turn is i = 1, so the root is never removed.
  for (size_t i = m.Prefix.size(); i > 0; i--) {
    node* child = path[i];
    if (!child->unused()) break;
    node* parent = path[i - 1];
    if (ig->Ignored(i - 1)) {
      parent->ignore.reset();
    } else {
      parent->children.erase(static_cast<uint8_t>(m.Prefix[i - 1]));
    }
  }
  return {};
}

std::vector<uint64_t> Trie::Get(std::string_view key) const {
  std::vector<uint64_t> out;
  // Depth-first over (node, position in key) without recursion: a key may be long. Each node
  // sits at one depth of a tree, so every node is visited at most once.
  std::vector<std::pair<const node*, size_t>> stack{{root_.get(), 0}};
  while (!stack.empty()) {
    const auto [n, pos] = stack.back();
    stack.pop_back();
    // Ids are taken at every node reached, not just at the key's end, so a pattern ab is found for
    // the key abc.
    out.insert(out.end(), n->ids.begin(), n->ids.end());
    if (pos >= key.size()) continue;
    if (n->ignore) stack.emplace_back(n->ignore.get(), pos + 1);
    if (auto it = n->children.find(static_cast<uint8_t>(key[pos])); it != n->children.end()) {
      stack.emplace_back(it->second.get(), pos + 1);
    }
  }
  // The same id can sit under several matching patterns, so the result is sorted and duplicates
  // are dropped.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool Trie::Empty() const { return root_->unused(); }

}  // namespace ketradb
