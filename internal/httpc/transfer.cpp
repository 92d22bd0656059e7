#include <algorithm>
#include <charconv>
#include <mutex>
#include <system_error>

#include "core/strings.h"
#include "internal/httpc/error_text_internal.h"
#include "internal/httpc/request_setup_internal.h"
#include "internal/httpc/transfer_internal.h"

namespace httpc::internal {
namespace {

using Clock = core::Context::Clock;

// Upper bound of one wait for socket activity. Cancellation wakes the wait at once and the
// deadline bounds it too; this bound only guards against a lost wakeup.
constexpr int kMaxPollMs = 1000;

bool IsFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The answer as libcurl hands it over: header lines one at a time (every block of them: 1xx
// answers, followed redirects, the final answer, trailers), then body pieces. Tells the sink
// once the final answer's header block is complete.
class Exchange {
 public:
  Exchange(Sink& sink, bool follow_redirects) : sink_(sink), follow_(follow_redirects) {}

  static size_t OnHeaderLine(char* data, size_t size, size_t n, void* self) {
    auto* ex = static_cast<Exchange*>(self);
    return ex->HeaderLine(std::string_view(data, size * n)) ? size * n : 0;
  }
  static size_t OnBodyPiece(char* data, size_t size, size_t n, void* self) {
    auto* ex = static_cast<Exchange*>(self);
    return ex->BodyPiece(std::string_view(data, size * n)) ? size * n : CURL_WRITEFUNC_ERROR;
  }

  // Delivers the headers when the answer ended without its blank line; false on a sink error.
  bool Finish() { return delivered_ || Deliver(); }
  const core::Error& sink_error() const { return sink_err_; }

 private:
  bool HeaderLine(std::string_view line) {
    if (delivered_) return true;  // trailer fields: not part of the answer's headers
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {  // a new block: 1xx, redirect or final answer
      status_ = ParseStatus(line);
      headers_.clear();
      pending_name_.clear();
      in_block_ = true;
      return true;
    }
    if (!in_block_) return true;
    if (line.empty()) {
      Flush();
      in_block_ = false;
      return IsFinal() ? Deliver() : true;
    }
    if (line.front() == ' ' || line.front() == '\t') {  // obsolete line folding
      if (!pending_name_.empty()) pending_value_ += " " + std::string(core::TrimSpace(line));
      return true;
    }
    Flush();
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return true;  // not a field: skipped
    pending_name_ = line.substr(0, colon);
    pending_value_ = core::TrimSpace(line.substr(colon + 1));
    return true;
  }

  // Adds the field being read (it may continue on folded lines) to the block.
  void Flush() {
    if (pending_name_.empty()) return;
    headers_.Add(std::move(pending_name_), std::move(pending_value_));
    pending_name_.clear();
    pending_value_.clear();
  }

  bool BodyPiece(std::string_view piece) {
    if (!delivered_ && !Deliver()) return false;
    if (piece.empty()) return true;
    sink_err_ = sink_.OnBody(piece);
    return sink_err_.ok();
  }

  bool IsFinal() const {
    if (status_ < 200) return false;
    return !(follow_ && IsFollowedRedirect(status_) && headers_.Has("Location"));
  }

  bool Deliver() {
    delivered_ = true;
    sink_err_ = sink_.OnHeaders(status_, headers_);
    return sink_err_.ok();
  }

  // "HTTP/1.1 200 OK" → 200; 0 when malformed.
  static int ParseStatus(std::string_view line) {
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos || line.size() < sp + 4) return 0;
    int status = 0;
    auto digits = line.substr(sp + 1, 3);
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
    if (ec != std::errc() || p != digits.data() + 3) return 0;
    return status;
  }

  Sink& sink_;
  const bool follow_;
  int status_ = 0;
  Headers headers_;
  std::string pending_name_;  // the field being read; empty when none
  std::string pending_value_;
  bool in_block_ = false;
  bool delivered_ = false;
  core::Error sink_err_;
};

// Wakes a waiting transfer from the cancelling thread. The context may run the callback after
// the transfer ended, so the callback holds this shared object, never the handle itself.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;  // guarded by mu; null once the transfer is over

  void Wake() {
    std::lock_guard lock(mu);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
  void Disarm() {
    std::lock_guard lock(mu);
    multi = nullptr;
  }
};

int PollMillis(std::optional<Clock::time_point> deadline) {
  if (!deadline) return kMaxPollMs;
  auto left = *deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, kMaxPollMs));
}

bool Passed(std::optional<Clock::time_point> deadline) {
  return deadline && Clock::now() >= *deadline;
}

// Failures whose system error number libcurl records afresh.
bool HasSocketErrno(CURLcode code) {
  return code == CURLE_COULDNT_CONNECT || code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR;
}

// The cause text of a failed transfer: libcurl's detailed message, with the system's reason
// ("connection refused") for socket failures when libcurl's text does not already give it.
std::string CauseText(CURL* easy, CURLcode code, const char* errbuf) {
  std::string cause = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(code);
  while (!cause.empty() && (cause.back() == '\n' || cause.back() == ' ')) cause.pop_back();
  long os_errno = 0;
  if (HasSocketErrno(code) && curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK &&
      os_errno != 0) {
    std::string reason = core::ToLower(
        std::error_code(static_cast<int>(os_errno), std::generic_category()).message());
    if (core::ToLower(cause).find(reason) == std::string::npos) cause += ": " + reason;
  }
  return cause;
}

// Runs the attached transfer until it ends, the context ends or the deadline passes. Returns
// the abort reason (null when the transfer ended by itself); `result` gets libcurl's outcome.
core::Error Drive(CURLM* multi, const core::Context& ctx, std::optional<Clock::time_point> deadline,
                  CURLcode& result, std::string& multi_failure) {
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      multi_failure = std::string("httpc: curl_multi_perform: ") + curl_multi_strerror(mc);
      return {};
    }
    if (running == 0) break;
    if (auto err = ctx.Err()) return err;
    if (Passed(deadline)) return core::DeadlineExceeded;
    mc = curl_multi_poll(multi, nullptr, 0, PollMillis(deadline), nullptr);
    if (mc != CURLM_OK) {
      multi_failure = std::string("httpc: curl_multi_poll: ") + curl_multi_strerror(mc);
      return {};
    }
  }
  int left = 0;
  bool done = false;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE) {
      result = msg->data.result;
      done = true;
    }
  }
  if (!done) multi_failure = "httpc: transfer ended without a result";
  return {};
}

}  // namespace

core::Error Transfer(HandlePool& pool, const Settings& settings, const core::Context& ctx,
                     std::optional<Clock::time_point> deadline, const Request& req,
                     size_t body_limit, Sink& sink) {
  if (auto err = GlobalInit()) return TransportError(req.method, req.url, err.Message());
  if (auto why = CheckRequest(req); !why.empty()) return TransportError(req.method, req.url, why);
  if (auto err = ctx.Err()) return err;
  if (Passed(deadline)) return core::DeadlineExceeded;

  auto acquired = pool.Acquire();
  if (!acquired) return TransportError(req.method, req.url, acquired.error().Message());
  std::unique_ptr<Handle> h = std::move(*acquired);
  CURL* easy = h->easy;
  curl_easy_reset(easy);

  Slist fields;
  std::string why = ApplyRequest(easy, settings.opts, settings.no_proxy, req, body_limit, fields);
  if (!why.empty()) {
    curl_easy_reset(easy);  // drop pointers into this call's memory
    pool.Release(std::move(h));
    return TransportError(req.method, req.url, why);
  }
  Exchange ex(sink, settings.opts.follow_redirects);
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Exchange::OnHeaderLine);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Exchange::OnBodyPiece);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);

  if (CURLMcode mc = curl_multi_add_handle(h->multi, easy); mc != CURLM_OK) {
    curl_easy_reset(easy);
    pool.Release(std::move(h));
    return TransportError(req.method, req.url,
                          std::string("httpc: curl_multi_add_handle: ") + curl_multi_strerror(mc));
  }
  auto waker = std::make_shared<Waker>();
  waker->multi = h->multi;
  uint64_t cb = ctx.OnCancel([waker] { waker->Wake(); });

  CURLcode result = CURLE_OK;
  std::string multi_failure;
  core::Error aborted = Drive(h->multi, ctx, deadline, result, multi_failure);

  ctx.RemoveCallback(cb);
  waker->Disarm();
  // An unfinished transfer's connection is closed here, never reused.
  curl_multi_remove_handle(h->multi, easy);
  std::string cause = result != CURLE_OK ? CauseText(easy, result, errbuf) : "";
  // Detach the request's memory from the handle before it goes back to the pool; a handle whose
  // multi interface failed is not trusted again.
  curl_easy_reset(easy);
  if (multi_failure.empty()) pool.Release(std::move(h));
  h.reset();

  if (aborted) return aborted;
  if (!multi_failure.empty()) return TransportError(req.method, req.url, multi_failure);
  if (result == CURLE_OK) {
    ex.Finish();
    return ex.sink_error();
  }
  if (ex.sink_error()) return ex.sink_error();
  if (auto err = ctx.Err()) return err;
  if (result == CURLE_OPERATION_TIMEDOUT && Passed(deadline)) return core::DeadlineExceeded;
  if (result == CURLE_FILESIZE_EXCEEDED && body_limit > 0) {
    return BodyTooLarge(req.method, req.url, body_limit);
  }
  return TransportError(req.method, req.url, cause);
}

}  // namespace httpc::internal
