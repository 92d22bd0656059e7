#include "ketradb/size_updater.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "ketradb/metrics.h"
#include "ketradb/options.h"
#include "testing/temp_dir.h"

namespace ketradb {
namespace {

namespace stdfs = std::filesystem;
using ::testkit::Spit;
using ::testkit::TempDir;

// Only table and value-log files count, in subdirectories too.
TEST(SizeUpdaterTest, SumsTablesAndValueLogFiles) {
  TempDir dir;
  Spit(dir.path() + "/000001.sst", std::string(100, 'x'));
  Spit(dir.path() + "/000002.sst", std::string(50, 'x'));
  Spit(dir.path() + "/000001.vlog", std::string(70, 'x'));
  Spit(dir.path() + "/00001.mem", std::string(1000, 'x'));
  Spit(dir.path() + "/MANIFEST", std::string(1000, 'x'));
  stdfs::create_directory(dir.path() + "/sub");
  Spit(dir.path() + "/sub/000009.sst", std::string(5, 'x'));
  dirSizes s;
  EXPECT_FALSE(totalSize(dir.path(), s));
  EXPECT_EQ(s.lsm, 155);
  EXPECT_EQ(s.vlog, 70);

  dirSizes missing;
  EXPECT_TRUE(totalSize(dir.path() + "/nope", missing));
  EXPECT_EQ(missing.lsm, 0);
}

// Tables are published under Dir; the value log under ValueDir, from ValueDir alone when it is
// another directory.
TEST(SizeUpdaterTest, PublishesUnderTheDirectories) {
  TempDir dir, vdir;
  Spit(dir.path() + "/000001.sst", std::string(300, 'x'));
  Spit(dir.path() + "/000001.vlog", std::string(11, 'x'));  // not the value directory's
  Spit(vdir.path() + "/000002.vlog", std::string(40, 'x'));
  Options o = DefaultOptions(dir.path()).WithLogger(nullptr);
  o.ValueDir = vdir.path();
  calculateSize(o);
  EXPECT_EQ(MetricValue(kMetricSizeBytesLSM, dir.path()), 300);
  EXPECT_EQ(MetricValue(kMetricSizeBytesVlog, vdir.path()), 40);

  o.ValueDir = o.Dir;
  calculateSize(o);
  EXPECT_EQ(MetricValue(kMetricSizeBytesVlog, dir.path()), 11);
}

}  // namespace
}  // namespace ketradb
