// The web front in a real browser: headless chromium, driven by tests/browser/front.mjs
// (puppeteer-core, using the installed browser), against the service binary wired to two local
// EVM nodes (the source chain as ETHEREUM_SEPOLIA, the destination as BASE_SEPOLIA) and the fake
// signing service with real keys. The script picks networks, reads the quote, meets an API
// error, creates a swap, funds its deposit address through the source node and watches the page
// reach "completed"; it also opens an unknown swap and the form at a phone's width, fails on any
// request to another origin, and saves a screenshot of each state under the build folder. The
// brand's logo and icon come from an overlay directory, as an operator would supply them.
//
// Skipped only when no chromium is installed (scripts/bootstrap installs it).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "testing/fake_mpc.h"
#include "testing/ganache.h"
#include "testing/loopback_server.h"
#include "testing/process.h"
#include "testing/secp256k1_keys.h"
#include "testing/temp_dir.h"

namespace {

using testkit::ChildProcess;
using testkit::Ganache;

// The first executable of `names` found on PATH, or "".
std::string FindOnPath(std::initializer_list<const char*> names) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    for (const char* name : names) {
      const std::string p = dir + "/" + name;
      if (::access(p.c_str(), X_OK) == 0) return p;
    }
  }
  return "";
}

// The browser named by $BRIDGE_CHROMIUM, or "" when the variable is unset.
std::string ChosenChromium() {
  const char* set = std::getenv("BRIDGE_CHROMIUM");
  return set != nullptr ? set : "";
}

TEST(Browser, SwapFromFormToCompleted) {
  std::string chromium = ChosenChromium();
  if (!chromium.empty()) {
    ASSERT_EQ(::access(chromium.c_str(), X_OK), 0)
        << "BRIDGE_CHROMIUM names " << chromium << ", which is not an executable";
  } else {
    chromium = FindOnPath({"chromium", "chromium-browser"});
  }
  if (chromium.empty()) {
    GTEST_SKIP() << "chromium is not installed (not on PATH, BRIDGE_CHROMIUM unset): the browser "
                    "test needs it; scripts/bootstrap installs it";
  }
  const std::string node = FindOnPath({"node"});
  ASSERT_FALSE(node.empty()) << "node is not on PATH (scripts/bootstrap installs it)";
  std::string why;
  auto source = Ganache::Start({.chain_id = 11155111}, &why);
  ASSERT_NE(source, nullptr) << why;
  auto dest = Ganache::Start({.chain_id = 84532}, &why);
  ASSERT_NE(dest, nullptr) << why;
  testkit::FakeMPC mpc(std::make_shared<testkit::Secp256k1KeyBackend>());

  // The operator's brand assets, served from an overlay directory.
  testkit::TempDir brand("browser-brand");
  testkit::Spit(brand.path() + "/logo.svg",
                R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 8 8">)"
                R"(<rect width="8" height="8" fill="#c2410c"/></svg>)");
  testkit::Spit(brand.path() + "/icon.svg",
                R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 8 8">)"
                R"(<circle cx="4" cy="4" r="4" fill="#c2410c"/></svg>)");

  const int port = testkit::FreeLoopbackPort();
  ChildProcess bridge(
      BRIDGE_BINARY,
      {"--addr=127.0.0.1:" + std::to_string(port), "--config=" CONFIG_FILE,
       "--static=" + brand.path(), "--mpc-url=" + mpc.URL(),
       "--source-rpc-overrides=ETHEREUM_SEPOLIA=" + source->url() + ",BASE_SEPOLIA=" + dest->url(),
       "--deposit-watcher-interval=100ms", "--signing-interval=100ms", "--broadcast-interval=100ms",
       "--refund-interval=100ms", "--refund-after=10m"});
  ASSERT_TRUE(bridge.WaitForStderr("\"message\":\"mivo listening\"}\n")) << bridge.Stderr();

  const std::string shots = SHOTS_DIR;
  std::filesystem::remove_all(shots);
  std::filesystem::create_directories(shots);
  ChildProcess driver(node, {FRONT_SCRIPT},
                      {{"FRONT_URL", "http://127.0.0.1:" + std::to_string(port)},
                       {"SOURCE_RPC", source->url()},
                       {"DEST_RPC", dest->url()},
                       {"CHROMIUM", chromium},
                       {"SHOTS_DIR", shots},
                       {"WEB_STATIC_DIR", WEB_STATIC_DIR},
                       {"BRAND_ASSETS", "1"}});
  const int status = driver.Wait(std::chrono::minutes(4));
  std::cout << driver.Stdout();
  EXPECT_EQ(status, 0) << driver.Stdout() << driver.Stderr() << "\n--- service log ---\n"
                       << bridge.Stderr();

  bridge.Signal(SIGTERM);
  EXPECT_EQ(bridge.Wait(), 0) << bridge.Stderr();
}

}  // namespace
