/*
 * Checks AppendValue one kind of value at a time. Enc encodes a value into a fresh string, and the
 * tests compare the whole text, so a missing quote or comma fails. The small types declared first
 * each lead to a different branch of AppendValue: String(), MarshalLogObject, a plain enum, and
 * the service's JSON encoding. The two json specializations sit outside namespace logging and
 * ahead of the tests, because they must be visible before Enc is instantiated for their types.
 */
#include "log/value.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/json/json.h"

namespace logging {
namespace {

using namespace std::chrono_literals;

// Taking the argument by reference keeps array types whole: Enc("lit") has T = char[4] and reaches
// the char-array case, not the pointer one.
template <class T>
std::string Enc(const T& v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

// The quotes inside the text show that the result of String() is escaped like other strings.
struct Stringer {
  std::string String() const { return "stringer \"s\""; }
};

// ObjectEncoder keeps no count of fields, only the output string, so the chained calls depend on
// Add to place the commas: none before "units", one before "asset" and one before "exact".
struct Amount {
  int64_t units;
  std::string asset;
  void MarshalLogObject(ObjectEncoder& e) const {
    e.Add("units", units).Add("asset", asset).Add("exact", true);
  }
};

// Adds no field, so the result is just the pair of braces that AppendValue writes around the call.
struct Empty {
  void MarshalLogObject(ObjectEncoder&) const {}
};

// Encoded through its underlying uint8_t, which must come out as the number 2 and not as a
// character.
enum class Color : uint8_t { kRed = 2 };

struct Quote {
  std::string pair;
  double rate = 0;
};

// Has a json::Codec below. AppendValue tests for a codec before it tests for enums, so the codec's
// text is written instead of the number 0.
enum class Status { kPending };

}  // namespace
}  // namespace logging

template <>
struct json::Fields<logging::Quote> {
  static constexpr auto kList = std::make_tuple(json::Field("pair", &logging::Quote::pair),
                                                json::Field("rate", &logging::Quote::rate));
};

template <>
struct json::Codec<logging::Status> {
  static constexpr std::string_view kTypeName = "Status";
  static void Write(json::Writer& w, const logging::Status&) { w.String("user_deposit_pending"); }
  static constexpr bool kMayFail = false;
};

namespace logging {
namespace {

TEST(AppendValueTest, Strings) {
  std::string s = "a\"b";
  std::string_view sv = "sv";
  const char* cs = "cs";
  const char* null_cs = nullptr;
  // The extent is 8 but the text ends at the first NUL, so two characters are written, not eight.
  char arr[8] = "ab";
  EXPECT_EQ(Enc(s), R"("a\"b")");
  EXPECT_EQ(Enc(sv), R"("sv")");
  EXPECT_EQ(Enc(cs), R"("cs")");
  // Only a null value becomes null; in key position AsText turns the same pointer into an empty
  // text.
  EXPECT_EQ(Enc(null_cs), "null");
  EXPECT_EQ(Enc("lit"), R"("lit")");
  EXPECT_EQ(Enc(arr), R"("ab")");
}

TEST(AppendValueTest, BytesAreRawStringsNotBase64) {
  std::vector<uint8_t> v = {'h', 'i', 0x0a, 0xff};
  std::array<uint8_t, 2> a = {'o', 'k'};
  std::vector<std::byte> b = {std::byte{'x'}};
  EXPECT_EQ(Enc(v), R"("hi\n\ufffd")");
  EXPECT_EQ(Enc(std::span<const uint8_t>(v.data(), 2)), R"("hi")");
  EXPECT_EQ(Enc(a), R"("ok")");
  EXPECT_EQ(Enc(b), R"("x")");
  // Byte ranges are matched before lists, so an empty one is an empty string and not [].
  EXPECT_EQ(Enc(std::vector<uint8_t>{}), R"("")");
}

TEST(AppendValueTest, IntegersBoolsEnums) {
  EXPECT_EQ(Enc(true), "true");
  EXPECT_EQ(Enc(false), "false");
  EXPECT_EQ(Enc(int8_t{-128}), "-128");
  EXPECT_EQ(Enc(uint8_t{255}), "255");
  EXPECT_EQ(Enc(int16_t{-300}), "-300");
  EXPECT_EQ(Enc(uint32_t{4000000000u}), "4000000000");
  // The two extremes need separate signed and unsigned paths, since neither value fits the other's
  // 64-bit type.
  EXPECT_EQ(Enc(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(Enc(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(Enc(Color::kRed), "2");
  // Level is matched ahead of the general enum case, which would have written its number.
  EXPECT_EQ(Enc(Level::kWarn), R"("warn")");
}

TEST(AppendValueTest, Floats) {
  struct Case {
    double v;
    const char* want;
  };
  // The pairs 1e20/1e21 and 1e-6/1e-7 stand on either side of the points where the output changes
  // from plain decimals to an exponent.
  const Case cases[] = {
      {0.0, "0"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {std::numeric_limits<double>::quiet_NaN(), R"("NaN")"},
      {std::numeric_limits<double>::infinity(), R"("+Inf")"},
      {-std::numeric_limits<double>::infinity(), R"("-Inf")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Enc(c.v), c.want) << c.v;
  EXPECT_EQ(Enc(0.1f), "0.1");  // the float32 shortest form, not 0.10000000149011612
  EXPECT_EQ(Enc(std::numeric_limits<float>::quiet_NaN()), R"("NaN")");
}

TEST(AppendValueTest, DurationsAreMilliseconds) {
  EXPECT_EQ(Enc(90s), "90000");
  EXPECT_EQ(Enc(1500ms), "1500");
  EXPECT_EQ(Enc(1us), "0.001");
  // One tick of core::Duration is a nanosecond, which is 0.000001 ms.
  EXPECT_EQ(Enc(core::Duration(1)), "0.000001");
  EXPECT_EQ(Enc(core::Duration(0)), "0");
  EXPECT_EQ(Enc(-2min), "-120000");
  EXPECT_EQ(Enc(std::chrono::duration<double>(0.25)), "250");
}

TEST(AppendValueTest, TimesErrorsNulls) {
  // The fraction is cut off, not rounded: 999999999 ns still gives second 05.
  EXPECT_EQ(Enc(core::Time::FromUnix(1767323045, 999999999)), R"("2026-01-02T03:04:05Z")");
  // The offset is -18000 - 1800 = -19800 s, or -05:30, which moves 03:04:05 back to 21:34:05 on
  // the previous day.
  EXPECT_EQ(Enc(core::Time::FromUnix(1767323045, 0, -5 * 3600 - 1800)),
            R"("2026-01-01T21:34:05-05:30")");
  EXPECT_EQ(Enc(core::Error()), "null");
  EXPECT_EQ(Enc(core::New("mchain: sign \"x\" failed")), R"("mchain: sign \"x\" failed")");
  EXPECT_EQ(Enc(nullptr), "null");
}

TEST(AppendValueTest, PointersAndOptionals) {
  int n = 7;
  const int* p = &n;
  const int* null_p = nullptr;
  EXPECT_EQ(Enc(p), "7");
  EXPECT_EQ(Enc(null_p), "null");
  EXPECT_EQ(Enc(std::optional<std::string>("x")), R"("x")");
  EXPECT_EQ(Enc(std::optional<int>()), "null");
  EXPECT_EQ(Enc(std::make_shared<bool>(true)), "true");
  EXPECT_EQ(Enc(std::unique_ptr<double>()), "null");
}

TEST(AppendValueTest, TextualSelfWritingRawAndFields) {
  EXPECT_EQ(Enc(Stringer{}), R"("stringer \"s\"")");
  EXPECT_EQ(Enc(Amount{5, "ETH"}), R"({"units":5,"asset":"ETH","exact":true})");
  EXPECT_EQ(Enc(Empty{}), "{}");
  EXPECT_EQ(Enc(RawJSON{R"({"a":[1,2]})"}), R"({"a":[1,2]})");
  // An empty text must still give a value, or the key before it would be left with nothing after
  // the colon.
  EXPECT_EQ(Enc(RawJSON{}), "null");
  EXPECT_EQ(Enc(Field{"with_token", true}), R"({"with_token":true})");
}

TEST(AppendValueTest, Lists) {
  EXPECT_EQ(Enc(std::vector<std::string>{"BASE_SEPOLIA", "ETHEREUM_SEPOLIA"}),
            R"(["BASE_SEPOLIA","ETHEREUM_SEPOLIA"])");
  EXPECT_EQ(Enc(std::vector<std::string>{}), "[]");
  EXPECT_EQ(Enc(std::vector<int>{1, -2}), "[1,-2]");
  EXPECT_EQ(Enc(std::array<double, 2>{0.5, 1e21}), "[0.5,1e+21]");
  // A null error keeps its place in the list, so positions still match the input.
  EXPECT_EQ(Enc(std::vector<core::Error>{core::New("a"), core::Error()}), R"(["a",null])");
  EXPECT_EQ(Enc(std::vector<Amount>{{1, "A"}, {2, "B"}}),
            R"([{"units":1,"asset":"A","exact":true},{"units":2,"asset":"B","exact":true}])");
  // Iterating a const std::vector<bool> yields plain bool values, so the elements reach the bool
  // case.
  EXPECT_EQ(Enc(std::vector<std::vector<bool>>{{true}, {}}), "[[true],[]]");
  EXPECT_EQ(Enc(std::vector<core::Duration>{1s}), "[1000]");
}

TEST(AppendValueTest, OtherKindsUseTheServiceJSONWithoutHTMLEscapes) {
  EXPECT_EQ(Enc(Quote{"ETH<>USDC&", 0.5}), R"({"pair":"ETH<>USDC&","rate":0.5})");
  // The mapped_type of a map keeps it out of the list case; the keys come out in the map's own
  // sorted order.
  EXPECT_EQ(Enc(std::map<std::string, int>{{"b", 2}, {"a", 1}}), R"({"a":1,"b":2})");
  EXPECT_EQ(Enc(std::vector<Quote>{{"X", 1}}), R"([{"pair":"X","rate":1}])");
  EXPECT_EQ(Enc(Status::kPending), R"("user_deposit_pending")");
  EXPECT_EQ(Enc(json::RawMessage{"[1]"}), "[1]");
  // A failed encoding replaces the whole value: the valid "pair" field does not appear either.
  EXPECT_EQ(Enc(Quote{"X", std::numeric_limits<double>::quiet_NaN()}),
            R"("marshaling error: json: unsupported value: NaN")");
}

}  // namespace
}  // namespace logging
