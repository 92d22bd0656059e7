#pragma once
// The HTTP request and answer as handlers see them, free of any network library type.
//
// `Headers` is an ordered list of (name, value) pairs; lookups ignore the ASCII letter case of
// names, order and duplicates are kept as received or added. `Request` is one parsed request;
// `Response` is the answer under construction (status, headers, buffered body).
//
// Thread safety: plain values; one request is handled by one thread at a time.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mivo {

class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // The first value of `name`, empty when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every value of `name` with one value (kept at the first occurrence's position).
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  // Room for `n` entries without reallocating.
  void Reserve(size_t n) { entries_.reserve(n); }
  const std::vector<Entry>& Entries() const { return entries_; }
  bool Empty() const { return entries_.empty(); }
  void Clear() { entries_.clear(); }

 private:
  std::vector<Entry> entries_;
};

struct Request {
  std::string method;     // as sent, e.g. "GET"
  std::string target;     // the request target as sent, e.g. "/v1/x?a=1"
  std::string path;       // the target's path, undecoded, e.g. "/v1/x"
  std::string raw_query;  // after "?", undecoded, without the "?"
  int version = 11;       // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;
  std::string body;
  std::string remote_addr;  // "ip:port" of the peer; empty when unknown
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
};

// The standard reason phrase of an HTTP status ("Not Found"), empty for unknown codes.
std::string_view StatusText(int status);

}  // namespace mivo
