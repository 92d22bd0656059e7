/*
 * Runs the file functions against real files in a temporary directory: the size limit, refused
 * file kinds, replacement, and failures that must keep the old contents.
 */
#include "core/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "testing/temp_dir.h"

namespace core {
namespace {

class FileTest : public ::testing::Test {
 protected:
  testkit::TempDir tmp_{"core-file"};
  // Declared after `tmp_` because its initialiser reads it, and members are initialised in
  // declaration order.
  std::string dir_ = tmp_.path();
};

TEST_F(FileTest, ReadBoundsAndRefusals) {
  std::string path = dir_ + "/f";
  std::ofstream(path) << "hello";
  // The limit is inclusive: five bytes pass with a limit of 5 and fail with 4.
  EXPECT_EQ(*ReadFile(path, 5), "hello");
  EXPECT_EQ(ReadFile(path, 4).error().Message(), "read " + path + ": file is larger than 4 bytes");
  auto missing = ReadFile(dir_ + "/none", 10);
  EXPECT_TRUE(missing.error().Is(ErrFileNotFound));
  EXPECT_EQ(missing.error().Message(), "open " + dir_ + "/none: no such file or directory");
  EXPECT_EQ(ReadFile(dir_, 10).error().Message(), "read " + dir_ + ": not a regular file");
  std::string fifo = dir_ + "/fifo";
  // The FIFO has no writer, so a plain blocking open for reading would hang the test here.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(ReadFile(fifo, 10).error().Message(), "read " + fifo + ": not a regular file");
}

TEST_F(FileTest, DurableReplaceSetsModeAndLeavesNoTemporary) {
  std::string path = dir_ + "/wallets.json";
  ASSERT_FALSE(WriteFileDurably(path, "one"));
  ASSERT_FALSE(WriteFileDurably(path, "two", 0600));
  EXPECT_EQ(*ReadFile(path, 10), "two");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0);
}

TEST_F(FileTest, FailedReplaceKeepsTheOldFile) {
  std::string path = dir_ + "/keep";
  ASSERT_FALSE(WriteFileDurably(path, "old"));
  // A directory in place of the temporary file cannot be removed by unlink: the write fails.
  ASSERT_EQ(mkdir((path + ".tmp").c_str(), 0700), 0);
  // The failure comes before the rename, so the target is never touched.
  EXPECT_TRUE(WriteFileDurably(path, "new"));
  EXPECT_EQ(*ReadFile(path, 10), "old");
  // Here the parent directory is missing, so the temporary file cannot be created.
  EXPECT_TRUE(WriteFileDurably(dir_ + "/no/such/dir/x", "y"));
}

TEST(File, DirOf) {
  EXPECT_EQ(DirOf("a/b/c"), "a/b");
  EXPECT_EQ(DirOf("/c"), "/");
  EXPECT_EQ(DirOf("c"), ".");
}

}  // namespace
}  // namespace core
