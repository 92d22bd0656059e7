#include "ketradb/skiplist/skiplist.h"

#include <string>

#include "core/error.h"
#include "core/random.h"
#include "ketradb/base/errors.h"
#include "ketradb/base/keys.h"

namespace ketradb {

namespace {

// A further level is taken while a uniform u32 is at most this: probability 1/3 per level.
constexpr uint32_t kHeightIncrease = UINT32_MAX / 3;

// A fast per-thread generator (xorshift64*) seeded once from the system's random source; heights
// need to be unpredictable in distribution only, not secret.
uint32_t FastRandom() {
  thread_local uint64_t state = [] {
    uint64_t seed = 0;
    core::Error err = core::RandomBytes(std::span(reinterpret_cast<uint8_t*>(&seed), sizeof seed));
    if (err || seed == 0) seed = reinterpret_cast<uintptr_t>(&seed) | 1;
    return seed;
  }();
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return uint32_t((state * 0x2545F4914F6CDD1DULL) >> 32);
}

int randomHeight() {
  int h = 1;
  while (h < kMaxHeight && FastRandom() <= kHeightIncrease) ++h;
  return h;
}

}  // namespace

Skiplist* NewSkiplist(int64_t arenaSize) {
  AssertTrue(arenaSize >= 0 && arenaSize <= kMaxArenaSize);
  return new Skiplist(uint32_t(arenaSize));
}

Skiplist::Skiplist(uint32_t arenaSize) : arena_(arenaSize) {
  head_ = newNode({}, ValueStruct{}, kMaxHeight);
}

void Skiplist::IncrRef() {
  const int32_t prev = ref_.fetch_add(1, std::memory_order_relaxed);
  if (prev <= 0) [[unlikely]] {
    core::Fatal("Skiplist::IncrRef on a released list (reference count " + std::to_string(prev) +
                ")");
  }
}

void Skiplist::DecrRef() {
  const int32_t prev = ref_.fetch_sub(1, std::memory_order_acq_rel);
  if (prev > 1) return;
  if (prev != 1) [[unlikely]] {
    core::Fatal("Skiplist::DecrRef on a released list (reference count " + std::to_string(prev) +
                ")");
  }
  // A late IncrRef/DecrRef (a reference dropped twice) now finds a count far below zero.
  ref_.store(kReleasedRef, std::memory_order_relaxed);
  if (on_close_) on_close_();
  delete this;
}

std::string_view Skiplist::keyOf(uint32_t offset) const {
  const NodeRef n = node(offset);
  return arena_.getKey(n.keyOffset(), n.keySize());
}

ValueStruct Skiplist::valueOf(uint32_t offset) const {
  const uint64_t word = node(offset).value();
  return arena_.getVal(ValueWordOffset(word), ValueWordSize(word));
}

uint32_t Skiplist::newNode(std::string_view key, const ValueStruct& v, int height) {
  const uint32_t offset = arena_.putNode(height);
  const uint32_t keyOffset = arena_.putKey(key);
  const uint32_t valOffset = arena_.putVal(v);
  node(offset).Init(keyOffset, uint16_t(key.size()), uint16_t(height),
                    EncodeValueWord(valOffset, v.EncodedSize()));
  return offset;
}

void Skiplist::setValue(uint32_t offset, const ValueStruct& v) {
  const uint32_t valOffset = arena_.putVal(v);
  node(offset).setValue(EncodeValueWord(valOffset, v.EncodedSize()));
}

void Skiplist::raiseHeight(int height) {
  int current = listHeight();
  while (height > current) {
    // On failure `current` is reloaded; stop once someone raised it to at least `height`.
    if (height_.compare_exchange_weak(current, height, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
      return;
    }
  }
}

Skiplist::Splice Skiplist::findSpliceForLevel(std::string_view key, uint32_t before, int level,
                                              uint32_t greater) const {
  for (;;) {
    const uint32_t next = nextOf(before, level);
    if (next == 0 || next == greater) return {before, next};
    const int cmp = CompareKeys(key, keyOf(next));
    if (cmp == 0) return {next, next};
    if (cmp < 0) return {before, next};
    before = next;
  }
}

Skiplist::Near Skiplist::findNear(std::string_view key, bool less, bool allowEqual) const {
  uint32_t x = head_;
  int level = listHeight() - 1;
  // The answer when the search ends at level 0 just after `x`, looking for a smaller node.
  const auto current = [&]() -> Near { return {x == head_ ? 0 : x, false}; };
  uint32_t compared = 0;  // the node `cmp` was computed against
  int cmp = 0;
  for (;;) {
    const uint32_t next = nextOf(x, level);
    if (next == 0) {
      if (level > 0) {
        --level;
        continue;
      }
      return less ? current() : Near{0, false};
    }
    // After going down, the successor is often the node just compared one level up.
    if (next != compared) {
      cmp = CompareKeys(key, keyOf(next));
      compared = next;
    }
    if (cmp > 0) {
      x = next;
      continue;
    }
    if (cmp == 0) {
      if (allowEqual) return {next, true};
      if (!less) return {nextOf(next, 0), false};
    }
    // key < next's key, or equal while looking for a strictly smaller node.
    if (level > 0) {
      --level;
      continue;
    }
    if (!less) return {next, false};
    return current();
  }
}

uint32_t Skiplist::findLast() const {
  uint32_t x = head_;
  int level = listHeight() - 1;
  for (;;) {
    const uint32_t next = nextOf(x, level);
    if (next != 0) {
      x = next;
    } else if (level > 0) {
      --level;
    } else {
      return x == head_ ? 0 : x;
    }
  }
}

void Skiplist::Put(std::string_view key, const ValueStruct& v) {
  // prev[i]/next[i]: the splice of `key` at level i; prev[i] == 0 for levels not computed yet.
  uint32_t prev[kMaxHeight + 1] = {};
  uint32_t next[kMaxHeight + 1] = {};
  const int listH = listHeight();
  prev[listH] = head_;
  for (int i = listH - 1; i >= 0; --i) {
    const Splice s = findSpliceForLevel(key, prev[i + 1], i, next[i + 1]);
    if (s.before == s.next) {
      setValue(s.next, v);
      return;
    }
    prev[i] = s.before;
    next[i] = s.next;
  }

  const int height = randomHeight();
  const uint32_t x = newNode(key, v, height);
  raiseHeight(height);

  // Link x bottom-up, so that a node reachable at level i is reachable at every lower level.
  for (int i = 0; i < height; ++i) {
    if (prev[i] == 0) {
      // Above the old list height (prev[listH] is the head): such levels are sparse, so search
      // from the head. Level 0 and 1 are always covered by the first search.
      AssertTrue(i > 1);
      const Splice s = findSpliceForLevel(key, head_, i);
      // An equal key would have been found at level 0 above.
      AssertTrue(s.before != s.next);
      prev[i] = s.before;
      next[i] = s.next;
    }
    for (;;) {
      node(x).setNextUnpublished(i, next[i]);
      if (node(prev[i]).casNext(i, next[i], x)) break;
      // Another insert changed this link: recompute the splice from the old predecessor.
      const Splice s = findSpliceForLevel(key, prev[i], i);
      if (s.before == s.next) {
        if (i != 0) core::Fatal("Equality can happen only on base level: " + std::to_string(i));
        setValue(s.next, v);
        return;
      }
      prev[i] = s.before;
      next[i] = s.next;
    }
  }
}

ValueStruct Skiplist::Get(std::string_view key) const {
  const Near n = findNear(key, /*less=*/false, /*allowEqual=*/true);
  if (n.node == 0) return {};
  const std::string_view found = keyOf(n.node);
  if (!SameKey(key, found)) return {};
  ValueStruct v = valueOf(n.node);
  v.Version = ParseTs(found);
  return v;
}

Skiplist::Iterator Skiplist::NewIterator() { return Iterator(this); }

Skiplist::UniIterator Skiplist::NewUniIterator(bool reversed) {
  return UniIterator(Iterator(this), reversed);
}

}  // namespace ketradb
