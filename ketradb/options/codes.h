#pragma once
// Numeric option codes shared by the engine's options and its table format. The values are part
// of the engine's configuration surface and of what table readers expect: never renumber them.
//
// Thread safety: constants only.
#include <cstdint>

namespace ketradb::options {

// Block compression of tables. Other values are refused by the table code.
enum class CompressionType : uint32_t {
  kNone = 0,
  kSnappy = 1,  // raw Snappy blocks (the default)
  kZSTD = 2,    // one Zstandard frame per block
};

// When table checksums are verified.
enum class ChecksumVerificationMode : int {
  kVerifyNone = 0,                     // never (the index checksum is still checked at open)
  kVerifyOnTableOpen = 1,              // every block once, when the table is opened
  kVerifyOnBlockRead = 2,              // each block read from the file
  kVerifyOnTableOpenAndBlockRead = 3,  // both
};

}  // namespace ketradb::options
