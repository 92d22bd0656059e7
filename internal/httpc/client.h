#pragma once
// The outbound HTTP/1.1 client that every outbound component (chain clients, the signing-service
// client, the bridge-chain client, the legacy backend proxy) goes through.
//
// Thread safety: a Client is safe for concurrent use by any number of threads; it holds no
// per-call state. Every call runs on the calling thread, and so do the callbacks of `Stream`.
// REQUIRES: no call is in flight when a Client is destroyed.
//
// Deadline of a call: the earlier of the context's deadline (core::Context::Deadline(), steady
// clock) and now + Options::timeout (when positive). It bounds the whole exchange: connecting,
// sending, and reading the whole answer.
//
// How a call ends:
// - success: the final answer (after followed redirects, if asked for) with its status, whatever
//   the status is; a 4xx or 5xx answer is not an error here, callers judge statuses;
// - the context is cancelled: exactly core::Canceled, unwrapped; the transfer is aborted at once
//   (cancellation wakes the waiting thread; no polling interval is involved);
// - the deadline passes, whether it was the context's or the client's own timeout: exactly
//   core::DeadlineExceeded, unwrapped, so that callers see one shape for "out of time";
// - any other failure (connection refused, name resolution, TLS, an answer cut short, a malformed
//   answer, a request the client refuses to send): an Error whose text is
//   `<Op> "<url>": <cause>`, where Op is the method with only its first letter in upper case
//   ("Get", "Post") and the URL has any password in it replaced by "xxxxx";
// - an answer body longer than Options::max_body_bytes: `<Op> "<url>": httpc: answer body exceeds
//   N bytes`, which Is(ErrBodyTooLarge); the transfer stops there, nothing beyond the cap is kept;
// - an answer cut after its headers arrived (connection closed before the announced length, reset
//   mid-body): a transport error as above that also carries the partial answer (As<PartialAnswer>).
// No exception leaves this component.
//
// Body: `Do`, `Get` and `Post` always read the answer body whole (bounded as above) and close it.
// `Stream` hands the answer over as it arrives and is not bounded by max_body_bytes.
//
// Connections: a pool of transfer handles, each keeping its open connections (HTTP/1.1 keep-alive),
// is shared by all calls of the Client; a call takes the most recently used idle handle, so
// sequential calls to one server reuse one connection. At most Options::max_idle_handles stay idle.
// Name-resolution results and TLS sessions are shared by all handles of the Client.
//
// Protocol: HTTP/1.1 only; only "http" and "https" URLs (redirects included); TLS peers are
// verified against the system's CA store (or Options::ca_file). Redirects are not followed unless
// Options::follow_redirects is set, so an answer is never silently replaced by another server's.
// No compression is asked for: the body is passed as the server sent it. libcurl's proxy
// environment variables (http_proxy, HTTPS_PROXY, ALL_PROXY, NO_PROXY) are honoured as libcurl
// does, except that loopback destinations (localhost, 127.0.0.0/8, ::1) are always reached
// directly.
//
// Request framing is the client's: a "Content-Length" or "Transfer-Encoding" field in
// Request::headers is ignored. Header names must be HTTP tokens and values must not contain CR,
// LF or NUL; a request breaking this is refused before anything is sent.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "internal/httpc/headers.h"

namespace httpc {

inline constexpr size_t kDefaultMaxBodyBytes = size_t{64} << 20;  // 64 MiB

// The cause of every "answer body exceeds N bytes" error.
inline const core::Error ErrBodyTooLarge = core::Error::New("httpc: answer body too large");

struct Options {
  // Bound of a whole call, on top of the context's deadline. Zero or negative: no bound of the
  // client's own (only the context's deadline applies).
  std::chrono::nanoseconds timeout{0};
  // Largest answer body Do/Get/Post accept. REQUIRES: > 0.
  size_t max_body_bytes = kDefaultMaxBodyBytes;
  // Follow 301, 302, 303, 307 and 308 answers, at most max_redirects times.
  bool follow_redirects = false;
  int max_redirects = 10;
  // A PEM file of CA certificates to trust instead of the system store; empty: the system store.
  std::string ca_file;
  // Idle transfer handles (with their open connections) kept for reuse.
  size_t max_idle_handles = 32;
  // Sent as "User-Agent" unless the request has its own; empty: no such field.
  std::string user_agent = "bridge-httpc/1";
};

struct Request {
  std::string method = "GET";  // empty means "GET"
  std::string url;
  Headers headers;
  // Sent with a "Content-Length" when non-empty, and always for POST, PUT and PATCH.
  std::string body;
};

struct Response {
  int status = 0;
  Headers headers;  // of the final answer, in the order received
  std::string body;
};

// Payload of a transport error that happened after the answer's headers arrived: what had
// arrived of the answer until then.
struct PartialAnswer {
  Response response;
};

// Receives an answer as it arrives (see Client::Stream). Either function may be empty. A
// non-null error returned by one of them aborts the transfer; Stream then returns that error
// unchanged.
struct StreamHandler {
  // Called once with the final answer's status and header fields, before any body chunk.
  std::function<core::Error(int status, const Headers& headers)> on_headers;
  // Called with each piece of the body as it arrives, in order.
  std::function<core::Error(std::string_view chunk)> on_body;
};

class Client {
 public:
  explicit Client(Options opts = {});
  // A client with default options and the given timeout.
  explicit Client(std::chrono::nanoseconds timeout);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `req` and reads the whole answer. See the header comment for how a call ends.
  core::Result<Response> Do(const core::Context& ctx, const Request& req) const;
  core::Result<Response> Get(const core::Context& ctx, std::string url, Headers headers = {}) const;
  core::Result<Response> Post(const core::Context& ctx, std::string url, Headers headers,
                              std::string body) const;

  // Sends `req` and hands the answer to `handler` as it arrives: on_headers once, then on_body for
  // every chunk. Returns null after the whole answer was delivered; otherwise the handler's error,
  // a context sentinel or a transport error as for Do (on_headers tells the caller whether the
  // failure came before or after the answer began). The handler runs inside the transfer: while
  // one of its functions runs, cancellation and the deadline are noticed only when it returns.
  core::Error Stream(const core::Context& ctx, const Request& req,
                     const StreamHandler& handler) const;

  const Options& options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide client for callers that were given none: default options, no timeout of its
// own. Never destroyed.
Client& DefaultClient();

// `client->Do(ctx, req)` (DefaultClient() when `client` is null) under a deadline of `timeout`
// from now on top of the context's own; a zero or negative timeout adds none. Ends as Do does:
// the deadline passing is core::DeadlineExceeded, unwrapped.
core::Result<Response> DoWithTimeout(const core::Context& ctx, const Client* client,
                                     const Request& req, std::chrono::nanoseconds timeout);

}  // namespace httpc
