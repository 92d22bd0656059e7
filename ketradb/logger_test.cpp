/*
 * Checks the logger's exact output lines and its level filtering. The DefaultLogger cases inject a
 * sink that collects lines in a vector and a clock that returns one fixed instant, so whole lines
 * can be compared and nothing goes to standard error. A second test derives its own Logger to
 * watch what the front ends pass on to Log.
 */
#include "ketradb/logger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ketradb {
namespace {

TEST(DefaultLoggerTest, LineFormatAndLevels) {
  std::vector<std::string> lines;
  const core::Time at = core::Time::FromUnix(1767323045, 0, 3600);  // 2026-01-02 04:04:05 +01:00
  DefaultLogger logger(
      LogLevel::kInfo, [&](std::string_view line) { lines.emplace_back(line); },
      [&] { return at; });
  // DEBUG is below the logger's INFO level, so this call must add no entry to lines.
  logger.Debugf("hidden %d", 1);
  logger.Infof("opened %s with %d tables", "/db", 3);
  logger.Warningf("slow");
  logger.Errorf("failed\n");  // an existing line feed is kept, not doubled
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "ketradb 2026/01/02 04:04:05 INFO: opened /db with 3 tables\n",
                       "ketradb 2026/01/02 04:04:05 WARNING: slow\n",
                       "ketradb 2026/01/02 04:04:05 ERROR: failed\n",
                   }));

  // The three loggers share this vector, so it is emptied between them.
  lines.clear();
  DefaultLogger debug(
      LogLevel::kDebug, [&](std::string_view line) { lines.emplace_back(line); },
      [&] { return at; });
  debug.Debugf("%s", std::string(300, 'x').c_str());  // longer than the formatting stack buffer
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "ketradb 2026/01/02 04:04:05 DEBUG: " + std::string(300, 'x') + "\n");

  lines.clear();
  DefaultLogger errors_only(
      LogLevel::kError, [&](std::string_view line) { lines.emplace_back(line); },
      [&] { return at; });
  errors_only.Infof("no");
  errors_only.Warningf("no");
  errors_only.Errorf("yes");
  EXPECT_EQ(lines.size(), 1u);
}

// The front ends consult Enabled, so an implementation's Log only sees enabled levels.
TEST(LoggerTest, FrontEndsHonourEnabled) {
  class Recording : public Logger {
   public:
    void Log(LogLevel level, std::string_view message) override {
      // The level's number comes first: "c3" at WARNING (2) is stored as "2c3".
      seen.push_back(std::to_string(static_cast<int>(level)) + std::string(message));
    }
    bool Enabled(LogLevel level) const override { return level >= LogLevel::kWarning; }
    std::vector<std::string> seen;
  };
  Recording logger;
  logger.Debugf("a%d", 1);
  logger.Infof("b%d", 2);
  logger.Warningf("c%d", 3);
  logger.Errorf("d%d", 4);
  EXPECT_EQ(logger.seen, (std::vector<std::string>{"2c3", "3d4"}));
}

}  // namespace
}  // namespace ketradb
