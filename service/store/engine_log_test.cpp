#include "service/store/engine_log.h"

#include <gtest/gtest.h>

#include <memory>

#include "log/capture_writer.h"

namespace bridge {
namespace {

// Warnings and errors reach the service's log at their level with the engine's words; the
// engine's progress notes do not, and are not even formatted.
TEST(EngineLog, WarningsAndErrorsReachTheServiceLog) {
  auto out = std::make_shared<logging::CaptureWriter>();
  std::shared_ptr<ketradb::Logger> log = EngineLog(logging::NewWithWriter(out));
  EXPECT_FALSE(log->Enabled(ketradb::LogLevel::kInfo));
  EXPECT_TRUE(log->Enabled(ketradb::LogLevel::kWarning));

  log->Infof("Replaying file id: %d", 3);
  log->Debugf("Closing database");
  log->Warningf("L0 was stalled for %s\n", "1.2s");
  log->Errorf("error flushing memtable to disk: %s, retrying", "disk full");

  const auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("level":"warn")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("detail":"L0 was stalled for 1.2s")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("component":"ketradb")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"("level":"error")"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("error flushing memtable to disk: disk full, retrying"),
            std::string::npos)
      << lines[1];
}

}  // namespace
}  // namespace bridge
