#include "ketradb/log_iterate.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ketradb/base/errors.h"
#include "ketradb/base/keys.h"
#include "ketradb/base/meta.h"
#include "ketradb/logger.h"
#include "ketradb/options.h"

namespace ketradb {
namespace {

using Bytes = std::vector<uint8_t>;

class RecordingLogger : public Logger {
 public:
  void Log(LogLevel level, std::string_view message) override {
    lines.push_back(std::to_string(static_cast<int>(level)) + ":" + std::string(message));
  }
  std::vector<std::string> lines;
};

Entry TxnEnd(uint64_t ts) { return TxnEndMarker(ts); }

// A log image built from units: an entry outside any transaction, or the members of one
// transaction followed by its end marker. Remembers where each unit and entry ends.
class LogBuilder {
 public:
  explicit LogBuilder(KVCipher cipher = {}) : cipher_(std::move(cipher)) {
    buf_.assign(kLogFileHeaderSize, '\x5A');
  }

  void Single(std::string user, std::string value, uint64_t ts) {
    Add(Entry{.Key = KeyWithTs(user, ts), .Value = std::move(value)}, true);
    unit_ends_.push_back(uint32_t(buf_.size()));
  }
  void Txn(const std::vector<std::pair<std::string, std::string>>& kvs, uint64_t ts) {
    for (const auto& [k, v] : kvs) {
      Add(Entry{.Key = KeyWithTs(k, ts), .Value = v, .meta = kMetaTxnMember}, true);
    }
    Add(TxnEnd(ts), false);
    unit_ends_.push_back(uint32_t(buf_.size()));
  }
  // Appends an entry as is (no unit bookkeeping), for structure breaks.
  void Raw(const Entry& e) { Add(e, false); }

  Bytes Image(size_t zero_tail = kMaxHeaderSize) const {
    Bytes d(buf_.begin(), buf_.end());
    d.resize(d.size() + zero_tail, 0);
    return d;
  }
  // Entries delivered by a walk whose valid end is `end`.
  std::vector<Entry> DeliveredUpTo(uint32_t end) const {
    std::vector<Entry> out;
    for (size_t i = 0; i < delivered_.size(); ++i) {
      if (delivered_ends_[i] <= end) out.push_back(delivered_[i]);
    }
    return out;
  }
  // The valid end when the walk must stop at `stop` (the first byte it cannot take).
  uint32_t UnitEndBefore(uint64_t stop) const {
    uint32_t end = kLogFileHeaderSize;
    for (uint32_t u : unit_ends_) {
      if (u <= stop) end = u;
    }
    return end;
  }
  const std::vector<uint32_t>& entry_starts() const { return entry_starts_; }
  const std::vector<uint32_t>& entry_ends() const { return entry_ends_; }
  const std::vector<uint32_t>& unit_ends() const { return unit_ends_; }

 private:
  void Add(Entry e, bool delivered) {
    e.offset = uint32_t(buf_.size());
    entry_starts_.push_back(e.offset);
    auto len = EncodeLogEntry(&buf_, e, e.offset, cipher_);
    ASSERT_TRUE(len.has_value());
    entry_ends_.push_back(uint32_t(buf_.size()));
    if (delivered) {
      delivered_.push_back(e);
      delivered_ends_.push_back(0);  // set when the unit closes
      open_.push_back(delivered_.size() - 1);
    }
    if (delivered && !(e.meta & kMetaTxnMember)) CloseUnit();
    if (e.meta & kMetaTxnEnd) CloseUnit();
  }
  void CloseUnit() {
    for (size_t i : open_) delivered_ends_[i] = uint32_t(buf_.size());
    open_.clear();
  }

  KVCipher cipher_;
  std::string buf_;
  std::vector<Entry> delivered_;
  std::vector<uint32_t> delivered_ends_;
  std::vector<size_t> open_;
  std::vector<uint32_t> entry_starts_, entry_ends_, unit_ends_;
};

struct Walk {
  core::Result<uint32_t> end;
  std::vector<Entry> entries;
  std::vector<ValuePointer> pointers;
};

class LogIterateTest : public ::testing::Test {
 protected:
  Walk Run(std::span<const uint8_t> data, const KVCipher& cipher = {}, bool accept = false) {
    Walk w{.end = uint32_t{0}};
    Options opt = DefaultOptions("/db").WithLogger(logger_);
    opt.AcceptLogDamage = accept;
    w.end = IterateLog(data, 0, cipher, LogSource{.path = "/db/00007.mem", .fid = 7}, opt,
                       [&](const EntryView& e, const ValuePointer& vp) {
                         w.entries.push_back(e.ToEntry());
                         w.pointers.push_back(vp);
                         return core::Error();
                       });
    return w;
  }

  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
};

void ExpectEntries(const std::vector<Entry>& got, const std::vector<Entry>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Key, want[i].Key) << i;
    EXPECT_EQ(got[i].Value, want[i].Value) << i;
    EXPECT_EQ(got[i].meta, want[i].meta) << i;
    EXPECT_EQ(got[i].offset, want[i].offset) << i;
  }
}

LogBuilder Sample(KVCipher cipher = {}) {
  LogBuilder b(std::move(cipher));
  b.Single("a", "1", 1);
  b.Txn({{"b", "2"}, {"c", "3"}}, 2);
  b.Single("d", "4", 3);
  b.Txn({{"e", "5"}}, 4);
  return b;
}

TEST_F(LogIterateTest, DeliversSinglesAndWholeTransactionsWithTheirPointers) {
  const LogBuilder b = Sample();
  const Bytes d = b.Image();
  const Walk w = Run(d);
  ASSERT_TRUE(w.end.has_value()) << w.end.error().Message();
  EXPECT_EQ(*w.end, b.unit_ends().back());
  ExpectEntries(w.entries, b.DeliveredUpTo(*w.end));
  ASSERT_EQ(w.entries.size(), 5u);  // end markers are not delivered
  for (size_t i = 0; i < w.entries.size(); ++i) {
    EXPECT_EQ(w.pointers[i].Fid, 7u);
    EXPECT_EQ(w.pointers[i].Offset, w.entries[i].offset);
  }
  EXPECT_EQ(w.pointers[0].Len, b.entry_ends()[0] - b.entry_starts()[0]);
  EXPECT_TRUE(logger_->lines.empty());
}

// A torn tail: whatever follows the stop holds no whole entry. The log ends at the last whole
// unit and nothing is reported.
TEST_F(LogIterateTest, TornTailsEndTheLogQuietly) {
  const LogBuilder b = Sample();
  const Bytes whole = b.Image(0);
  const uint32_t txn_member = b.entry_starts()[2];  // "c", second member of the first txn
  struct Case {
    const char* name;
    Bytes data;
    uint32_t end;
  } cases[] = {
      {"no zero tail", whole, b.unit_ends().back()},
      {"cut inside the last entry", Bytes(whole.begin(), whole.end() - 3),
       b.unit_ends()[b.unit_ends().size() - 2]},
      {"cut inside a transaction", Bytes(whole.begin(), whole.begin() + txn_member + 5),
       b.unit_ends()[0]},
      {"zeros over the rest from inside a transaction",
       [&] {
         Bytes d = b.Image(4096);
         std::fill(d.begin() + txn_member + 1, d.end(), 0);
         return d;
       }(),
       b.unit_ends()[0]},
      {"a flipped bit in the last entry, zeros after",
       [&] {
         Bytes d = b.Image(1000);
         d[b.entry_ends().back() - 6] ^= 0x10;
         return d;
       }(),
       b.unit_ends()[b.unit_ends().size() - 2]},
      {"garbage without any whole entry after the last entry",
       [&] {
         Bytes d = whole;
         std::mt19937 rng(5);
         for (int i = 0; i < 300; ++i) d.push_back(uint8_t(rng()));
         return d;
       }(),
       b.unit_ends().back()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Walk w = Run(c.data);
    ASSERT_TRUE(w.end.has_value()) << w.end.error().Message();
    EXPECT_EQ(*w.end, c.end);
    ExpectEntries(w.entries, b.DeliveredUpTo(c.end));
  }
  EXPECT_TRUE(logger_->lines.empty());
}

// Damage in the middle: a whole entry follows. The walk refuses (naming the file and offset)
// unless the operator accepts the loss; then the log ends at the damage with a warning.
TEST_F(LogIterateTest, DamageInTheMiddleIsAnErrorUnlessAccepted) {
  const LogBuilder b = Sample();
  const uint32_t first_member = b.entry_starts()[1];
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    uint64_t stop;       // where the walk stops
    uint32_t valid_end;  // where an accepted log ends
  } cases[] = {
      {"checksum of the first entry", [&](Bytes& d) { d[b.entry_ends()[0] - 1] ^= 1; },
       kLogFileHeaderSize, kLogFileHeaderSize},
      {"value byte of a transaction member", [&](Bytes& d) { d[b.entry_ends()[1] - 5] ^= 0x40; },
       first_member, b.unit_ends()[0]},
      {"zeroed header in the middle (a whole entry follows)",
       [&](Bytes& d) { std::fill(d.begin() + first_member, d.begin() + first_member + 3, 0); },
       first_member, b.unit_ends()[0]},
      {"end marker of another transaction",
       [&](Bytes& d) {
         // The first transaction's end marker now names timestamp 9 (checksum kept valid).
         Bytes marker;
         std::string enc;
         Entry m = TxnEnd(9);
         const uint32_t at = b.entry_starts()[3];
         ASSERT_TRUE(EncodeLogEntry(&enc, m, at).has_value());
         ASSERT_EQ(enc.size(), b.entry_ends()[3] - at);
         std::copy(enc.begin(), enc.end(), d.begin() + at);
       },
       0 /* set below */, b.unit_ends()[0]},
  };
  cases[3].stop = b.entry_starts()[3];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes d = b.Image();
    c.damage(d);
    const Bytes before = d;
    logger_->lines.clear();

    const Walk refused = Run(d);
    ASSERT_FALSE(refused.end.has_value());
    EXPECT_TRUE(refused.end.error().Is(ErrLogDamaged));
    const std::string msg = refused.end.error().Message();
    EXPECT_NE(msg.find("/db/00007.mem is damaged at offset " + std::to_string(c.stop)),
              std::string::npos)
        << msg;
    EXPECT_NE(msg.find("AcceptLogDamage"), std::string::npos) << msg;
    EXPECT_EQ(d, before);  // the walk never writes

    const Walk accepted = Run(d, {}, /*accept=*/true);
    ASSERT_TRUE(accepted.end.has_value()) << accepted.end.error().Message();
    EXPECT_EQ(*accepted.end, c.valid_end);
    ExpectEntries(accepted.entries, b.DeliveredUpTo(c.valid_end));
    ASSERT_EQ(logger_->lines.size(), 1u);
    EXPECT_TRUE(
        logger_->lines[0].starts_with("2:Accepting damage in log file /db/00007.mem at "
                                      "offset " +
                                      std::to_string(c.stop)))
        << logger_->lines[0];
  }
}

TEST_F(LogIterateTest, TransactionStructureBreaksAreDamage) {
  struct Case {
    const char* name;
    std::function<void(LogBuilder&)> build;
  } cases[] = {
      {"member of another transaction while one is pending",
       [](LogBuilder& b) {
         b.Raw(Entry{.Key = KeyWithTs("x", 5), .Value = "v", .meta = kMetaTxnMember});
         b.Raw(Entry{.Key = KeyWithTs("y", 6), .Value = "v", .meta = kMetaTxnMember});
         b.Raw(TxnEnd(6));
       }},
      {"entry outside a transaction while one is pending",
       [](LogBuilder& b) {
         b.Raw(Entry{.Key = KeyWithTs("x", 5), .Value = "v", .meta = kMetaTxnMember});
         b.Single("y", "v", 6);
       }},
      {"end marker with no transaction", [](LogBuilder& b) { b.Raw(TxnEnd(5)); }},
      {"end marker that is not a number",
       [](LogBuilder& b) {
         b.Raw(Entry{.Key = KeyWithTs("x", 5), .Value = "v", .meta = kMetaTxnMember});
         b.Raw(Entry{.Key = KeyWithTs(kTxnKey, 5), .Value = "5x", .meta = kMetaTxnEnd});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogBuilder b;
    b.Single("a", "1", 1);
    c.build(b);
    const Bytes d = b.Image();
    const Walk w = Run(d);
    ASSERT_FALSE(w.end.has_value());
    EXPECT_TRUE(w.end.error().Is(ErrLogDamaged)) << w.end.error().Message();
    const Walk accepted = Run(d, {}, true);
    ASSERT_TRUE(accepted.end.has_value());
    EXPECT_EQ(*accepted.end, b.unit_ends()[0]);
    EXPECT_EQ(accepted.entries.size(), 1u);
  }
}

TEST_F(LogIterateTest, CallbackAnswers) {
  const LogBuilder b = Sample();
  const Bytes d = b.Image();
  const Options opt = DefaultOptions("/db").WithLogger(nullptr);
  // "Stop iteration" ends the delivery of one transaction; the walk goes on.
  std::vector<std::string> keys;
  auto end = IterateLog(d, 0, {}, LogSource{.path = "p"}, opt,
                        [&](const EntryView& e, const ValuePointer&) -> core::Error {
                          keys.emplace_back(ParseKey(e.Key));
                          return e.Key.starts_with("b") ? ErrStopIteration : core::Error();
                        });
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, b.unit_ends().back());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "d", "e"}));

  // Any other error ends the walk, naming the file.
  const core::Error boom = core::New("boom");
  auto failed = IterateLog(d, 0, {}, LogSource{.path = "/db/x.vlog"}, opt,
                           [&](const EntryView&, const ValuePointer&) { return boom; });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "Iteration function. Path=/db/x.vlog. Error=boom");
  EXPECT_TRUE(failed.error().Is(boom));

  // A start offset other than 0 starts there.
  keys.clear();
  auto from = IterateLog(d, b.unit_ends()[1], {}, LogSource{.path = "p"}, opt,
                         [&](const EntryView& e, const ValuePointer&) {
                           keys.emplace_back(ParseKey(e.Key));
                           return core::Error();
                         });
  ASSERT_TRUE(from.has_value());
  EXPECT_EQ(keys, (std::vector<std::string>{"d", "e"}));
}

class EncryptedLogIterateTest : public LogIterateTest {
 protected:
  static constexpr std::array<uint8_t, kBaseIVSize> kBaseIV = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
  KVCipher cipher_ = *NewLogCipher(std::vector<uint8_t>(16, 0x5C), kBaseIV);
};

// The entries of a pending transaction are decrypted into memory that lives until the
// transaction is delivered: every view the callback gets is still the right plaintext.
TEST_F(EncryptedLogIterateTest, PendingTransactionsReadLikePlainOnes) {
  LogBuilder b(cipher_);
  std::vector<std::pair<std::string, std::string>> big;
  for (int i = 0; i < 40; ++i) {
    big.emplace_back("k" + std::to_string(i), std::string(5000 + i, char('a' + i % 26)));
  }
  b.Txn(big, 3);
  b.Single("solo", "v", 4);
  b.Txn({{"x", "1"}, {"y", "2"}}, 5);
  const Bytes d = b.Image();
  Options opt = DefaultOptions("/db").WithLogger(nullptr);
  std::vector<Entry> got;
  auto end = IterateLog(d, 0, cipher_, LogSource{.path = "p"}, opt,
                        [&](const EntryView& e, const ValuePointer&) {
                          got.push_back(e.ToEntry());
                          return core::Error();
                        });
  ASSERT_TRUE(end.has_value()) << end.error().Message();
  ExpectEntries(got, b.DeliveredUpTo(*end));
  EXPECT_EQ(got.size(), 43u);
}

// Value-log recovery needs only the valid end: without the cipher nothing is decrypted and the
// walk ends where the decrypting one does.
TEST_F(EncryptedLogIterateTest, ValidEndWithoutDecryptingForLogsWithoutMarkers) {
  LogBuilder b(cipher_);
  for (int i = 0; i < 20; ++i) b.Single("v" + std::to_string(i), std::string(100 + i, 'x'), 1);
  Bytes d = b.Image();
  d.resize(d.size() - kMaxHeaderSize - 7);  // torn inside the last entry
  const Walk with = Run(d, cipher_);
  const Walk without = Run(d);
  ASSERT_TRUE(with.end.has_value());
  ASSERT_TRUE(without.end.has_value());
  EXPECT_EQ(*with.end, b.unit_ends()[18]);
  EXPECT_EQ(*without.end, *with.end);
  ASSERT_EQ(without.entries.size(), 19u);
  EXPECT_NE(without.entries[0].Key, with.entries[0].Key);  // the stored (encrypted) bytes
}

// Property: random valid logs (plain or encrypted), then one of: a tear at a random point (cut,
// or zeros from there on), a random bit flipped in an entry that has a whole entry after it, or
// the same flip in the last entry. Tears and flips in the last entry end the log at the last
// whole unit before the damage; flips in the middle are refused, and end there when accepted.
TEST_F(LogIterateTest, RandomLogsTornOrDamaged) {
  std::mt19937_64 rng(20261221);
  const std::array<uint8_t, kBaseIVSize> iv = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const KVCipher cipher = *NewLogCipher(std::vector<uint8_t>(32, 0x77), iv);
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    const bool encrypted = rng() % 3 == 0;
    LogBuilder b(encrypted ? cipher : KVCipher());
    const int units = 2 + int(rng() % 6);
    uint64_t ts = 1;
    for (int u = 0; u < units; ++u, ++ts) {
      auto value = [&] {
        std::string v(rng() % 4 == 0 ? 100 + rng() % 400 : rng() % 12, '\0');
        for (char& c : v) c = char(rng() % 3 == 0 ? 0 : rng());  // zeros inside values too
        return v;
      };
      if (rng() % 2) {
        b.Single("s" + std::to_string(rng() % 100), value(), ts);
      } else {
        std::vector<std::pair<std::string, std::string>> kvs;
        const int n = 1 + int(rng() % 4);
        for (int i = 0; i < n; ++i) kvs.emplace_back("t" + std::to_string(rng() % 100), value());
        b.Txn(kvs, ts);
      }
    }
    const auto& starts = b.entry_starts();
    const auto& ends = b.entry_ends();
    Bytes d = b.Image(rng() % 2 ? 0 : 64 + rng() % 64);
    const KVCipher& c = encrypted ? cipher : KVCipher();

    switch (rng() % 3) {
      case 0: {  // a tear
        const size_t at = kLogFileHeaderSize + rng() % (ends.back() - kLogFileHeaderSize + 1);
        if (rng() % 2) {
          d.resize(at);
        } else {
          std::fill(d.begin() + long(at), d.end(), 0);
        }
        const Walk w = Run(d, c);
        ASSERT_TRUE(w.end.has_value()) << w.end.error().Message();
        EXPECT_EQ(*w.end, b.UnitEndBefore(at));
        ExpectEntries(w.entries, b.DeliveredUpTo(*w.end));
        break;
      }
      default: {  // a flipped bit
        const bool last = rng() % 3 == 0;
        const size_t i = last ? starts.size() - 1 : rng() % (starts.size() - 1);
        const size_t pos = starts[i] + rng() % (ends[i] - starts[i]);
        d[pos] ^= uint8_t(1u << (rng() % 8));
        const uint32_t valid_end = b.UnitEndBefore(starts[i]);
        const Walk w = Run(d, c);
        if (last) {
          ASSERT_TRUE(w.end.has_value()) << w.end.error().Message();
          EXPECT_EQ(*w.end, valid_end);
          ExpectEntries(w.entries, b.DeliveredUpTo(valid_end));
          break;
        }
        ASSERT_FALSE(w.end.has_value()) << "flip at " << pos << " in entry " << i;
        EXPECT_TRUE(w.end.error().Is(ErrLogDamaged));
        const Walk accepted = Run(d, c, true);
        ASSERT_TRUE(accepted.end.has_value());
        EXPECT_EQ(*accepted.end, valid_end);
        ExpectEntries(accepted.entries, b.DeliveredUpTo(valid_end));
        break;
      }
    }
  }
}

}  // namespace
}  // namespace ketradb
