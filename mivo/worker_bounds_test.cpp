// Keeping the service answering while handlers are stuck: cheap routes on the reserved workers,
// the bound on requests in flight, group bounds (ConcurrencyLimit), and answers to slow readers
// written by the I/O loop instead of a worker.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mivo/app.h"
#include "mivo/limit.h"
#include "testing/served_app.h"

namespace mivo {
namespace {

using testing::Gate;
using testing::RawClient;
using testing::RequestText;
using testing::ServedApp;

constexpr std::string_view kBusy = R"({"status":503,"error":"Service Unavailable"})";

// Counts handlers that started; a test waits for a number of them.
class Started {
 public:
  void Arrive() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  bool WaitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testing::kGuard, [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// Two general workers; the in-flight bound follows them.
Config TwoWorkers() {
  Config cfg;
  cfg.IOThreads = 1;
  cfg.MaxWorkers = 2;
  return cfg;
}

TEST(WorkerBounds, CheapRoutesAnswerWhileEveryWorkerIsStuck) {
  Gate upstream;
  Started started;
  ServedApp s(
      [&](App& app) {
        app.Get("/slow", [&](Ctx& c) {
          started.Arrive();
          upstream.Wait();
          return c.String(200, "slow");
        });
        app.Get("/fast", [](Ctx& c) { return c.String(200, "fast"); });
        app.Get("/health", [](Ctx& c) { return c.String(200, "ok"); }, {.Inline = true});
      },
      TwoWorkers());
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 2; ++i) {
    slow.push_back(std::make_unique<RawClient>(s.port()));
    ASSERT_TRUE(slow.back()->Send(RequestText("GET", "/slow")));
  }
  ASSERT_TRUE(started.WaitFor(2));

  // The general workers are all taken: other routes are refused at once, not queued.
  for (std::string_view target : {"/slow", "/fast"}) {
    auto r = testing::Do(s.port(), "GET", target);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 503) << target;
    EXPECT_EQ(r->body, kBusy) << target;
    EXPECT_EQ(r->Header("Retry-After"), "1") << target;
  }
  // A cheap route still answers, also through its case and slash variants; so do the server's
  // own error answers.
  for (std::string_view target : {"/health", "/HEALTH/"}) {
    auto r = testing::Do(s.port(), "GET", target);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 200) << target;
    EXPECT_EQ(r->body, "ok") << target;
  }
  RawClient bad(s.port());
  ASSERT_TRUE(bad.Send("GARBAGE\r\n\r\n"));
  auto r = bad.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);

  upstream.Open();
  for (auto& c : slow) {
    auto done = c->Read();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->body, "slow");
  }
  auto fast = testing::Do(s.port(), "GET", "/fast");
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->status, 200);
}

TEST(WorkerBounds, GroupBoundAnswers503AtOnceAndFreesItsSlot) {
  Gate upstream;
  Started started;
  auto group = NewConcurrencyLimit(1);
  ServedApp s([&](App& app) {
    app.Get("/quote",
            [&](Ctx& c) {
              started.Arrive();
              upstream.Wait();
              return c.String(200, "quote");
            },
            {.Limit = group});
    app.Method("POST", "/swap", [](Ctx& c) { return c.String(200, "swap"); }, {.Limit = group});
    app.Get("/other", [](Ctx& c) { return c.String(200, "other"); });
  });
  RawClient first(s.port());
  ASSERT_TRUE(first.Send(RequestText("GET", "/quote")));
  ASSERT_TRUE(started.WaitFor(1));

  // The group is full: its other route is refused at once on a kept-alive connection; routes
  // outside the group are not affected.
  RawClient second(s.port());
  ASSERT_TRUE(second.Send(RequestText("POST", "/swap")));
  auto r = second.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, kBusy);
  EXPECT_EQ(r->Header("Retry-After"), "1");
  EXPECT_NE(r->Header("Connection"), "close");
  auto other = testing::Do(s.port(), "GET", "/other");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);

  upstream.Open();
  auto done = first.Read();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body, "quote");
  EXPECT_EQ(group->Running(), 0u);
  ASSERT_TRUE(second.Send(RequestText("POST", "/swap")));
  r = second.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "swap");
}

TEST(WorkerBounds, SlowReadersDoNotHoldWorkers) {
  const size_t size = 16 * 1024 * 1024;  // more than the socket buffers take
  const std::string big(size, 'b');
  Started started;
  Config cfg = TwoWorkers();
  cfg.MaxInFlight = 100;
  ServedApp s(
      [&](App& app) {
        app.Get("/big", [&](Ctx& c) {
          started.Arrive();
          return c.String(200, big);
        });
        app.Get("/ok", [](Ctx& c) { return c.String(200, "ok"); });
      },
      cfg);
  // Two clients, one per worker, that do not read their answers yet.
  std::vector<std::unique_ptr<RawClient>> readers;
  for (int i = 0; i < 2; ++i) {
    readers.push_back(std::make_unique<RawClient>(s.port()));
    ASSERT_TRUE(readers.back()->Send(RequestText("GET", "/big")));
  }
  ASSERT_TRUE(started.WaitFor(2));
  auto ok = testing::Do(s.port(), "GET", "/ok");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "ok");
  // The answers arrive whole, and the connections stay usable.
  for (auto& c : readers) {
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.size(), size);
    EXPECT_EQ(r->body, big);
    ASSERT_TRUE(c->Send(RequestText("GET", "/ok")));
    auto again = c->Read();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "ok");
  }
}

}  // namespace
}  // namespace mivo
