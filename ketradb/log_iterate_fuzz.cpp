// Fuzz target: arbitrary bytes as a whole log file (a memtable or value-log file), walked by
// IterateLog plain and with a data key, with and without AcceptLogDamage. The walk must never
// crash, hang or read outside the bytes, and what it reports must be consistent: the valid end
// lies inside the file, every entry delivered lies before it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ketradb/base/log_entry.h"
#include "ketradb/log_iterate.h"
#include "ketradb/options.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void Walk(std::span<const uint8_t> data, const ketradb::KVCipher& cipher, bool accept_damage) {
  ketradb::Options opt;
  opt.AcceptLogDamage = accept_damage;
  uint64_t last_end = ketradb::kLogFileHeaderSize;
  uint32_t sum = 0;
  auto fn = [&](const ketradb::EntryView& e, const ketradb::ValuePointer& vp) -> core::Error {
    // Touch every byte handed out: a view outside the file or the reader's buffer is caught by
    // the sanitizer.
    for (char c : e.Key) sum += uint8_t(c);
    for (char c : e.Value) sum += uint8_t(c);
    Check(!e.Key.empty());
    Check(vp.Offset == e.offset && vp.Len == e.Len());
    Check(uint64_t(vp.Offset) >= last_end && uint64_t(vp.Offset) + vp.Len <= data.size());
    last_end = uint64_t(vp.Offset) + vp.Len;
    return {};
  };
  auto end = ketradb::IterateLog(data, 0, cipher, {.path = "fuzz.mem", .fid = 1}, opt, fn);
  if (end) {
    Check(*end >= ketradb::kLogFileHeaderSize);
    Check(*end <= std::max<uint64_t>(data.size(), ketradb::kLogFileHeaderSize));
    Check(last_end <= *end);
  } else {
    Check(!accept_damage || !end.error().Is(ketradb::ErrLogDamaged));
  }
  (void)sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> file(data, size);
  Walk(file, {}, false);
  Walk(file, {}, true);

  static const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  uint8_t iv[ketradb::kBaseIVSize] = {};
  for (size_t i = 0; i < sizeof iv && 8 + i < size; ++i) iv[i] = data[8 + i];
  auto cipher = ketradb::NewLogCipher(kKey, std::span<const uint8_t, ketradb::kBaseIVSize>(iv));
  Check(cipher.has_value());
  Walk(file, *cipher, false);
  Walk(file, *cipher, true);
  return 0;
}
