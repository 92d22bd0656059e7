#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log/logger.h"

namespace logging {
namespace {

// Many threads log long lines (beyond the pipe's atomic write size) through one FdWriter into a
// pipe; every line read back must be one whole JSON object.
TEST(ConcurrencyTest, LinesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 200;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);

  std::string received;
  std::thread reader([&] {
    char buf[1 << 16];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
  });

  {
    Logger log = NewWithWriter(std::make_shared<FdWriter>(fds[1], "pipe"), "service", "test");
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([log, t] {
        // Each thread uses its own fill byte so that a torn line cannot pass as whole.
        std::string payload(6000 + t * 1000, static_cast<char>('a' + t));
        for (int i = 0; i < kLinesPerThread; ++i) {
          log.Info("line", "thread", t, "seq", i, "payload", payload, "ok", true);
        }
      });
    }
    for (auto& w : writers) w.join();
  }
  close(fds[1]);
  reader.join();
  close(fds[0]);

  std::set<std::pair<int, int>> seen;
  size_t start = 0;
  while (start < received.size()) {
    size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unterminated last line";
    std::string line = received.substr(start, end - start);
    start = end + 1;
    auto doc = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(doc.is_object()) << line.substr(0, 200);
    int t = doc["thread"].get<int>();
    ASSERT_EQ(doc["payload"].get<std::string>(),
              std::string(6000 + t * 1000, static_cast<char>('a' + t)));
    EXPECT_EQ(doc["service"], "test");
    seen.emplace(t, doc["seq"].get<int>());
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLinesPerThread));
}

}  // namespace
}  // namespace logging
