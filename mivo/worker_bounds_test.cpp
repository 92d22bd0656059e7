// Keeping the service answering while handlers are stuck: inline routes on the I/O thread and
// reserved routes on the reserved workers, the bound on requests in flight, group bounds
// (ConcurrencyLimit), and answers to slow readers written by the I/O loop instead of a worker.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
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
        app.Get("/catalogue", [](Ctx& c) { return c.String(200, "ok"); }, {.Reserved = true});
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
  for (std::string_view target : {"/health", "/HEALTH/", "/catalogue"}) {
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

TEST(WorkerBounds, GroupBusyAnswerIsTheGroupsOwn) {
  Gate upstream;
  Started started;
  auto group = NewConcurrencyLimit(1, [](Ctx& c) { return c.String(503, "signing busy"); });
  ServedApp s([&](App& app) {
    app.Method("POST", "/swap",
               [&](Ctx& c) {
                 started.Arrive();
                 upstream.Wait();
                 return c.String(200, "swap");
               },
               {.Limit = group});
  });
  RawClient first(s.port());
  ASSERT_TRUE(first.Send(RequestText("POST", "/swap")));
  ASSERT_TRUE(started.WaitFor(1));
  auto r = testing::Do(s.port(), "POST", "/swap");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "signing busy");
  EXPECT_EQ(r->Header("Retry-After"), "1");
  upstream.Open();
  auto done = first.Read();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body, "swap");
}

// An inline route runs on the I/O thread that read the request (one thread here, never a
// worker's), and its connection behaves as any other: keep-alive, pipelining in order, an
// answer larger than the socket takes at once, HTTP/1.0's close.
TEST(WorkerBounds, InlineRoutesRunOnTheIOThread) {
  const std::string big(16 * 1024 * 1024, 'i');
  std::mutex mu;
  std::set<std::thread::id> inline_threads, worker_threads;
  auto record = [&mu](std::set<std::thread::id>& into) {
    std::lock_guard lock(mu);
    into.insert(std::this_thread::get_id());
  };
  Config cfg;
  cfg.IOThreads = 1;
  ServedApp s(
      [&](App& app) {
        app.Get("/health",
                [&](Ctx& c) {
                  record(inline_threads);
                  return c.String(200, "ok");
                },
                {.Inline = true});
        app.Get("/big", [&](Ctx& c) { return c.String(200, big); }, {.Inline = true});
        app.Get("/general", [&](Ctx& c) {
          record(worker_threads);
          return c.String(200, "general");
        });
      },
      cfg);

  RawClient conn(s.port());
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(conn.Send(RequestText("GET", i % 2 == 0 ? "/health" : "/general")));
    auto r = conn.Read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, i % 2 == 0 ? "ok" : "general") << i;
  }
  // Pipelined, mixed with a general route: answered in order.
  ASSERT_TRUE(conn.Send(RequestText("GET", "/health") + RequestText("GET", "/general") +
                        RequestText("GET", "/health")));
  for (std::string_view want : {"ok", "general", "ok"}) {
    auto r = conn.Read();
    ASSERT_TRUE(r) << want;
    EXPECT_EQ(r->body, want);
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(inline_threads.size(), 1u);
    for (const auto& id : inline_threads) EXPECT_EQ(worker_threads.count(id), 0u);
  }

  // A reader that does not read yet: the loop writes the rest of the answer and serves others.
  RawClient slow(s.port());
  ASSERT_TRUE(slow.Send(RequestText("GET", "/big")));
  auto other = testing::Do(s.port(), "GET", "/health");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->body, "ok");
  auto r = slow.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), big.size());
  EXPECT_EQ(r->body, big);
  ASSERT_TRUE(slow.Send(RequestText("GET", "/health")));
  r = slow.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");

  RawClient old(s.port());
  ASSERT_TRUE(old.Send("GET /health HTTP/1.0\r\n\r\n"));
  r = old.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  EXPECT_TRUE(old.WaitClosed());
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
