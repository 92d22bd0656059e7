// The service binary on PostgreSQL when the database is not there: at start (one error line, exit
// status 1) and while serving (clear 503 answers, a failing store in /health, a few log lines, and
// every swap there again once the server is back, without a restart). The password never reaches
// a log line or an answer.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/http_client.h"
#include "testing/loopback_server.h"
#include "testing/pg_server.h"
#include "testing/process.h"
#include "testing/secret_pieces.h"

namespace {

using testkit::ChildProcess;

const char* const kSwapBody =
    R"({"amount":1,"source_network":"ETHEREUM_SEPOLIA","source_asset":"ETH",)"
    R"("destination_network":"BASE_SEPOLIA","destination_asset":"ETH",)"
    R"("destination_address":"0x00000000000000000000000000000000000000d1"})";

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

size_t Count(const std::vector<std::string>& lines, const std::string& needle) {
  size_t n = 0;
  for (const auto& l : lines) n += l.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

const std::vector<std::string> kNoDrivers = {
    "--disable-deposit-watcher", "--disable-signing-driver", "--disable-broadcast-driver",
    "--disable-refund-driver"};

// A database nobody listens for stops the start with one error line naming the database (and not
// the password) and exit status 1.
TEST(StoreOutage, UnreachableDatabaseAtStartExitsOne) {
  const int port = testkit::FreeLoopbackPort();  // nothing listens there
  const std::string password = "Unre4chable-Secret-19";
  std::vector<std::string> args = {"--addr=127.0.0.1:0",
                                   "--database-url=host=127.0.0.1 port=" + std::to_string(port) +
                                       " dbname=swaps_main user=bridge password=" + password +
                                       " connect_timeout=5"};
  ChildProcess p(BRIDGE_BINARY, args);
  EXPECT_EQ(p.Wait(), 1);
  const std::vector<std::string> lines = LinesOf(p.Stderr());
  ASSERT_FALSE(lines.empty());
  const std::string& last = lines.back();
  EXPECT_NE(last.find(R"("level":"error")"), std::string::npos) << last;
  EXPECT_NE(last.find(R"("message":"open swap store")"), std::string::npos) << last;
  EXPECT_NE(last.find("dbname=swaps_main"), std::string::npos) << last;
  EXPECT_NE(last.find("port=" + std::to_string(port)), std::string::npos) << last;
  EXPECT_NE(last.find("Connection refused"), std::string::npos) << last;
  EXPECT_EQ(Count(lines, R"("level":"error")"), 1u) << p.Stderr();
  EXPECT_EQ(testkit::SecretPiecesIn(password, p.Stderr()), std::vector<std::string>{});
}

// The server goes away under a serving process and comes back on the same data.
TEST(StoreOutage, ServerGoneWhileServingIsAnsweredAndReported) {
  testkit::PgServer server(/*use_environment=*/false);  // its own: this test stops it
  if (server.absent()) GTEST_SKIP() << server.error();
  ASSERT_TRUE(server.ok()) << server.error();
  std::string why;
  const std::string url = server.NewDatabase(&why);
  ASSERT_FALSE(url.empty()) << why;
  const std::string password = server.password();
  ASSERT_FALSE(password.empty());

  const int port = testkit::FreeLoopbackPort();
  std::vector<std::string> args = {"--addr=127.0.0.1:" + std::to_string(port),
                                   "--config=" + std::string(CONFIG_FILE)};
  args.insert(args.end(), kNoDrivers.begin(), kNoDrivers.end());
  // From the environment, as an operator passes a secret.
  ChildProcess proc(BRIDGE_BINARY, args, {{"BRIDGE_DATABASE_URL", url}});
  ASSERT_TRUE(proc.WaitForStderr("\"message\":\"mivo listening\"}\n")) << proc.Stderr();
  std::string answers;  // every answer's body, searched for the password at the end
  auto request = [&](const std::string& method, const std::string& path) {
    testkit::HttpAnswer a =
        method == "POST" ? testkit::HttpRequest(port, "POST", path,
                                                {{"Content-Type", "application/json"}}, kSwapBody)
                         : testkit::HttpRequest(port, method, path);
    answers += a.body + "\n";
    return a;
  };

  auto health = request("GET", "/health");
  EXPECT_NE(health.body.find(R"("store":{"kind":"postgresql","state":"ok"})"), std::string::npos)
      << health.body;
  std::vector<std::string> ids;
  std::vector<std::string> bodies;
  for (int i = 0; i < 5; ++i) {
    auto created = request("POST", "/v1/bridge/swaps");
    ASSERT_EQ(created.status, 200) << created.body;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(created.body, m, std::regex(R"re("id":"(swap_[0-9a-f]{16})")re")))
        << created.body;
    ids.push_back(m[1]);
    auto got = request("GET", "/v1/bridge/swaps/" + ids.back());
    ASSERT_EQ(got.status, 200) << got.body;
    bodies.push_back(got.body);
  }

  ASSERT_EQ(server.Stop(), "");
  // Every route that needs the store answers at once with a clear 503, many times over.
  const std::string unavailable =
      R"({"error":"store_unavailable","detail":"the swap store is unavailable; try again later"})";
  for (int i = 0; i < 10; ++i) {
    auto got = request("GET", "/v1/bridge/swaps/" + ids[i % ids.size()]);
    EXPECT_EQ(got.status, 503) << got.body;
    EXPECT_EQ(got.body, unavailable);
    auto created = request("POST", "/v1/bridge/swaps");
    EXPECT_EQ(created.status, 503) << created.body;
    EXPECT_EQ(created.body, unavailable);
    auto listed = request("GET", "/v1/bridge/swaps?limit=3");
    EXPECT_EQ(listed.status, 503) << listed.body;
  }
  ASSERT_TRUE(proc.WaitForStderr(R"("message":"swap store unavailable")")) << proc.Stderr();
  health = request("GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_NE(health.body.find(R"("store":{"error":"postgres: )"), std::string::npos) << health.body;
  EXPECT_NE(health.body.find(R"(,"kind":"postgresql","state":"failing"})"), std::string::npos)
      << health.body;

  ASSERT_EQ(server.Start(), "");
  // The probe finds the server again without a request, and the service recovers unrestarted.
  ASSERT_TRUE(proc.WaitForStderr(R"("message":"swap store reachable again")")) << proc.Stderr();
  health = request("GET", "/health");
  EXPECT_NE(health.body.find(R"("store":{"kind":"postgresql","state":"ok"})"), std::string::npos)
      << health.body;
  for (size_t i = 0; i < ids.size(); ++i) {
    auto got = request("GET", "/v1/bridge/swaps/" + ids[i]);
    EXPECT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.body, bodies[i]);
  }
  auto created = request("POST", "/v1/bridge/swaps");
  EXPECT_EQ(created.status, 200) << created.body;
  auto listed = request("GET", "/v1/bridge/swaps?limit=100");
  EXPECT_EQ(listed.status, 200);
  for (const std::string& id : ids) EXPECT_NE(listed.body.find(id), std::string::npos) << id;

  proc.Signal(SIGTERM);
  EXPECT_EQ(proc.Wait(), 0);
  const std::string log = proc.Stderr();
  const std::vector<std::string> lines = LinesOf(log);
  // Thirty refused requests make one line at the turn (a changed cause is told again at most
  // every half minute), none per request; one more line at the return.
  const size_t told = Count(lines, R"("message":"swap store unavailable")");
  EXPECT_GE(told, 1u) << log;
  EXPECT_LE(told, 2u) << log;
  EXPECT_EQ(Count(lines, R"("message":"swap store reachable again")"), 1u) << log;
  EXPECT_EQ(Count(lines, "store failed"), 0u) << log;
  EXPECT_EQ(Count(lines, R"("level":"error")"), told) << log;
  EXPECT_EQ(testkit::SecretPiecesIn(password, log + answers), std::vector<std::string>{});
}

}  // namespace
