// Fuzz target: arbitrary bytes as a memtable log file found at open. OpenMemTables must replay
// it into a memtable or refuse it with an error (never crash, hang, overflow the arena or read
// outside the file), and a replayed log is cut at a valid end inside the file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ketradb/memtable.h"

namespace {

const std::string& Dir() {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "memfuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ketradb::Options opt = ketradb::DefaultOptions(Dir()).WithLogger(nullptr);
  opt.MemTableSize = 1 << 14;
  opt.ValueThreshold = 256;
  opt.AcceptLogDamage = data[0] & 1;
  opt.ReadOnly = data[0] & 2;
  if (ketradb::checkAndSetOptions(opt)) std::abort();
  const std::string path = ketradb::MemTableFilePath(Dir(), 1);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), std::streamsize(size - 1));
  }
  {
    auto opened = ketradb::OpenMemTables(opt, nullptr);
    if (opened) {
      for (auto& mt : opened->imm) {
        auto it = mt->sl()->NewIterator();
        size_t n = 0;
        for (it.SeekToFirst(); it.Valid(); it.Next())
          n += it.Key().size() + it.Value().Value.size();
        (void)n;
        mt->KeepLog();
      }
      if (!opt.ReadOnly && std::filesystem::exists(path) &&
          std::filesystem::file_size(path) > size - 1) {
        std::abort();  // a cut never lengthens the file
      }
    }
  }
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return 0;
}
