// The EVM checks against a fake JSON-RPC endpoint: the requests sent, the answers read, and
// every malformed answer ending in its error.
#include <string>

#include "internal/depositcheck/check_fixture_test.h"
#include "testing/jsonrpc_expect.h"

namespace depositcheck::testing {
namespace {

using EVMCheckTest = CheckTest;

TEST_F(EVMCheckTest, NativeBalanceRequestAndComparison) {
  // The fixture keeps serving one reply until it is replaced. Here 5 * 10^17 wei over 10^18 is
  // exactly the required 0.5.
  ReplyJSON(R"({"jsonrpc":"2.0","id":1,"result":"0x6f05b59d3b20000"})");  // 5 * 10^17 wei
  auto r = Check("ETHEREUM_SEPOLIA", kEVMAddress, "ETH", 0.5);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(*r);

  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The address must go out as given, with "latest" as the block, so the balance is read at the
  // newest block the endpoint knows.
  jsonrpc_test::ExpectJSONPost(
      reqs[0], "/",
      std::string(R"({"id":1,"jsonrpc":"2.0","method":"eth_getBalance",)") + R"("params":[")" +
          kEVMAddress + R"(","latest"]})");

  // 4 followed by 17 nines covers 0.5; 49 followed by 16 zeros does not.
  ReplyJSON(R"({"result":"0x6f05b59d3b1ffff"})");
  EXPECT_EQ(Check("ETHEREUM_SEPOLIA", kEVMAddress, "ETH", 0.5), true);
  ReplyJSON(R"({"result":"0x6ccd46763f10000"})");
  EXPECT_EQ(Check("ETHEREUM_SEPOLIA", kEVMAddress, "ETH", 0.5), false);
  // A required amount of zero is met by an empty account, which is why the error tests below also
  // ask for zero: a failure read as a zero balance would show up as a success.
  ReplyJSON(R"({"result":"0x0"})");
  EXPECT_EQ(Check("ETHEREUM_SEPOLIA", kEVMAddress, "ETH", 0), true);
}

TEST_F(EVMCheckTest, TokenBalanceCallsBalanceOfOnTheRegisteredContract) {
  // 2.5 USDC (6 decimals) as a 32-byte word.
  ReplyJSON(R"({"result":"0x)" + std::string(58, '0') + R"(2625a0"})");
  const std::string holder = "0xAAAAaaaaAAAAaaaaAAAAaaaaAAAAaaaaAAAAaaaa";
  // The lower-case symbol must find the same registry entry as "USDC" in the next call.
  EXPECT_EQ(Check("ETHEREUM_SEPOLIA", holder, "usdc", 2.5), true);
  // One smallest unit more than the balance: six decimals are coarse enough that rounding to a
  // double does not hide the difference.
  EXPECT_EQ(Check("ETHEREUM_SEPOLIA", holder, "USDC", 2.500001), false);

  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Compared as exact text, so the key order counts as well: "data" comes before "to". The holder
  // is lowercased inside the call data, while the contract address keeps the registry's mixed
  // case.
  EXPECT_EQ(reqs[0].body,
            R"({"id":1,"jsonrpc":"2.0","method":"eth_call","params":[{"data":"0x70a08231)" +
                std::string(24, '0') + std::string(40, 'a') +
                R"(","to":"0x1c7D4B196Cb0C7B01d743Fbc6116a902379C7238"},"latest"]})");
}

TEST_F(EVMCheckTest, WithoutARegistryEveryAssetIsNativeWith18DecimalsWithOneOnlyItsOwn) {
  // Without a registry the symbol "USDC" has no meaning, so the native balance is read: 10^18 over
  // 10^18 covers 1.
  client_.Tokens = nullptr;
  ReplyJSON(R"({"result":"0xde0b6b3a7640000"})");  // 10^18
  EXPECT_EQ(Check("ETHEREUM_SEPOLIA", kEVMAddress, "USDC", 1), true);
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_NE(server_.requests()[0].body.find("eth_getBalance"), std::string::npos);

  // With a registry, an asset it lacks is never read as the native coin: an error, no request.
  client_.Tokens = tokens::DefaultRegistry();
  EXPECT_EQ(ErrorOf(Check("ETHEREUM_SEPOLIA", kEVMAddress, "DAI", 1)),
            "depositcheck: unknown asset \"DAI\" on network ETHEREUM_SEPOLIA");
  // The server's list of requests keeps growing through the test, so a count still at 1 proves
  // that the unknown asset was refused before anything was sent.
  EXPECT_EQ(server_.requests().size(), 1u);
  // Its native entry is read as the native balance.
  EXPECT_EQ(Check("ETHEREUM_SEPOLIA", kEVMAddress, "eth", 1), true);
  // The lower-case "eth" is found in the registry and leads to the second request, which must
  // again be a native balance query and not a contract call.
  ASSERT_EQ(server_.requests().size(), 2u);
  EXPECT_NE(server_.requests()[1].body.find("eth_getBalance"), std::string::npos);
}

// The holder has to be encoded into the call data before a request can be built, so a bad length
// must end the check with the network untouched.
TEST_F(EVMCheckTest, TokenHolderOfWrongLengthFailsBeforeAnyRequest) {
  std::string msg = ErrorOf(Check("ETHEREUM_SEPOLIA", "0x" + std::string(39, '1'), "USDC", 1));
  EXPECT_EQ(msg,
            "depositcheck: ERC-20 holder address: invalid address length 39 (want 40 hex chars)");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(EVMCheckTest, MalformedAnswersEndInTheirErrors) {
  // 413 characters, longer than the 200 that an error message quotes. The expected texts keep the
  // first 200 and add an ellipsis, written as its three UTF-8 bytes.
  const std::string long_html = "<html>" + std::string(400, 'x') + "</html>";
  struct Case {
    const char* name;
    chaintest::Reply reply;
    std::string want;
  };
  // The rows also fix the order of the checks. A bad HTTP status is reported before the body is
  // decoded, so the 502 page gives no JSON error, and an "error" member wins over a usable result.
  // In "-0x10" the sign comes first, so no prefix is stripped and the whole text is quoted. The 4
  // MiB result must be read in full and fail for its value, not as a cut body.
  const Case cases[] = {
      {"rpc error",
       chaintest::JSONReply(R"({"error":{"code":-32000,"message":"header not found"}})"),
       "depositcheck: eth_getBalance rpc -32000: header not found"},
      {"error wins over result",
       chaintest::JSONReply(R"({"result":"0xffff","error":{"code":3,"message":"m"}})"),
       "depositcheck: eth_getBalance rpc 3: m"},
      {"empty result", chaintest::JSONReply(R"({"result":""})"),
       "depositcheck: eth_getBalance: empty result"},
      {"missing result", chaintest::JSONReply(R"({"jsonrpc":"2.0","id":1})"),
       "depositcheck: eth_getBalance: empty result"},
      {"null result", chaintest::JSONReply(R"({"result":null})"),
       "depositcheck: eth_getBalance: empty result"},
      {"bad digits", chaintest::JSONReply(R"({"result":"0x12g4"})"),
       "depositcheck: eth_getBalance: invalid hex \"12g4\""},
      {"negative", chaintest::JSONReply(R"({"result":"-0x10"})"),
       "depositcheck: eth_getBalance: invalid hex \"-0x10\""},
      {"too many digits", chaintest::JSONReply(R"({"result":"0x1)" + std::string(64, '0') + "\"}"),
       "depositcheck: eth_getBalance: hex quantity exceeds 256 bits"},
      {"huge result", chaintest::JSONReply(R"({"result":"0x)" + std::string(4 << 20, 'f') + "\"}"),
       "depositcheck: eth_getBalance: hex quantity exceeds 256 bits"},
      {"number result", chaintest::JSONReply(R"({"result":5})"),
       "depositcheck: eth_getBalance decode: json: cannot unmarshal number into field "
       "rpcResponse.result of type string (body={\"result\":5})"},
      {"object result", chaintest::JSONReply(R"({"result":{}})"),
       "depositcheck: eth_getBalance decode: json: cannot unmarshal object into field "
       "rpcResponse.result of type string (body={\"result\":{}})"},
      {"error of wrong shape", chaintest::JSONReply(R"({"error":"boom"})"),
       "depositcheck: eth_getBalance decode: json: cannot unmarshal string into field "
       "rpcResponse.error of type rpcError (body={\"error\":\"boom\"})"},
      {"not JSON", chaintest::JSONReply("<html>oops</html>"),
       "depositcheck: eth_getBalance decode: invalid character '<' looking for beginning of "
       "value (body=<html>oops</html>)"},
      {"cut JSON", chaintest::JSONReply(R"({"result":"0x1)"),
       "depositcheck: eth_getBalance decode: unexpected end of JSON input "
       "(body={\"result\":\"0x1)"},
      {"array", chaintest::JSONReply("[]"),
       "depositcheck: eth_getBalance decode: json: cannot unmarshal array into value of type "
       "rpcResponse (body=[])"},
      {"gateway", chaintest::JSONReply(long_html, 502),
       "depositcheck: eth_getBalance HTTP 502: " + long_html.substr(0, 200) + "\xE2\x80\xA6"},
      {"decode excerpt", chaintest::JSONReply(long_html),
       "depositcheck: eth_getBalance decode: invalid character '<' looking for beginning of "
       "value (body=" +
           long_html.substr(0, 200) + "\xE2\x80\xA6)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply(c.reply);
    // A required amount of 0 would accept any balance from zero up, so each row can fail only
    // through its answer, not through the comparison.
    EXPECT_EQ(ErrorOf(Check("ETHEREUM_SEPOLIA", kEVMAddress, "ETH", 0)), c.want);
  }
}

TEST_F(EVMCheckTest, TokenAnswersUseTheirOwnTexts) {
  const std::string holder = "0x" + std::string(40, 'b');
  struct Case {
    std::string body;
    std::string want;
  };
  // RPC and result errors carry the label "eth_call balanceOf", but a decoding error carries just
  // "eth_call". The 128 digits stand for an answer of two words, which is refused and not cut down
  // to its first word.
  const Case cases[] = {
      {R"({"error":{"code":-32000,"message":"execution reverted"}})",
       "depositcheck: eth_call balanceOf rpc -32000: execution reverted"},
      {R"({"result":""})", "depositcheck: eth_call balanceOf: empty result"},
      {R"({"result":"0xnope"})", "depositcheck: eth_call balanceOf: invalid hex \"nope\""},
      {R"({"result":"0x)" + std::string(128, '1') + "\"}",
       "depositcheck: eth_call balanceOf: hex quantity exceeds 256 bits"},
      {R"({"result":[]})",
       "depositcheck: eth_call decode: json: cannot unmarshal array into field "
       "rpcResponse.result of type string (body={\"result\":[]})"},
  };
  // The holder is well formed, so each check gets past the encoding of the call data and reaches
  // the reply.
  for (const Case& c : cases) {
    ReplyJSON(c.body);
    EXPECT_EQ(ErrorOf(Check("ETHEREUM_SEPOLIA", holder, "USDC", 1)), c.want);
  }
}

TEST_F(EVMCheckTest, AnswerCutMidBodyIsATransportError) {
  // The header promises 500 bytes but 17 follow. The raw reply goes out as written, which lets the
  // test state a length that does not match the body.
  Reply(chaintest::Reply{.raw = std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                            "Content-Length: 500\r\n\r\n{\"result\":\"0xffff")});
  auto r = Check("ETHEREUM_SEPOLIA", kEVMAddress, "ETH", 0);
  ASSERT_FALSE(r.has_value());
  // The fragment must not reach the JSON decoder, which would complain about cut input instead.
  // Just the start of the message is compared, because the rest comes from the transport.
  EXPECT_TRUE(r.error().Message().starts_with("Post \"" + server_.URL() + "\": "))
      << r.error().Message();
}

}  // namespace
}  // namespace depositcheck::testing
