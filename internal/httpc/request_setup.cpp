/*
 * Checks a Request and translates it into options on a libcurl easy handle. CheckRequest comes
 * first, because ApplyRequest puts the method, URL and fields into the transfer without validating
 * them again. ApplyRequest sends its options through a Setter that remembers the first failure,
 * builds the header list line by line, and attaches the list only once it is complete. Problems
 * come back as text, with an empty string for success.
 */
#include <cstdlib>
#include <string_view>

#include "core/strings.h"
#include "internal/httpc/request_setup_internal.h"

namespace httpc::internal {
namespace {

bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Fields the client frames itself; a caller's copy is dropped.
bool IsFramingField(std::string_view name) {
  return core::EqualFold(name, "Content-Length") || core::EqualFold(name, "Transfer-Encoding");
}

// Method names are compared with case, so "post" with an empty body counts as bodyless. An empty
// POST, PUT or PATCH still counts as sending a body, one of length 0.
bool SendsBody(const Request& req, std::string_view method) {
  return !req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
}

// Appends one line to the header list; false when libcurl is out of memory.
bool Append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  (void)list.release();  // `next` is the head of the same, longer list
  list.reset(next);
  return true;
}

// Collects the first failing curl_easy_setopt.
class Setter {
 public:
  explicit Setter(CURL* easy) : easy_(easy) {}
  template <class V>
  void operator()(CURLoption opt, V value) {
    // After one failure the remaining options are skipped, so the first cause is the one reported.
    // curl_easy_setopt is variadic and converts nothing, so callers must pass exactly the type the
    // option expects, such as long or curl_off_t.
    if (code_ == CURLE_OK) code_ = curl_easy_setopt(easy_, opt, value);
  }
  std::string Cause() const {
    if (code_ == CURLE_OK) return "";
    return std::string("httpc: configure transfer: ") + curl_easy_strerror(code_);
  }

 private:
  CURL* easy_;
  CURLcode code_ = CURLE_OK;
};

}  // namespace

std::string CheckRequest(const Request& req) {
  if (!req.method.empty() && !IsToken(req.method)) {
    return "httpc: invalid method " + core::Quote(req.method);
  }
  if (req.url.empty()) return "httpc: empty URL";
  for (unsigned char c : req.url) {
    if (c <= 0x20 || c == 0x7f) return "httpc: invalid URL: contains a space or control byte";
  }
  for (const auto& [name, value] : req.headers) {
    if (!IsToken(name)) return "httpc: invalid header field name " + core::Quote(name);
    // The explicit length 3 keeps the NUL in the set. CR or LF would let a value start a new
    // header line, and NUL would cut the line short in c_str().
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return "httpc: invalid header field value for " + core::Quote(name);
    }
  }
  return "";
}

std::string NoProxyList() {
  const char* env = std::getenv("no_proxy");
  if (env == nullptr || *env == '\0') env = std::getenv("NO_PROXY");
  std::string list = env != nullptr ? std::string(core::TrimSpace(env)) : "";
  if (list == "*") return list;
  if (!list.empty()) list += ',';
  list += "localhost,127.0.0.0/8,::1";
  return list;
}

std::string ApplyRequest(CURL* easy, const Options& opts, const std::string& no_proxy,
                         const Request& req, size_t body_limit, Slist& fields) {
  Setter set(easy);
  set(CURLOPT_URL, req.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_NOPROXY, no_proxy.c_str());
  set(CURLOPT_FOLLOWLOCATION, opts.follow_redirects ? 1L : 0L);
  if (opts.follow_redirects) set(CURLOPT_MAXREDIRS, static_cast<long>(opts.max_redirects));
  if (!opts.ca_file.empty()) set(CURLOPT_CAINFO, opts.ca_file.c_str());
  if (body_limit > 0) set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(body_limit));

  std::string_view method = req.method.empty() ? std::string_view("GET") : req.method;
  bool body = SendsBody(req, method);
  if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    set(CURLOPT_POST, 1L);
  } else {
    // CURLOPT_CUSTOMREQUEST changes only the verb, so a DELETE without a body also needs HTTPGET,
    // while a PUT with a body goes out as a POST-style transfer under the name PUT.
    if (method != "GET") set(CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (!body) set(CURLOPT_HTTPGET, 1L);
  }
  if (body) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    set(CURLOPT_POSTFIELDS, req.body.data());
  }

  bool ok = true;
  for (const auto& [name, value] : req.headers) {
    if (IsFramingField(name)) continue;
    // "Name;" is libcurl's way to send a field with an empty value ("Name:" would remove it).
    ok = ok && Append(fields, value.empty() ? name + ";" : name + ": " + value);
  }
  // libcurl's own additions that the caller did not ask for: removed.
  if (!req.headers.Has("Accept")) ok = ok && Append(fields, "Accept:");
  // Otherwise libcurl may send "Expect: 100-continue" with a larger body and wait for the server's
  // go-ahead.
  if (!req.headers.Has("Expect")) ok = ok && Append(fields, "Expect:");
  // With POSTFIELDS set, libcurl would otherwise label the body application/x-www-form-urlencoded.
  if (body && !req.headers.Has("Content-Type")) ok = ok && Append(fields, "Content-Type:");
  if (!req.headers.Has("User-Agent") && !opts.user_agent.empty()) {
    set(CURLOPT_USERAGENT, opts.user_agent.c_str());
  }
  if (!ok) return "httpc: out of memory building the header fields";
  set(CURLOPT_HTTPHEADER, fields.get());
  return set.Cause();
}

}  // namespace httpc::internal
