/*
 * Builds the POST for a JSON-RPC call, sends it and sorts what comes back into success or one kind
 * of failure. Send deals with calls that got no complete answer, Judge with complete ones, using
 * the decoding outcome its caller passes in. Both describe a failure as a Failure and let `fail`
 * make the error, except for cancellation and deadlines, which Send passes on as they are.
 */
#include "internal/jsonrpc/call.h"

#include "core/strings.h"

namespace jsonrpc {

std::string FailureText(std::string_view component, std::string_view method, int64_t code,
                        int http_status, std::string_view message) {
  std::string text(component);
  text += ": ";
  text += method;
  // A non-zero status wins: the code is then left out of the text even if it is set.
  if (http_status != 0) {
    text += " HTTP " + std::to_string(http_status) + ": ";
  } else {
    text += " rpc " + std::to_string(code) + ": ";
  }
  text += message;
  return text;
}

httpc::Request NewPost(std::string url, std::string body) {
  httpc::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  req.body = std::move(body);
  return req;
}

namespace detail {

core::Result<httpc::Response> Send(const core::Context& ctx, const Options& opts, std::string body,
                                   const FailureMaker& fail) {
  core::Result<httpc::Response> resp =
      httpc::DoWithTimeout(ctx, opts.client, NewPost(opts.url, std::move(body)), opts.timeout);
  if (resp) return resp;
  const core::Error& err = resp.error();
  // Tested before the partial answer, so a deadline that strikes in the middle of a body is still
  // reported as a deadline.
  if (err.Is(core::Canceled) || err.Is(core::DeadlineExceeded)) return core::Fail(err);
  const httpc::PartialAnswer* partial = err.As<httpc::PartialAnswer>();
  if (partial != nullptr && opts.partial_answer_is_read_failure) {
    return core::Fail(fail(
        {.HTTPStatus = partial->response.status, .Message = "read response: " + err.Message()}));
  }
  return core::Fail(fail({.Code = kTransportErrorCode, .Message = err.Message()}));
}

// May move the message and data out of `error`, so the caller must not use that object after a
// failure.
core::Error Judge(const Options& opts, const httpc::Response& resp, const core::Error& decode_err,
                  std::optional<ErrorObject>& error, const FailureMaker& fail) {
  const int status = resp.status;
  if (status < 200 || status > 299) {
    // A body that failed to decode may have left `error` half filled, hence both conditions;
    // otherwise the status text below is used.
    if (opts.error_object_on_any_status && !decode_err && error) {
      return fail({.Code = error->Code,
                   .HTTPStatus = status,
                   .Message = std::move(error->Message),
                   .Data = std::move(error->Data)});
    }
    return fail({.HTTPStatus = status,
                 .Message = "HTTP " + std::to_string(status) + ": " +
                            core::ExcerptBytes(resp.body, opts.status_excerpt)});
  }
  if (decode_err) {
    return fail({.HTTPStatus = status,
                 .Message = "decode response: " + decode_err.Message() +
                            " (body=" + core::ExcerptBytes(resp.body, opts.decode_excerpt) + ")"});
  }
  // HTTPStatus stays 0 here, which makes FailureText print the code instead of the status.
  if (error) {
    return fail({.Code = error->Code,
                 .Message = std::move(error->Message),
                 .Data = std::move(error->Data)});
  }
  return {};
}

}  // namespace detail
}  // namespace jsonrpc
