#pragma once
// Turning a Request into the options of a libcurl easy handle (private to httpc).
//
// Thread safety: pure functions, except that ApplyRequest writes the given handle, which the
// calling thread owns.
#include <curl/curl.h>

#include <memory>
#include <string>

#include "internal/httpc/client.h"

namespace httpc::internal {

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// The reason a request may not be sent (invalid method, URL or header field), or "" when it may.
std::string CheckRequest(const Request& req);

// The libcurl no-proxy list: the environment's (no_proxy, else NO_PROXY) with the loopback
// destinations added.
std::string NoProxyList();

// Sets every per-request option of `easy` (after curl_easy_reset) for `req`: URL, protocols,
// HTTP/1.1, redirects, TLS trust, proxy exemptions, method, body and header fields. The header
// list is returned in `fields` and must outlive the transfer, as must `req`. `body_limit` > 0
// makes libcurl refuse an answer that announces a longer body. Returns the failure's cause, or
// "" on success. REQUIRES: CheckRequest(req) is "".
std::string ApplyRequest(CURL* easy, const Options& opts, const std::string& no_proxy,
                         const Request& req, size_t body_limit, Slist& fields);

}  // namespace httpc::internal
