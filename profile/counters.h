#pragma once
// Process-wide counters of classical-compat gate traversals, one per classical primitive, for the
// metrics page.
//
// Thread safety: the counters are atomics (relaxed order: they are independent tallies), read and
// advanced from any thread without locks. Invariant: a counter only grows.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace profile {

// The primitives, in the order the metrics page lists them.
enum class ClassicalPrimitive : uint8_t { kAdmin, kBLSAggregate, kKZG, kGroth16, kPairing };

inline constexpr std::array<ClassicalPrimitive, 5> kClassicalPrimitives = {
    ClassicalPrimitive::kAdmin, ClassicalPrimitive::kBLSAggregate, ClassicalPrimitive::kKZG,
    ClassicalPrimitive::kGroth16, ClassicalPrimitive::kPairing};

// The metric label of a primitive: "admin", "bls_aggregate", "kzg", "groth16", "pairing".
std::string_view PrimitiveLabel(ClassicalPrimitive p);

class ClassicalCompatCounters {
 public:
  uint64_t Load(ClassicalPrimitive p) const {
    return counts_[Index(p)].load(std::memory_order_relaxed);
  }
  void Add(ClassicalPrimitive p, uint64_t n = 1) {
    counts_[Index(p)].fetch_add(n, std::memory_order_relaxed);
  }

 private:
  static size_t Index(ClassicalPrimitive p) { return static_cast<size_t>(p); }
  std::array<std::atomic<uint64_t>, kClassicalPrimitives.size()> counts_{};
};

// The one process-wide set of counters.
ClassicalCompatCounters& classicalCompatCounters();

}  // namespace profile
