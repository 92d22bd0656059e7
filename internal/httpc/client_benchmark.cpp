// Round trips through the client to a loopback server: the cost the client adds per call.
#include <benchmark/benchmark.h>

#include "internal/httpc/client.h"
#include "testing/loopback_server.h"

namespace {

bool Echo(const testkit::ReceivedRequest& req, testkit::Conn& conn) {
  return conn.Write(testkit::Answer(200, req.body));
}

testkit::TestServer& Server() {
  static auto* server = new testkit::TestServer(Echo);
  return *server;
}

// Sequential POSTs of a small JSON body over one kept-alive connection.
void BM_PostRoundTrip(benchmark::State& state) {
  static httpc::Client client(std::chrono::seconds(30));
  std::string url = Server().URL("/rpc");
  std::string body(static_cast<size_t>(state.range(0)), 'j');
  for (auto _ : state) {
    auto resp =
        client.Post(core::Context::Background(), url, {{"Content-Type", "application/json"}}, body);
    if (!resp || resp->body.size() != body.size()) state.SkipWithError("bad answer");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PostRoundTrip)->Arg(64)->Arg(64 << 10);

// Many threads sharing one client (and its handle pool).
void BM_PostParallel(benchmark::State& state) {
  static httpc::Client client(std::chrono::seconds(30));
  std::string url = Server().URL("/rpc");
  for (auto _ : state) {
    auto resp = client.Post(core::Context::Background(), url, {}, "{}");
    if (!resp) state.SkipWithError("bad answer");
  }
}
BENCHMARK(BM_PostParallel)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
