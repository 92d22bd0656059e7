// Fuzz target: arbitrary bytes as a value-log file and a discard statistics file found at open,
// then value pointers decoded from the input read through them. Opening recovers or refuses the
// files, reads answer a value or an error; never a crash, hang or read outside the files.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ketradb/value_log.h"

namespace {

const std::string& Dir() {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vlogfuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
  }();
  return dir;
}

void Write(const std::string& path, const uint8_t* data, size_t n) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), std::streamsize(n));
}

}  // namespace

// Input: flags u8 | discard length u16 | discard bytes | pointer count u8 | pointers (12 bytes
// each) | the rest = the value-log file 000001.vlog.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint8_t flags = data[0];
  size_t pos = 1;
  const size_t dlen = std::min<size_t>(size_t(data[1]) | size_t(data[2]) << 8, size - 3);
  pos = 3;
  const uint8_t* discard = data + pos;
  pos += dlen;
  size_t nptr = pos < size ? data[pos++] : 0;
  nptr = std::min(nptr, (size - pos) / 12);
  const uint8_t* ptrs = data + pos;
  pos += nptr * 12;

  for (const auto& e : std::filesystem::directory_iterator(Dir())) {
    std::filesystem::remove(e.path());
  }
  Write(Dir() + "/000001.vlog", data + pos, size - pos);
  if (flags & 4) Write(Dir() + "/DISCARD", discard, dlen);

  ketradb::Options opt = ketradb::DefaultOptions(Dir()).WithLogger(nullptr);
  opt.ValueLogFileSize = 1 << 20;
  opt.ValueThreshold = 16;
  opt.AcceptLogDamage = flags & 1;
  opt.ReadOnly = flags & 2;
  opt.VerifyValueChecksum = flags & 8;
  if (ketradb::checkAndSetOptions(opt)) std::abort();
  auto vlog = ketradb::ValueLog::Open(opt, nullptr, nullptr);
  if (!vlog) return 0;
  for (size_t i = 0; i < nptr; ++i) {
    ketradb::ValuePointer vp;
    vp.Decode(std::span<const uint8_t>(ptrs + 12 * i, 12));
    auto r = (*vlog)->Read(vp);
    if (r) {
      size_t sum = 0;
      for (char c : r->value()) sum += uint8_t(c);
      (void)sum;
    }
  }
  if (auto* ds = (*vlog)->discard_stats()) {
    ds->Update(uint64_t(flags) + 1, 5);
    (void)ds->Slots();
  }
  (void)(*vlog)->Close();
  return 0;
}
