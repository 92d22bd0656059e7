/*
 * Exercises the key registry through its public calls, checking both what a caller gets and which
 * bytes end up on disk. The fixture supplies an empty directory and a clock that moves only when a
 * test changes it, so rotation can be driven to the second. A typical test opens a registry, asks
 * for the latest data key, lets the registry go, then compares or damages the file and opens it
 * again. Expected sizes follow the layout: a 28-byte header (16-byte IV, 12-byte sanity text),
 * then for each key 8 bytes of length and checksum before the payload.
 */
#include "ketradb/key_registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ketradb/base/bytes.h"
#include "ketradb/base/checksum.h"
#include "ketradb/base/errors.h"
#include "ketradb/options.h"
#include "testing/temp_dir.h"

namespace ketradb {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::seconds;

// Stream-buffer iterators deliver every byte, whereas formatted reads would skip whitespace values
// such as 0x20. A file that cannot be opened gives an empty vector, the same result as an empty
// file.
std::vector<uint8_t> ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncation matters when a test puts back a shorter file: without it the tail of the longer one
// would remain. The stream flushes and closes on return, so the next open of the path sees these
// bytes.
void WriteFile(const fs::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Directory iteration has no specified order, so the names are sorted to make comparison with a
// fixed list meaningful.
std::vector<std::string> ListDir(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A fresh directory under the system temp dir, removed afterwards, and a settable clock.
class KeyRegistryTest : public ::testing::Test {
 protected:
  KeyRegistryOptions Opts(std::vector<uint8_t> key = {}) {
    KeyRegistryOptions o;
    o.Dir = dir_.string();
    o.EncryptionKey = std::move(key);
    // The lambda holds the fixture's address and reads now_ at each call, so a test can move time
    // under a registry that is already open. A registry made from these options must therefore not
    // outlive the fixture.
    o.Clock = [this] { return core::Time::FromUnix(now_.load(), 0); };
    return o;
  }
  // Reports a failed open and gives null instead of ending the test, because gtest's ASSERT macros
  // need a function that returns void. Callers follow it with their own ASSERT_TRUE. The error
  // text is evaluated only when the check fails, so error() is not asked for on success.
  std::unique_ptr<KeyRegistry> MustOpen(const KeyRegistryOptions& o) {
    auto kr = OpenKeyRegistry(o);
    EXPECT_TRUE(kr.has_value()) << kr.error().Message();
    return kr ? std::move(*kr) : nullptr;
  }
  fs::path RegistryPath() const { return dir_ / "KEYREGISTRY"; }

  // Must stay declared before dir_, which is initialized from its path.
  testkit::TempDir tmp_{"kreg"};
  fs::path dir_ = tmp_.path();
  // Atomic because the concurrent test has several threads that can read it through the clock.
  std::atomic<int64_t> now_{1767225600};  // 2026-01-01T00:00:00Z
};

const std::vector<uint8_t> kKey16(16, 0x11);
const std::vector<uint8_t> kKey24(24, 0x22);
const std::vector<uint8_t> kKey32(32, 0x33);

TEST_F(KeyRegistryTest, WithoutMasterKeyTheFileIsIvAndPlainSanityText) {
  auto kr = MustOpen(Opts());
  ASSERT_TRUE(kr);
  EXPECT_EQ(ListDir(dir_), std::vector<std::string>{"KEYREGISTRY"});  // no temporary file left
  const auto bytes = ReadFile(RegistryPath());
  ASSERT_EQ(bytes.size(), 28u);
  // The header's first 16 bytes are the IV and the remaining 12 are the text, which stays readable
  // when there is no master key to encrypt it.
  EXPECT_EQ(std::string(bytes.begin() + 16, bytes.end()), std::string(kSanityText));
  struct stat st {};
  ASSERT_EQ(::stat(RegistryPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto latest = kr->LatestDataKey();
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(*latest, nullptr);  // no master key: nothing is encrypted
  auto none = kr->DataKey(0);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);
  // Id 0 stands for "not encrypted" and succeeds with a null key, while any other id that is not
  // in the registry is an error. A caller has to tell these two apart.
  auto unknown = kr->DataKey(7);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "Error for the KEY ID 7 err: Invalid datakey id");
  EXPECT_TRUE(unknown.error().Is(ErrInvalidDataKeyID));
  EXPECT_FALSE(kr->Close());
  EXPECT_FALSE(kr->Close());  // idempotent
  // Still just the header: asking for the latest key without a master key appended no record.
  EXPECT_EQ(ReadFile(RegistryPath()).size(), 28u);
}

TEST_F(KeyRegistryTest, WrongOrMissingMasterKeyIsAMismatch) {
  struct Case {
    const char* name;
    std::vector<uint8_t> written_with, opened_with;
  };
  const Case cases[] = {
      {"other key", kKey16, std::vector<uint8_t>(16, 0x12)},
      {"other length", kKey16, kKey32},
      {"key where none was used", {}, kKey24},
      {"no key where one was used", kKey32, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's file would not match this case's key, so each case starts without one
    // and MustOpen creates it.
    fs::remove(RegistryPath());
    {
      auto kr = MustOpen(Opts(c.written_with));
      ASSERT_TRUE(kr);
      // Creating a data key puts a record behind the header, so the keyed cases cover a registry
      // in use and not only a fresh one. Without a master key there is no record to create.
      if (!c.written_with.empty()) {
        ASSERT_TRUE(kr->LatestDataKey().has_value());
      }
    }
    const auto before = ReadFile(RegistryPath());
    for (bool read_only : {false, true}) {
      auto o = Opts(c.opened_with);
      o.ReadOnly = read_only;
      auto kr = OpenKeyRegistry(o);
      ASSERT_FALSE(kr.has_value());
      EXPECT_EQ(kr.error().Message(), "Encryption key mismatch");
      EXPECT_TRUE(kr.error().Is(ErrEncryptionKeyMismatch));
    }
    EXPECT_EQ(ReadFile(RegistryPath()), before);  // a failed open changes nothing
  }
}

TEST_F(KeyRegistryTest, BadKeyLengthIsRefusedBeforeAnyFileIsTouched) {
  // The lengths lie below, between and just beside the valid 16, 24 and 32: 15 and 33 catch a
  // range check that is off by one, 20 catches a check of the range alone.
  for (size_t len : {1, 8, 15, 20, 31, 33}) {
    SCOPED_TRACE(len);
    for (bool read_only : {false, true}) {
      auto o = Opts(std::vector<uint8_t>(len, 1));
      o.ReadOnly = read_only;
      auto kr = OpenKeyRegistry(o);
      ASSERT_FALSE(kr.has_value());
      EXPECT_EQ(kr.error().Message(),
                "During OpenKeyRegistry err: Encryption key's length should beeither 16, 24, or 32 "
                "bytes");
      EXPECT_TRUE(kr.error().Is(ErrInvalidEncryptionKey));
    }
    EXPECT_TRUE(ListDir(dir_).empty());
  }
  // Even a directory that does not exist is not looked at first.
  auto o = Opts(std::vector<uint8_t>(20, 1));
  // With a valid key this path would fail on opening the file, so getting the key error shows
  // which check comes first.
  o.Dir = (dir_ / "missing").string();
  auto kr = OpenKeyRegistry(o);
  ASSERT_FALSE(kr.has_value());
  EXPECT_TRUE(kr.error().Is(ErrInvalidEncryptionKey));
}

TEST_F(KeyRegistryTest, KeysSurviveReopenAndAreSealedOnDisk) {
  for (const auto& master : {kKey16, kKey24, kKey32}) {
    SCOPED_TRACE(master.size());
    // A file left by the previous master key would make the open fail as a mismatch.
    fs::remove(RegistryPath());
    std::shared_ptr<const DataKey> first;
    {
      auto kr = MustOpen(Opts(master));
      ASSERT_TRUE(kr);
      auto latest = kr->LatestDataKey();
      ASSERT_TRUE(latest.has_value());
      first = *latest;
      ASSERT_NE(first, nullptr);
      EXPECT_EQ(first->KeyId, 1u);
      // A data key takes its length from the master key, so a 32-byte master gives 32-byte data
      // keys.
      EXPECT_EQ(first->Data.size(), master.size());
      EXPECT_EQ(first->Iv.size(), 16u);
      EXPECT_EQ(first->CreatedAt, now_.load());
      ASSERT_FALSE(kr->Close());
    }
    const auto bytes = ReadFile(RegistryPath());
    // For a 16-byte master: 28 for the header, 8 for the record's length and checksum, 24 + 16 +
    // 16 for a payload that holds the key and its IV, together 92 bytes.
    ASSERT_EQ(bytes.size(), 28 + 8 + 24 + master.size() + 16);
    const std::string file(bytes.begin(), bytes.end());
    // The data key's raw bytes must not occur anywhere in the file, and with a master key the
    // sanity text must not be readable either.
    EXPECT_EQ(file.find(std::string(first->Data.begin(), first->Data.end())), std::string::npos);
    EXPECT_EQ(file.find(std::string(kSanityText)), std::string::npos);

    for (bool read_only : {false, true}) {
      auto o = Opts(master);
      o.ReadOnly = read_only;
      auto kr = MustOpen(o);
      ASSERT_TRUE(kr);
      // NextKeyID reports the largest id in use, not the next free one: with key 1 stored it is 1,
      // and the key created after that gets 2.
      EXPECT_EQ(kr->NextKeyID(), 1u);
      auto again = kr->DataKey(1);
      ASSERT_TRUE(again.has_value());
      ASSERT_NE(*again, nullptr);
      EXPECT_EQ((*again)->Data, first->Data);
      EXPECT_EQ((*again)->Iv, first->Iv);
      EXPECT_EQ((*again)->CreatedAt, first->CreatedAt);
      auto latest = kr->LatestDataKey();  // within the period: the same key, nothing written
      ASSERT_TRUE(latest.has_value());
      EXPECT_EQ((*latest)->KeyId, 1u);
    }
    // Covers the read-write open as well: opening an intact registry must not rewrite or extend
    // it.
    EXPECT_EQ(ReadFile(RegistryPath()), bytes);
  }
}

TEST_F(KeyRegistryTest, RotationAfterThePeriodAppendsExactlyOneRecord) {
  auto o = Opts(kKey16);
  o.EncryptionKeyRotationDuration = hours(240);
  auto kr = MustOpen(o);
  ASSERT_TRUE(kr);
  auto k1 = kr->LatestDataKey();
  ASSERT_TRUE(k1.has_value());
  const auto size1 = fs::file_size(RegistryPath());

  now_ += 1;
  auto same = kr->LatestDataKey();
  ASSERT_TRUE(same.has_value());
  // Compares the shared pointers, not the contents: within the period the very same key object
  // comes back.
  EXPECT_EQ(*same, *k1);
  // The period is 864000 seconds. After the first step of 1, adding 863998 puts the clock at
  // 863999 since k1, where the old key must still be used; the next step reaches 864000, where
  // rotation is due.
  now_ += seconds(hours(240)).count() - 2;  // one second before the period ends
  same = kr->LatestDataKey();
  EXPECT_EQ(*same, *k1);
  EXPECT_EQ(fs::file_size(RegistryPath()), size1);

  now_ += 1;  // exactly the period since k1
  auto k2 = kr->LatestDataKey();
  ASSERT_TRUE(k2.has_value());
  EXPECT_EQ((*k2)->KeyId, 2u);
  EXPECT_NE((*k2)->Data, (*k1)->Data);
  EXPECT_EQ((*k2)->CreatedAt, now_.load());
  // One more record of 8 + 24 + 16 + 16 = 64 bytes, so the file grows from 92 to 156 and key 1's
  // record is kept.
  EXPECT_EQ(fs::file_size(RegistryPath()), size1 + 8 + 24 + 16 + 16);
  // Older files keep naming their own key.
  auto old = kr->DataKey(1);
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(*old, *k1);
  ASSERT_FALSE(kr->Close());

  auto reopened = MustOpen(o);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->NextKeyID(), 2u);
  auto latest = reopened->LatestDataKey();
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ((*latest)->KeyId, 2u);
  EXPECT_EQ((*latest)->Data, (*k2)->Data);
}

TEST_F(KeyRegistryTest, ConcurrentCallersCreateOneKeyPerPeriod) {
  auto kr = MustOpen(Opts(kKey32));
  ASSERT_TRUE(kr);
  ASSERT_TRUE(kr->LatestDataKey().has_value());
  // Key 1 is now past its period, so all the threads find rotation due at once. If the check and
  // the creation were not one step, several of them would append a key.
  now_ += seconds(hours(241)).count();
  std::vector<std::thread> threads;
  // Each thread writes only its own element and the results are read after the joins, so no lock
  // is needed. An id of 0 marks a failed call or a null key.
  std::vector<uint64_t> ids(8);
  for (size_t i = 0; i < ids.size(); ++i) {
    threads.emplace_back([&, i] {
      auto k = kr->LatestDataKey();
      ids[i] = k.has_value() && *k ? (*k)->KeyId : 0;
    });
  }
  for (auto& t : threads) t.join();
  for (uint64_t id : ids) EXPECT_EQ(id, 2u);
  EXPECT_EQ(kr->NextKeyID(), 2u);
  EXPECT_EQ(fs::file_size(RegistryPath()), 28 + 2 * (8 + 24 + 32 + 16));
}

TEST_F(KeyRegistryTest, CorruptRecordFailsTheOpen) {
  {
    auto kr = MustOpen(Opts(kKey16));
    ASSERT_TRUE(kr);
    ASSERT_TRUE(kr->LatestDataKey().has_value());
  }
  auto bytes = ReadFile(RegistryPath());
  // Offset 39 is the fourth payload byte. The record is the last one but has its full length, so a
  // wrong checksum is an error here, unlike a record that is cut short and merely ends the list.
  bytes[28 + 8 + 3] ^= 0x01;  // one bit of the record's payload
  WriteFile(RegistryPath(), bytes);
  for (bool read_only : {false, true}) {
    auto o = Opts(kKey16);
    o.ReadOnly = read_only;
    auto kr = OpenKeyRegistry(o);
    ASSERT_FALSE(kr.has_value());
    EXPECT_EQ(kr.error().Message(),
              "Error while checking checksum for data key. err: checksum mismatch");
    EXPECT_TRUE(kr.error().Is(ErrChecksumMismatch));
  }
  EXPECT_EQ(ReadFile(RegistryPath()), bytes);
}

// An append cut short (a crash mid-rotation) ends the list; a read-write open trims the torn
// bytes so that the next record is readable after a restart.
TEST_F(KeyRegistryTest, TornLastRecordEndsTheListAndIsTrimmed) {
  std::vector<uint8_t> whole;
  size_t one_record = 0;
  {
    auto kr = MustOpen(Opts(kKey16));
    ASSERT_TRUE(kr);
    ASSERT_TRUE(kr->LatestDataKey().has_value());
    one_record = fs::file_size(RegistryPath());
    now_ += seconds(hours(241)).count();
    ASSERT_TRUE(kr->LatestDataKey().has_value());
    whole = ReadFile(RegistryPath());
  }
  // The second record alone, 64 bytes with a 16-byte key. The cuts leave 63, 57, 56, 55 and 1
  // bytes of it; the last of these is less than the 8 bytes of length and checksum.
  const size_t record = whole.size() - one_record;
  for (size_t cut : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, record - 1}) {
    SCOPED_TRACE(cut);
    const std::vector<uint8_t> torn(whole.begin(), whole.end() - static_cast<long>(cut));
    WriteFile(RegistryPath(), torn);

    auto ro = Opts(kKey16);
    ro.ReadOnly = true;
    auto reader = MustOpen(ro);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->NextKeyID(), 1u);
    EXPECT_FALSE(reader->DataKey(2).has_value());
    reader.reset();
    EXPECT_EQ(ReadFile(RegistryPath()), torn);  // read-only: untouched

    auto kr = MustOpen(Opts(kKey16));
    ASSERT_TRUE(kr);
    EXPECT_EQ(kr->NextKeyID(), 1u);
    // The trim goes back to the end of the last whole record. If torn bytes stayed, key 2 would be
    // appended behind them and could not be found at the next open.
    EXPECT_EQ(fs::file_size(RegistryPath()), one_record);
    // Key 1 is older than the period at this clock: the next call appends a readable key 2.
    auto k2 = kr->LatestDataKey();
    ASSERT_TRUE(k2.has_value());
    EXPECT_EQ((*k2)->KeyId, 2u);
    kr.reset();
    auto again = MustOpen(Opts(kKey16));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->NextKeyID(), 2u);
    ASSERT_TRUE(again->DataKey(2).has_value());
    EXPECT_EQ((*again->DataKey(2))->Data, (*k2)->Data);
  }
}

// A crash during an append can leave the record's bytes as zeros (8 or more of them read as a
// record of length 0 whose checksum, that of nothing, is 0), or a last record that does not
// decode. Neither key was handed out (ids advance only after a write), so the open drops it: a
// read-write open trims it and the next key gets a usable id that survives reopen.
TEST_F(KeyRegistryTest, UnwrittenLastRecordIsDropped) {
  std::vector<uint8_t> one_key;
  {
    auto kr = MustOpen(Opts(kKey16));
    ASSERT_TRUE(kr);
    ASSERT_TRUE(kr->LatestDataKey().has_value());
    one_key = ReadFile(RegistryPath());
  }
  const size_t record = one_key.size() - 28;
  std::vector<uint8_t> undecodable = {0, 0, 0, 10, 0, 0, 0, 0};  // length 10, checksum below
  undecodable.resize(8 + 10, 0);
  // The checksum covers the 10 payload bytes only and is stored big-endian after the length. It
  // has to be correct, so that the record passes that check and fails at decoding.
  StoreBE32(undecodable.data() + 4, CRC32C(std::span(undecodable).subspan(8)));
  struct Case {
    const char* name;
    std::vector<uint8_t> tail;
  } cases[] = {
      {"8 zero bytes", std::vector<uint8_t>(8, 0)},
      {"9 zero bytes", std::vector<uint8_t>(9, 0)},
      {"a whole record's size of zeros", std::vector<uint8_t>(record, 0)},
      {"4 KiB of zeros", std::vector<uint8_t>(4096, 0)},
      {"a last record that does not decode", undecodable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> damaged = one_key;
    damaged.insert(damaged.end(), c.tail.begin(), c.tail.end());
    WriteFile(RegistryPath(), damaged);

    auto ro = Opts(kKey16);
    ro.ReadOnly = true;
    auto reader = MustOpen(ro);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->NextKeyID(), 1u);
    reader.reset();
    EXPECT_EQ(ReadFile(RegistryPath()), damaged);  // read-only: untouched

    // Back to key 1's creation time, since the previous case moved the clock on; the 241 hours
    // below then count from the same instant in every case.
    now_ = 1767225600;
    auto kr = MustOpen(Opts(kKey16));
    ASSERT_TRUE(kr);
    EXPECT_EQ(kr->NextKeyID(), 1u);
    // The trimmed file must equal the undamaged one byte for byte, so neither a zero byte nor part
    // of the bad record is left.
    EXPECT_EQ(ReadFile(RegistryPath()), one_key);
    now_ += seconds(hours(241)).count();
    auto k2 = kr->LatestDataKey();
    ASSERT_TRUE(k2.has_value()) << k2.error().Message();
    EXPECT_EQ((*k2)->KeyId, 2u);
    kr.reset();
    auto again = MustOpen(Opts(kKey16));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->NextKeyID(), 2u);
    ASSERT_TRUE(again->DataKey(2).has_value());
    EXPECT_EQ((*again->DataKey(2))->Data, (*k2)->Data);
    again.reset();
  }
}

TEST_F(KeyRegistryTest, ReadOnlyNeverWrites) {
  auto o = Opts(kKey16);
  o.ReadOnly = true;
  {
    auto kr = MustOpen(o);  // no registry yet: an empty one, and no file is created
    ASSERT_TRUE(kr);
    // With no key stored and no right to write one, the call must fail: a null key would tell the
    // caller to write unencrypted data.
    auto latest = kr->LatestDataKey();
    ASSERT_FALSE(latest.has_value());
    EXPECT_EQ(latest.error().Message(), "key registry is read-only: cannot create a data key");
    EXPECT_FALSE(kr->Close());
  }
  EXPECT_TRUE(ListDir(dir_).empty());

  {
    auto kr = MustOpen(Opts(kKey16));
    ASSERT_TRUE(kr->LatestDataKey().has_value());
  }
  const auto bytes = ReadFile(RegistryPath());
  now_ += seconds(hours(1000)).count();  // rotation is long due
  auto kr = MustOpen(o);
  ASSERT_TRUE(kr);
  auto latest = kr->LatestDataKey();
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ((*latest)->KeyId, 1u);  // the newest key, not a new one
  EXPECT_FALSE(kr->Close());
  EXPECT_EQ(ReadFile(RegistryPath()), bytes);
  EXPECT_EQ(ListDir(dir_), std::vector<std::string>{"KEYREGISTRY"});
}

TEST_F(KeyRegistryTest, InMemoryHasNoFile) {
  auto o = Opts(kKey24);
  o.InMemory = true;
  // Without a directory there is no path to write to, so success shows that neither the open nor a
  // rotation needs one.
  o.Dir.clear();
  auto kr = MustOpen(o);
  ASSERT_TRUE(kr);
  auto k1 = kr->LatestDataKey();
  ASSERT_TRUE(k1.has_value());
  EXPECT_EQ((*k1)->KeyId, 1u);
  // Exactly 240 hours with the default rotation period, and key 2 is expected, so the default is
  // no longer than that.
  now_ += seconds(hours(240)).count();
  auto k2 = kr->LatestDataKey();
  EXPECT_EQ((*k2)->KeyId, 2u);
  EXPECT_FALSE(kr->Close());
  EXPECT_TRUE(ListDir(dir_).empty());
}

TEST_F(KeyRegistryTest, FileSystemFailuresAreErrors) {
  auto o = Opts();
  o.Dir = (dir_ / "missing").string();
  // With no registry present, a read-write open creates one through the temporary file
  // REWRITE-KEYREGISTRY, hence that name in the message and not KEYREGISTRY.
  auto kr = OpenKeyRegistry(o);
  ASSERT_FALSE(kr.has_value());
  EXPECT_EQ(kr.error().Message(),
            "Error while writing key registry. err: Error while opening tmp file in "
            "WriteKeyRegistry err: open " +
                o.Dir + "/REWRITE-KEYREGISTRY: No such file or directory");

  // A directory where the registry file should be.
  fs::create_directory(RegistryPath());
  kr = OpenKeyRegistry(Opts());
  ASSERT_FALSE(kr.has_value());
  // Only the start of the message is compared (rfind at position 0 is a prefix test), which leaves
  // the system's own error text open.
  EXPECT_EQ(kr.error().Message().rfind("Error while opening key registry. err: open ", 0), 0u)
      << kr.error().Message();
  fs::remove(RegistryPath());

  // A file too short to hold the IV and the sanity text.
  WriteFile(RegistryPath(), std::vector<uint8_t>(20, 0));
  // 20 bytes hold the IV but only 4 of the sanity text's 12, so reading the text meets the end of
  // the file.
  kr = OpenKeyRegistry(Opts());
  ASSERT_FALSE(kr.has_value());
  EXPECT_EQ(kr.error().Message(), "Error while reading sanity text. err: ErrEOF: End of file");
}

TEST_F(KeyRegistryTest, WriteKeyRegistryReplacesTheFileWhole) {
  DataKeyMap keys;
  // Ids with gaps: the reopened registry must report 9, the largest id, and not 2, the number of
  // keys, or later keys could reuse an id. Id 4 lies in the gap and must stay unknown.
  for (uint64_t id : {3, 9}) {
    auto k = std::make_shared<DataKey>();
    k->KeyId = id;
    k->Data.assign(32, static_cast<uint8_t>(id));
    k->Iv.assign(16, static_cast<uint8_t>(id + 1));
    k->CreatedAt = 1000 + static_cast<int64_t>(id);
    keys[id] = k;
  }
  // A stale temporary file with wide permissions does not survive or leak its mode.
  WriteFile(dir_ / "REWRITE-KEYREGISTRY", std::vector<uint8_t>(100, 0xEE));
  fs::permissions(dir_ / "REWRITE-KEYREGISTRY", fs::perms::all);
  ASSERT_FALSE(WriteKeyRegistry(keys, Opts(kKey32)));
  EXPECT_EQ(ListDir(dir_), std::vector<std::string>{"KEYREGISTRY"});
  struct stat st {};
  ASSERT_EQ(::stat(RegistryPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto kr = MustOpen(Opts(kKey32));
  ASSERT_TRUE(kr);
  EXPECT_EQ(kr->NextKeyID(), 9u);
  for (uint64_t id : {3, 9}) {
    auto k = kr->DataKey(id);
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ((*k)->Data, keys[id]->Data);
    EXPECT_EQ((*k)->CreatedAt, keys[id]->CreatedAt);
  }
  EXPECT_FALSE(kr->DataKey(4).has_value());
}

// Values are set on the database options and compared after the copy, so a field the copy leaves
// out shows up wherever its default differs from the value set here.
TEST(KeyRegistryOptionsTest, CopiedFromTheDatabaseOptions) {
  Options opt = DefaultOptions("/var/db");
  opt.ReadOnly = true;
  opt.EncryptionKey.assign(16, 9);
  opt.EncryptionKeyRotationDuration = hours(1);
  opt.FS = DefaultFileSystem();
  const KeyRegistryOptions k = KeyRegistryOptionsFrom(opt);
  EXPECT_EQ(k.Dir, "/var/db");
  EXPECT_TRUE(k.ReadOnly);
  EXPECT_EQ(k.EncryptionKey, opt.EncryptionKey);
  EXPECT_EQ(k.EncryptionKeyRotationDuration, hours(1));
  EXPECT_FALSE(k.InMemory);
  EXPECT_EQ(k.FS, opt.FS);  // the registry's files go through the database's file system
}

}  // namespace
}  // namespace ketradb
