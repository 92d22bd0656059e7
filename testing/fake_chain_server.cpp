/*
 * Answers HTTP requests in tests with replies the test chooses, either computed by a handler or
 * taken from one stored reply. The underlying TestServer calls State::Answer for each request,
 * which picks the reply and then holds the connection, writes raw bytes or builds a normal
 * response. The stored reply is shared between test and connection threads under a mutex, while
 * the handler is set before the server starts and read without a lock.
 */
#include "testing/fake_chain_server.h"

#include <mutex>

#include "core/strings.h"
#include "mivo/message.h"

namespace chaintest {
namespace {

// The reason phrase of the status line (any text for codes without a standard one).
std::string ReasonPhrase(int status) {
  const std::string_view text = mivo::StatusText(status);
  return std::string(text.empty() ? "Status" : text);
}

// Copies the request into the public type, keeping header order so that Request::Header finds the
// first match.
Request FromReceived(const testkit::ReceivedRequest& r) {
  Request out{.method = r.method, .target = r.target, .body = r.body};
  for (const auto& [name, value] : r.headers) out.headers.emplace_back(name, value);
  return out;
}

}  // namespace

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (core::EqualFold(k, name)) return v;
  }
  return "";
}

struct FakeChainServer::State {
  Handler handler;  // empty: answer with `current_reply`

  std::mutex mu;
  Reply current_reply;  // guarded by mu

  // Last: stopped (and its connections joined) before the fields above go.
  std::unique_ptr<testkit::TestServer> server;

  // Answers one request; false when the connection closes afterwards.
  bool Answer(const testkit::ReceivedRequest& received, testkit::Conn& conn);
};

bool FakeChainServer::State::Answer(const testkit::ReceivedRequest& received, testkit::Conn& conn) {
  Reply reply;
  if (handler) {
    // Runs without the lock, so a handler that shares data between connections must guard it
    // itself.
    reply = handler(FromReceived(received));
  } else {
    std::lock_guard lock(mu);
    // Copied so that the lock is free again before a hang or a slow write, and SetReply is never
    // blocked by them.
    reply = current_reply;
  }
  // Hang is checked first, so it wins over raw when both are set.
  if (reply.hang) {
    conn.Hold();  // opened when the server stops
    return false;
  }
  if (reply.raw) {
    conn.Write(*reply.raw);
    return false;
  }
  return conn.Write("HTTP/1.1 " + std::to_string(reply.status) + " " + ReasonPhrase(reply.status) +
                    "\r\nContent-Type: " + reply.content_type + "\r\nContent-Length: " +
                    std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body);
}

FakeChainServer::FakeChainServer() : FakeChainServer(Handler{}) {}

FakeChainServer::FakeChainServer(Handler handler) : state_(std::make_unique<State>()) {
  state_->handler = std::move(handler);
  // The callback keeps a plain pointer to State, which stays valid because State owns the server.
  state_->server = std::make_unique<testkit::TestServer>(
      [s = state_.get()](const testkit::ReceivedRequest& r, testkit::Conn& c) {
        return s->Answer(r, c);
      });
  port_ = static_cast<uint16_t>(state_->server->port());
}

// Defined here because State is incomplete in the header and unique_ptr needs the full type to
// delete it.
FakeChainServer::~FakeChainServer() = default;

void FakeChainServer::SetReply(Reply reply) {
  std::lock_guard lock(state_->mu);
  state_->current_reply = std::move(reply);
}

std::string FakeChainServer::URL(std::string_view path) const { return state_->server->URL(path); }

std::vector<Request> FakeChainServer::requests() const {
  std::vector<Request> out;
  for (const testkit::ReceivedRequest& r : state_->server->requests()) {
    out.push_back(FromReceived(r));
  }
  return out;
}

bool FakeChainServer::WaitForRequests(size_t n) const { return state_->server->WaitRequests(n); }

}  // namespace chaintest
