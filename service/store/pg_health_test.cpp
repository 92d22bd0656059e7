#include "service/store/pg_health.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/context.h"

namespace bridge {
namespace {

core::Error Gone(const std::string& why) {
  return core::Wrap(core::Error::Wrapping("postgres: " + why, ErrStoreUnavailable),
                    "swap_store: get swap_1: ");
}

struct Fixture {
  std::vector<StoreHealth> told;
  PgHealth::SteadyClock::time_point now{std::chrono::hours(1)};
  PgHealth health{[this](const StoreHealth& h) { told.push_back(h); }, std::chrono::seconds(30),
                  [this] { return now; }};
};

TEST(PgHealthTest, TurnsAreToldOnceAndTheCauseLeavesTheCallOut) {
  Fixture f;
  f.health.Note({});
  EXPECT_TRUE(f.health.Get().ok);
  EXPECT_EQ(f.health.LastReached(), f.now);
  EXPECT_TRUE(f.told.empty());

  for (int i = 0; i < 50; ++i) f.health.Note(Gone("read: server closed the connection"));
  StoreHealth h = f.health.Get();
  EXPECT_FALSE(h.ok);
  EXPECT_EQ(h.error, "postgres: read: server closed the connection");
  ASSERT_EQ(f.told.size(), 1u);
  EXPECT_FALSE(f.told[0].ok);

  // The caller's own cancellation or deadline says nothing about the server.
  f.health.Note(core::Canceled);
  f.health.Note(core::DeadlineExceeded);
  EXPECT_FALSE(f.health.Get().ok);

  // A new cause shows at once but is told only once `retell` has passed since the last telling.
  f.now += std::chrono::seconds(10);
  f.health.Note(Gone("connect: refused"));
  EXPECT_EQ(f.health.Get().error, "postgres: connect: refused");
  EXPECT_EQ(f.told.size(), 1u);
  f.now += std::chrono::seconds(25);
  f.health.Note(Gone("connect: refused"));
  ASSERT_EQ(f.told.size(), 2u);
  EXPECT_EQ(f.told[1].error, "postgres: connect: refused");
  f.now += std::chrono::seconds(5);
  f.health.Note(Gone("connect: refused"));
  f.health.Note(Gone("read: server closed the connection"));
  EXPECT_EQ(f.told.size(), 2u) << "told again only after `retell`";

  // An answer of any kind, a refused statement too, is the server reached.
  f.health.Note(core::New("postgres: ERROR: duplicate key"));
  EXPECT_TRUE(f.health.Get().ok);
  EXPECT_EQ(f.health.Get().error, "");
  ASSERT_EQ(f.told.size(), 3u);
  EXPECT_TRUE(f.told[2].ok) << "the return is told at once";
  f.health.Note({});
  EXPECT_EQ(f.told.size(), 3u);
}

TEST(PgHealthTest, CauseOfAnErrorWithoutTheMark) {
  EXPECT_EQ(UnavailableCause(core::New("plain")), "plain");
  EXPECT_EQ(UnavailableCause(Gone("x")), "postgres: x");
}

}  // namespace
}  // namespace bridge
