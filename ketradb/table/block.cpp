/*
 * Splits a raw table block into views by reading its trailer from the end, and checks the stored
 * checksum record on request. Parsing settles only that the trailer fits; the entry offsets and
 * the checksum are not looked at here.
 */
#include "ketradb/table/block.h"

#include "ketradb/base/errors.h"
#include "ketradb/table/checksum.h"

namespace ketradb::table {

core::Error Block::Verify() const {
  auto c = DecodeChecksum(checksum);
  if (!c) return WrapText(c.error(), "unable to unmarshal checksum for block");
  return VerifyChecksum(data, *c);
}

core::Result<std::shared_ptr<Block>> ParseBlock(std::span<const uint8_t> raw, OwnedBytes owned,
                                                uint64_t offset) {
  // From the end: checksum length, checksum record, entry count, entry offsets.
  if (raw.size() < 4) return core::Fail(ErrInvalidChecksumLength);
  const uint64_t chkLen = LoadBE32(raw.data() + raw.size() - 4);
  // The first test keeps the subtraction in the second from wrapping.
  if (chkLen > raw.size() - 4 || raw.size() - 4 - chkLen < 4) {
    return core::Fail(ErrInvalidChecksumLength);
  }
  const size_t dataEnd = raw.size() - 4 - size_t(chkLen);  // end of the entry count
  const uint64_t count = LoadBE32(raw.data() + dataEnd - 4);
  // For 100 raw bytes and a 20-byte record, dataEnd is 76, so at most 18 entries pass.
  if (4 * count > dataEnd - 4) return core::Fail(ErrInvalidChecksumLength);
  auto b = std::make_shared<Block>();
  b->offset = offset;
  b->owned = std::move(owned);
  b->data = raw.subspan(0, dataEnd);
  b->checksum = raw.subspan(dataEnd, size_t(chkLen));
  b->numEntries = uint32_t(count);
  b->entriesIndexStart = uint32_t(dataEnd - 4 - 4 * count);
  return b;
}

}  // namespace ketradb::table
