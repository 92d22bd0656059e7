// Fuzz target for the key registry's file parser and DataKey decoder (libFuzzer). Needs a clang
// whose C++ library has std::expected (clang 14 with this machine's libstdc++ has not), e.g.:
//   clang++ -std=c++2b -fsanitize=fuzzer,address,undefined -I. ketradb/key_registry_fuzz.cpp \
//     ketradb/key_registry_format.cpp ketradb/base/{cipher,checksum,errors}.cpp core/error.cpp \
//     -lcrypto++ -lxxhash
// The entry point can also be driven by any loop of generated inputs built with g++ and ASan.
// The first input byte picks the master key (none, 16, 24 or 32 bytes); the rest is the file.
// Any outcome is fine except a crash, a sanitizer report, or a success that claims bytes it was
// not given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "ketradb/key_registry_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const size_t kKeyLengths[] = {0, 16, 24, 32};
  const std::vector<uint8_t> master(kKeyLengths[data[0] % 4], 0x42);
  const std::span<const uint8_t> file(data + 1, size - 1);
  auto parsed = ketradb::ParseKeyRegistry(file, master);
  if (parsed && (parsed->whole_size > file.size() || parsed->whole_size < 28)) std::abort();
  (void)ketradb::DecodeDataKey(file);
  return 0;
}
