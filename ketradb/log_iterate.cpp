#include "ketradb/log_iterate.h"

#include <charconv>
#include <string>
#include <vector>

#include "ketradb/base/errors.h"
#include "ketradb/base/keys.h"
#include "ketradb/base/meta.h"
#include "ketradb/options.h"

namespace ketradb {
namespace {

// The commit timestamp a transaction-end marker's value spells in decimal digits; false when it
// spells none.
bool ParseCommitTs(std::string_view v, uint64_t* ts) {
  if (v.empty()) return false;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), *ts);
  return ec == std::errc() && end == v.data() + v.size();
}

core::Error IterationError(const LogSource& source, const core::Error& err) {
  return core::Error::Wrapping(
      "Iteration function. Path=" + std::string(source.path) + ". Error=" + err.Message(), err);
}

// The one torn-versus-damaged rule. The walk stopped at `stop` (the offset of the entry it could
// not take); `stop_is_entry` tells that a whole entry is there (it broke the transaction
// structure). Returns the offset of the first whole entry at or after the stop, or -1 when none
// follows (a torn tail).
int64_t FirstEntryFromStop(std::span<const uint8_t> data, uint64_t stop, bool stop_is_entry) {
  if (stop_is_entry) return int64_t(stop);
  return FindLogEntry(data, stop + 1);
}

}  // namespace

core::Result<uint32_t> IterateLog(std::span<const uint8_t> data, uint32_t offset,
                                  const KVCipher& decrypt, const LogSource& source,
                                  const Options& opt, const LogEntryFn& fn) {
  if (offset == 0) offset = kLogFileHeaderSize;
  LogEntryReader reader(data, decrypt);
  // Decrypted bytes of the entries not yet delivered (those of the pending transaction).
  LogEntryBuffer plain;
  struct Pending {
    EntryView e;
    ValuePointer vp;
  };
  std::vector<Pending> pending;
  uint64_t pending_ts = 0;
  bool in_txn = false;

  uint32_t valid_end = offset;
  uint64_t pos = offset;
  bool stop_is_entry = false;  // the walk stopped at a whole entry (a structure break)
  for (;;) {
    if (pos > UINT32_MAX) break;  // no entry starts past a u32 offset
    core::Result<EntryView> got = reader.Read(uint32_t(pos), plain);
    if (!got) {
      if (!got.error().Is(ErrTruncate)) return core::Fail(got.error());
      break;
    }
    const EntryView& e = *got;
    const ValuePointer vp{.Fid = source.fid, .Len = e.Len(), .Offset = e.offset};
    const uint64_t next = pos + e.Len();

    if (e.meta & kMetaTxnMember) {
      const uint64_t ts = ParseTs(e.Key);
      if (!in_txn) {
        in_txn = true;
        pending_ts = ts;
      } else if (ts != pending_ts) {
        stop_is_entry = true;
        break;
      }
      pending.push_back({e, vp});
    } else if (e.meta & kMetaTxnEnd) {
      uint64_t ts = 0;
      if (!in_txn || !ParseCommitTs(e.Value, &ts) || ts != pending_ts) {
        stop_is_entry = true;
        break;
      }
      valid_end = uint32_t(next);
      for (const Pending& p : pending) {
        core::Error err = fn(p.e, p.vp);
        if (!err) continue;
        if (err.Is(ErrStopIteration)) break;
        return core::Fail(IterationError(source, err));
      }
      pending.clear();
      plain.Clear();
      in_txn = false;
    } else {
      if (in_txn) {
        stop_is_entry = true;
        break;
      }
      valid_end = uint32_t(next);
      core::Error err = fn(e, vp);
      if (err && !err.Is(ErrStopIteration)) return core::Fail(IterationError(source, err));
      plain.Clear();
    }
    pos = next;
  }

  const int64_t found = FirstEntryFromStop(data, pos, stop_is_entry);
  if (found < 0) return valid_end;  // a torn tail: the log ends at the valid end
  if (!opt.AcceptLogDamage) {
    return core::Fail(Wrapf(ErrLogDamaged,
                            "%.*s is damaged at offset %llu: a whole entry follows at offset %lld "
                            "after the valid end %u; nothing was truncated (set AcceptLogDamage to "
                            "drop everything from offset %u on)",
                            int(source.path.size()), source.path.data(), (unsigned long long)pos,
                            (long long)found, valid_end, valid_end));
  }
  opt.Warningf(
      "Accepting damage in log file %.*s at offset %llu (a whole entry follows at offset %lld): "
      "the log ends at offset %u",
      int(source.path.size()), source.path.data(), (unsigned long long)pos, (long long)found,
      valid_end);
  return valid_end;
}

}  // namespace ketradb
