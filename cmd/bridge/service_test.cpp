#include "cmd/bridge/service.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "log/capture_writer.h"
#include "testing/pg_server.h"

namespace bridge {
namespace {

// A Service built without serving: no drivers (no threads), no configuration file.
Options Quiet() {
  Options o;
  o.addr = "127.0.0.1:0";
  o.config = "/nonexistent/networks.yaml";  // a missing file gives the built-in configuration
  o.disable_deposit_watcher = true;
  o.disable_broadcast_driver = true;
  return o;
}

TEST(ServiceTest, OptionsReachTheWebLayerAndTheHealthDocument) {
  Options o = Quiet();
  o.io_threads = 3;
  o.backend = "::not a url";  // reported as configured even though it does not parse
  auto out = std::make_shared<logging::CaptureWriter>();
  std::unique_ptr<Service> svc = StartService(o, "v-test", logging::NewWithWriter(out));
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(svc->app().config().IOThreads, 3);
  const std::string doc = svc->health().Render();
  EXPECT_NE(doc.find(R"("backend_proxy":true)"), std::string::npos) << doc;
  EXPECT_NE(doc.find(R"("version":"v-test")"), std::string::npos) << doc;

  // Never served: stopping logs nothing and may be repeated.
  const size_t lines = out->Lines().size();
  svc->Stop();
  svc->Stop();
  EXPECT_EQ(out->Lines().size(), lines);
}

TEST(ServiceTest, AFatalStageBuildsNothingFurther) {
  Options o = Quiet();
  o.profile = "foo";
  auto out = std::make_shared<logging::CaptureWriter>();
  EXPECT_EQ(StartService(o, "dev", logging::NewWithWriter(out)), nullptr);
  ASSERT_EQ(out->Lines().size(), 1u);
  EXPECT_NE(out->Lines()[0].find(R"("message":"bridge profile invalid")"), std::string::npos);
}

// With a database URL the swaps live in PostgreSQL; a URL the database refuses stops the start
// with one error line that names the cause and the database, never the password.
TEST(ServiceTest, ADatabaseURLChoosesThePostgreSQLStoreAndABadOneStopsTheStart) {
  testkit::PgServer& server = testkit::PgServer::Shared();
  if (server.absent()) GTEST_SKIP() << server.error();
  ASSERT_TRUE(server.ok()) << server.error();
  std::string why;
  const std::string url = server.NewDatabase(&why);
  ASSERT_FALSE(url.empty()) << why;
  const std::string password = server.password();
  auto all = [](const logging::CaptureWriter& w) {
    std::string text;
    for (const std::string& line : w.Lines()) text += line + "\n";
    return text;
  };

  Options o = Quiet();
  o.database_url = url;
  o.database_pool_size = 2;
  auto out = std::make_shared<logging::CaptureWriter>();
  std::unique_ptr<Service> svc = StartService(o, "dev", logging::NewWithWriter(out));
  ASSERT_NE(svc, nullptr) << all(*out);
  EXPECT_NE(all(*out).find(R"("message":"swap store is PostgreSQL")"), std::string::npos)
      << all(*out);
  EXPECT_EQ(all(*out).find(password), std::string::npos) << all(*out);
  svc->Stop();

  const std::string wrong = "Wr0ng-Secret-77";
  o.database_url = server.URLWithPassword(wrong);
  auto bad = std::make_shared<logging::CaptureWriter>();
  EXPECT_EQ(StartService(o, "dev", logging::NewWithWriter(bad)), nullptr);
  const std::string text = all(*bad);
  ASSERT_FALSE(bad->Lines().empty());
  const std::string last = bad->Lines().back();  // Lines() is a copy
  EXPECT_NE(last.find(R"("message":"open swap store")"), std::string::npos) << text;
  EXPECT_NE(last.find("password authentication failed"), std::string::npos) << text;
  EXPECT_EQ(text.find(wrong), std::string::npos) << text;
  EXPECT_EQ(text.find(password), std::string::npos) << text;
}

}  // namespace
}  // namespace bridge
