#pragma once
// The framing rules a request's header must meet before its body is read. Internal to the web
// layer (it pulls in the HTTP parser); the connection and the fuzz target use it.
//
// Thread safety: a pure function.
#include <boost/beast/http.hpp>

namespace mivo {

// RFC 9112 §6.1, §6.3 and §3.2: the only transfer coding this server takes is a single
// "chunked" (any other coding, a list, or chunked before another coding cannot be framed and
// would let the bytes after the header be read differently by a proxy in front); HTTP/1.0 has no
// transfer codings; Content-Length beside Transfer-Encoding is refused as a smuggling attempt;
// an HTTP/1.1 request has exactly one Host header, an HTTP/1.0 one at most one. False when
// `msg`'s header breaks a rule (the request is answered 400 and its connection closed).
bool FramingAcceptable(const boost::beast::http::request<boost::beast::http::string_body>& msg);

}  // namespace mivo
