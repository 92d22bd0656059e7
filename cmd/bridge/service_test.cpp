#include "cmd/bridge/service.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "log/capture_writer.h"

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

}  // namespace
}  // namespace bridge
