#pragma once
// Test-only: expectations shared by the tests of the JSON-RPC clients (bchain, broadcast, the
// deposit checker): the request they sent to the fake node, and the typed RPC error of a failed
// call (bchain::RPCError, broadcast::RPCError: structs with Method, Code, HTTPStatus, Message, Data
// and Text()).
#include <gtest/gtest.h>

#include <string_view>

#include "core/error.h"
#include "testing/fake_chain_server.h"

namespace jsonrpc_test {

// `req` is a POST of `body` to `target` with "Content-Type" and "Accept" "application/json".
inline void ExpectJSONPost(const chaintest::Request& req, std::string_view target,
                           std::string_view body) {
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, target);
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("Accept"), "application/json");
  EXPECT_EQ(req.body, body);
}

// The E at the top of the failed `r`, after checking that the error's text is E::Text(). A
// default E (and a test failure) when `r` holds a value or another error.
template <class E, class T>
E ErrorOf(const core::Result<T>& r) {
  if (r.has_value()) {
    ADD_FAILURE() << "expected an error";
    return {};
  }
  const E* e = r.error().template As<E>();
  if (e == nullptr) {
    ADD_FAILURE() << "not an RPCError: " << r.error().Message();
    return {};
  }
  EXPECT_EQ(r.error().Message(), e->Text());
  return *e;
}

// Member-wise equality with a readable failure for each member that differs.
template <class E>
void ExpectSameError(const E& got, const E& want) {
  EXPECT_EQ(got.Method, want.Method);
  EXPECT_EQ(got.Code, want.Code);
  EXPECT_EQ(got.HTTPStatus, want.HTTPStatus);
  EXPECT_EQ(got.Message, want.Message);
  EXPECT_EQ(got.Data.text, want.Data.text);
}

}  // namespace jsonrpc_test
