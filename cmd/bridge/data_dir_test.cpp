/*
 * Runs EnsureDataDir on real directories, with a fresh temporary root for each test. A core::Error
 * is true when it holds an error, so EXPECT_FALSE means success.
 */
#include "cmd/bridge/data_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/temp_dir.h"

namespace bridge {
namespace {

class DataDirTest : public ::testing::Test {
 protected:
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Drops the file type bits, leaving permissions and the set-id and sticky bits.
    return st.st_mode & 07777;
  }

  testkit::TempDir tmp_{"bridge-data-dir"};
  std::string root_ = tmp_.path();
};

TEST_F(DataDirTest, MissingDirectoryAndParentsAreMadePrivate) {
  // The mask is process-wide, so it is fixed for the call and then restored; 0700 less 022 stays
  // 0700.
  const mode_t old_mask = ::umask(022);
  // The doubled slash is skipped, and the trailing one makes the last step find "c" already there.
  const std::string dir = root_ + "/a/b//c/";
  EXPECT_FALSE(EnsureDataDir(dir));
  ::umask(old_mask);
  for (const std::string& made : {root_ + "/a", root_ + "/a/b", root_ + "/a/b/c"}) {
    EXPECT_TRUE(std::filesystem::is_directory(made)) << made;
    EXPECT_EQ(Mode(made), 0700u) << made;
  }
  // Made once, it is simply there the next time.
  EXPECT_FALSE(EnsureDataDir(dir));
}

TEST_F(DataDirTest, ExistingDirectoryIsLeftAsItIs) {
  const std::string dir = root_ + "/shared";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // mkdir's mode is cut by the umask, chmod's is not.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  std::ofstream(dir + "/release-wallets.json") << "{}";
  EXPECT_FALSE(EnsureDataDir(dir));
  EXPECT_EQ(Mode(dir), 0755u);
  EXPECT_TRUE(std::filesystem::exists(dir + "/release-wallets.json"));
}

TEST_F(DataDirTest, AFileInTheWayIsAnError) {
  const std::string file = root_ + "/file";
  std::ofstream(file) << "x";
  core::Error err = EnsureDataDir(file);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), file + ": not a directory");
  // The walk stops at the first bad component, so the error names the file, not the path below it.
  err = EnsureDataDir(file + "/below");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), file + ": not a directory");
}

}  // namespace
}  // namespace bridge
