/*
 * Exercises DirLock on real temporary directories within a single process. That works because
 * flock ties a lock to each separate open of the directory, so two Acquire calls conflict here as
 * they would between processes. The tests cover exclusive and shared holds, when the pid file
 * exists, and a missing directory.
 */
#include "ketradb/dir_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ketradb/table/test_util.h"

namespace ketradb {
namespace {

namespace stdfs = std::filesystem;
using table::testing::TempDir;

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(DirLockTest, SecondOpenFailsAndChangesNothing) {
  TempDir dir;
  const std::string pid = dir.path() + "/LOCK";
  auto first = DirLock::Acquire(dir.path(), false);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(ReadFile(pid), std::to_string(::getpid()) + "\n");

  const std::string want = "Cannot acquire directory lock on \"" + dir.path() +
                           "\".  Another process is using this ketradb database.";
  // Both modes must fail, since an exclusive hold also keeps out shared requests.
  for (bool readOnly : {false, true}) {
    auto second = DirLock::Acquire(dir.path(), readOnly);
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(second.error().Message().starts_with(want)) << second.error().Message();
    // The holder's pid file is untouched.
    EXPECT_EQ(ReadFile(pid), std::to_string(::getpid()) + "\n");
  }
  ASSERT_FALSE((*first)->Release());
  EXPECT_FALSE(stdfs::exists(pid));
  EXPECT_FALSE((*first)->Release());  // idempotent

  auto again = DirLock::Acquire(dir.path(), false);
  EXPECT_TRUE(again.has_value()) << again.error().Message();
}

TEST(DirLockTest, ReadOnlyHoldersShareAndWriteNoPidFile) {
  TempDir dir;
  auto a = DirLock::Acquire(dir.path(), true);
  auto b = DirLock::Acquire(dir.path(), true);
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_FALSE(stdfs::exists(dir.path() + "/LOCK"));
  auto rw = DirLock::Acquire(dir.path(), false);
  EXPECT_FALSE(rw.has_value());
  // Destroying each DirLock releases its share; the exclusive request below can succeed only once
  // both are gone.
  a->reset();
  b->reset();
  rw = DirLock::Acquire(dir.path(), false);
  EXPECT_TRUE(rw.has_value());
}

TEST(DirLockTest, MissingDirectoryIsAnError) {
  TempDir dir;
  auto l = DirLock::Acquire(dir.path() + "/missing", false);
  ASSERT_FALSE(l.has_value());
  // The failed call must not have created the directory.
  EXPECT_FALSE(stdfs::exists(dir.path() + "/missing"));
}

}  // namespace
}  // namespace ketradb
