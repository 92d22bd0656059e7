// The operator credential: checking Authorization headers, loading the token from an option or
// a file, and the two options.
#include "service/api/operator_auth.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "service/api/api_testing.h"
#include "service/config/options.h"
#include "testing/temp_dir.h"

namespace bridge {
namespace {

using Verdict = OperatorAuth::Verdict;
using testing::HoldsPartOf;
using testing::kOperatorToken;

// Runs a table of header values against one configured credential, then two of them against a
// default-constructed one. Each failing row prints its header, so a broken case can be found
// without counting rows.
TEST(OperatorAuth, ChecksTheBearerToken) {
  const std::string token(kOperatorToken);
  core::Result<OperatorAuth> auth = OperatorAuth::FromToken(token);
  ASSERT_TRUE(auth.has_value());
  EXPECT_TRUE(auth->configured());
  struct Case {
    std::string header;
    Verdict want;
  };
  // A header counts as kMissing until a non-empty token follows the scheme and a space, so "Bearer
  // " is missing, not wrong, and a tab does not stand in for the space. Spaces around the token
  // are dropped, but one inside it is kept: the token sent twice is compared as a single text and
  // is kWrong.
  const std::vector<Case> cases = {
      {"Bearer " + token, Verdict::kAccepted},
      {"BEARER " + token, Verdict::kAccepted},
      {"bearer  " + token + "  ", Verdict::kAccepted},
      {"", Verdict::kMissing},
      {token, Verdict::kMissing},
      {"Bearer", Verdict::kMissing},
      {"Bearer ", Verdict::kMissing},
      {"Bearer" + token, Verdict::kMissing},
      {"Basic " + token, Verdict::kMissing},
      {"Bearer\t" + token, Verdict::kMissing},
      {"Bearer " + token + "x", Verdict::kWrong},
      {"Bearer " + token.substr(1), Verdict::kWrong},
      {"Bearer " + token + " " + token, Verdict::kWrong},
      {"Bearer x", Verdict::kWrong},
      {"Bearer " + std::string(4096, 'a'), Verdict::kWrong},
  };
  for (const Case& c : cases) EXPECT_EQ(auth->Check(c.header), c.want) << c.header;

  // Being unconfigured outranks what the header holds: even an absent header answers
  // kNotConfigured here, where a configured object would answer kMissing.
  const OperatorAuth none;
  EXPECT_FALSE(none.configured());
  EXPECT_EQ(none.Check("Bearer " + token), Verdict::kNotConfigured);
  EXPECT_EQ(none.Check(""), Verdict::kNotConfigured);
}

TEST(OperatorAuth, RefusesTokensThatCannotBeSent) {
  // The length 5 is needed for the NUL case: without it the string would end at the NUL and become
  // "nul", which is a well-formed token. DEL (0x7f) has its own entry because it lies above the
  // printable characters, where a test for bytes below the blank would miss it.
  for (std::string bad : {std::string(), std::string("two words"), std::string("tab\there"),
                          std::string("nl\n"), std::string("nul\0x", 5), std::string("del\x7f")}) {
    core::Result<OperatorAuth> a = OperatorAuth::FromToken(bad);
    EXPECT_FALSE(a.has_value()) << bad;
  }
}

class LoadOperatorAuthTest : public ::testing::Test {
 protected:
  // Returns the path so that a table row can create its file in place. The unnamed stream is
  // destroyed at the end of its statement, so the bytes are flushed and the file closed before the
  // path is handed out. Binary mode keeps line endings exactly as given.
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  testkit::TempDir tmp_{"operator_auth_test"};
  // Must stay declared after tmp_: members are initialised in declaration order, and this one
  // reads the directory's path.
  std::string dir_ = tmp_.path();
};

TEST_F(LoadOperatorAuthTest, FromTheOptionOrTheFile) {
  const std::string token(kOperatorToken);
  const std::string bearer = "Bearer " + token;

  core::Result<OperatorAuth> a = LoadOperatorAuth(token, "");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Check(bearer), Verdict::kAccepted);

  // The file "t" is overwritten on each pass. All three contents must give the same credential, so
  // the line ending an editor adds does not become part of the token.
  for (const std::string& content : {token, token + "\n", token + "\r\n"}) {
    a = LoadOperatorAuth("", Write("t", content));
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    EXPECT_EQ(a->Check(bearer), Verdict::kAccepted);
  }

  // Having neither source is a success with an unconfigured object, not an error.
  a = LoadOperatorAuth("", "");
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(a->configured());
}

TEST_F(LoadOperatorAuthTest, ErrorsNameTheSourceNeverTheToken) {
  const std::string token(kOperatorToken);
  struct Case {
    std::string token, file, message_part;
  };
  // The files are written while the table is built, so they exist before the first load. The first
  // row uses a valid file, so the conflict alone causes its error. The "big" row holds 4097 bytes,
  // one over the limit, and its letters would otherwise form a valid token, so it is the size that
  // gets it refused.
  const std::vector<Case> cases = {
      {token, Write("ok", token), "set only one of --admin-token and --admin-token-file"},
      {"", dir_ + "/missing", "admin token file: open " + dir_ + "/missing"},
      {"", dir_, "not a regular file"},
      {"", Write("empty", ""), "admin token is empty"},
      {"", Write("newline", "\n"), "admin token is empty"},
      // Only one line feed is taken off.
      {"", Write("two", token + "\n\n"), "blanks or control characters"},
      {"", Write("spaced", token + " \n"), "blanks or control characters"},
      {"", Write("big", std::string(kMaxAdminTokenFileBytes + 1, 'a')), "larger than"},
      {token + " x", "", "--admin-token: admin token must not contain blanks"},
  };
  for (const Case& c : cases) {
    core::Result<OperatorAuth> a = LoadOperatorAuth(c.token, c.file);
    ASSERT_FALSE(a.has_value()) << c.file;
    EXPECT_NE(a.error().Message().find(c.message_part), std::string::npos) << a.error().Message();
    EXPECT_FALSE(HoldsPartOf(a.error().Message(), token)) << a.error().Message();
  }
}

TEST(AdminTokenOptions, EnvironmentFlagsAndUsage) {
  auto env = [](std::map<std::string, std::string> vars) -> Getenv {
    return [vars = std::move(vars)](const char* name) -> const char* {
      auto it = vars.find(name);
      return it == vars.end() ? nullptr : it->second.c_str();
    };
  };
  const std::string token(kOperatorToken);
  ParsedOptions p;
  // Parsing accepts both settings together; the conflict between them is reported later, by
  // LoadOperatorAuth.
  ASSERT_FALSE(ParseOptions(
      {}, env({{"BRIDGE_ADMIN_TOKEN", token}, {"BRIDGE_ADMIN_TOKEN_FILE", "/run/secrets/admin"}}),
      &p));
  EXPECT_EQ(p.options.admin_token, token);
  EXPECT_EQ(p.options.admin_token_file, "/run/secrets/admin");
  // The usage text must not show the token taken from the environment, for example as the option's
  // default.
  EXPECT_FALSE(HoldsPartOf(p.usage, token));
  EXPECT_NE(p.usage.find("-admin-token string"), std::string::npos);
  EXPECT_NE(p.usage.find("-admin-token-file string"), std::string::npos);

  // Covers both spellings, the value as a separate argument and after "=".
  ASSERT_FALSE(ParseOptions({"--admin-token", "flag-tok", "--admin-token-file=/f"}, env({}), &p));
  EXPECT_EQ(p.options.admin_token, "flag-tok");
  EXPECT_EQ(p.options.admin_token_file, "/f");
  // `p` still holds the flag values of the previous parse, so the empty strings below also show
  // that a new parse replaces them.
  ASSERT_FALSE(ParseOptions({}, env({}), &p));
  EXPECT_EQ(p.options.admin_token, "");
  EXPECT_EQ(p.options.admin_token_file, "");
}

}  // namespace
}  // namespace bridge
