// Records: the one field declaration drives writing (order, omitempty) and reading (key matching,
// null handling, type errors).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/json/json.h"
#include "internal/json/test_records.h"

namespace {

using jsontest::Swap;

// Holds just an integer and strings, so its Marshal returns a plain string; the static_assert in
// the last test depends on that. A float field here would put that at risk.
struct Inner {
  int32_t N = 0;
  std::vector<std::string> Tags;
};

// Gathers the field shapes the library handles: nested record, optional, owning pointers, vector,
// both map kinds, Value, RawMessage and narrow numbers. The unique_ptr makes it move-only, so the
// tests declare it in place and never copy it.
struct Outer {
  std::string Name;
  Inner In;
  std::optional<Inner> Opt;
  std::unique_ptr<Inner> Ptr;
  std::shared_ptr<int64_t> Shared;
  std::vector<Inner> List;
  std::map<std::string, int> Counts;
  std::unordered_map<std::string, bool> Flags;
  json::Value Any;
  json::RawMessage Raw;
  uint8_t Small = 0;
  float F32 = 0;
};

// Two fields whose keys differ only in case, to show that an exact match wins.
struct Cased {
  std::string Lower;
  std::string Upper;
  std::string Other;
};

}  // namespace

// The specialisation has to stand in a namespace enclosing `json`, so the unnamed namespace is
// closed before it and reopened after. It must also come before the first Marshal or Unmarshal of
// the type.
template <>
struct json::Fields<Inner> {
  static constexpr std::string_view kName = "Inner";
  // "n" has no kOmitEmpty, so a zero is written as "n":0, while empty tags leave no key at all.
  static constexpr auto kList =
      std::make_tuple(Field("n", &Inner::N), Field("tags", &Inner::Tags, kOmitEmpty));
};

template <>
struct json::Fields<Outer> {
  static constexpr std::string_view kName = "Outer";
  // The flags differ on purpose between similar fields: an empty `Ptr` is written as null but an
  // empty `Opt` is left out, and an empty `Counts` gives {} while empty `Flags` gives nothing. The
  // expected texts below follow this order and these flags.
  static constexpr auto kList = std::make_tuple(
      Field("name", &Outer::Name), Field("in", &Outer::In), Field("opt", &Outer::Opt, kOmitEmpty),
      Field("ptr", &Outer::Ptr), Field("shared", &Outer::Shared, kOmitEmpty),
      Field("list", &Outer::List), Field("counts", &Outer::Counts),
      Field("flags", &Outer::Flags, kOmitEmpty), Field("any", &Outer::Any, kOmitEmpty),
      Field("raw", &Outer::Raw, kOmitEmpty), Field("small", &Outer::Small, kOmitEmpty),
      Field("f32", &Outer::F32, kOmitEmpty));
};

template <>
struct json::Fields<Cased> {
  // "Key" is declared before "key", so a spelling that matches neither exactly, such as "KEY",
  // goes to `Upper`. Swapping the two would change the expected results of the matching test.
  // kName is left out, as it may be.
  static constexpr auto kList = std::make_tuple(
      Field("Key", &Cased::Upper), Field("key", &Cased::Lower), Field("other", &Cased::Other));
};

namespace {

core::Time T(int64_t sec, int32_t nsec, int32_t offset = 0) {
  return core::Time::FromUnix(sec, nsec, offset);
}

// Unset text fields such as the sender vanish, but the three false flags stay, because a false
// value is dropped only where the declaration asks for it. The two times also pin the zone forms:
// an offset of 3600 is written +01:00 and an offset of 0 is written Z.
TEST(JsonRecord, MinimalSwapKeepsFieldOrderOmitsEmptyAndWritesZeroTime) {
  Swap s;
  s.ID = "swap_0011223344556677";
  s.Status = "user_deposit_pending";
  s.Amount = 0.1;
  s.SourceNetwork = "ETHEREUM_SEPOLIA";
  s.SourceAsset = "ETH";
  s.DestinationNetwork = "ORVO_TESTNET";
  s.DestinationAsset = "ORVO";
  s.DestinationAddress = "0xabc";
  // Half a second is written as .5, without trailing zeros, and the hour moves from 00 to 01 with
  // the offset.
  s.CreatedAt = T(1767225600, 500000000, 3600);
  s.UpdatedAt = T(1767225600, 123456789);
  core::Result<std::string> got = json::Marshal(s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, R"({"id":"swap_0011223344556677","status":"user_deposit_pending","amount":0.1,)"
                  R"("source_network":"ETHEREUM_SEPOLIA","source_asset":"ETH",)"
                  R"("destination_network":"ORVO_TESTNET","destination_asset":"ORVO",)"
                  R"("destination_address":"0xabc","refuel":false,"use_deposit_address":false,)"
                  R"("use_teleporter":false,"last_error_at":"0001-01-01T00:00:00Z",)"
                  R"("created_at":"2026-01-01T01:00:00.5+01:00",)"
                  R"("updated_at":"2026-01-01T00:00:00.123456789Z"})");
}

// The amounts sit at the edges of number formatting: 1e21 and 1e-7 are written with an exponent
// while 0.000001 is not, and 5e-324 and 1.7976931348623157e308 are the smallest and largest
// positive doubles. Each must read back to the same bits.
TEST(JsonRecord, FullSwapRoundTrips) {
  Swap s;
  s.ID = "swap_1";
  s.Status = "completed";
  s.Amount = 1e21;
  s.Sender = "0x<sender>&";
  s.Refuel = true;
  s.UseDepositAddress = true;
  s.AppName = "app";
  s.ReceiveAmount = 0.000001;
  s.MinReceiveAmount = 1e-7;
  s.ServiceFee = 5e-324;
  s.DepositAddress = "w1###0xdead";
  s.DepositedAmount = 1.7976931348623157e308;
  s.LastError = "line1\nline2 \xe2\x80\xa8";
  s.LastErrorAt = T(1700000000, 1);
  s.RefundTxHash = "0xrefund";
  // The offset is -19800 seconds, that is -05:30, so 22:13:20 UTC is written as 16:43:20.
  s.CreatedAt = T(1700000000, 0, -5 * 3600 - 1800);
  s.UpdatedAt = T(1700000001, 0);
  std::string text = json::Marshal(s).value();
  EXPECT_NE(text.find(R"("sender":"0x\u003csender\u003e\u0026")"), std::string::npos);
  EXPECT_NE(text.find(R"("amount":1e+21)"), std::string::npos);
  EXPECT_NE(text.find(R"("receive_amount":0.000001,"min_receive_amount":1e-7)"), std::string::npos);
  EXPECT_NE(text.find(R"("created_at":"2023-11-14T16:43:20-05:30")"), std::string::npos);

  Swap back;
  ASSERT_TRUE(json::Unmarshal(text, &back).ok());
  // Writing the decoded record again and comparing texts covers every written field at once; the
  // checks after it look at single values directly.
  EXPECT_EQ(json::Marshal(back).value(), text);
  EXPECT_EQ(back.ServiceFee, 5e-324);
  EXPECT_EQ(back.LastError, s.LastError);
  EXPECT_TRUE(back.CreatedAt.Equal(s.CreatedAt));
  EXPECT_EQ(back.CreatedAt.OffsetSeconds(), s.CreatedAt.OffsetSeconds());
  EXPECT_TRUE(back.LastErrorAt.Equal(s.LastErrorAt));
}

TEST(JsonRecord, ZeroServiceFeeHasNoKeyButLastErrorAtIsAlwaysThere) {
  Swap s;
  // -0.0 compares equal to 0, so the key is dropped and the sign is not kept.
  s.ServiceFee = -0.0;  // negative zero is empty too
  std::string text = json::Marshal(s).value();
  EXPECT_EQ(text.find("service_fee"), std::string::npos);
  EXPECT_NE(text.find(R"("last_error_at":"0001-01-01T00:00:00Z")"), std::string::npos);
  Swap back;
  ASSERT_TRUE(json::Unmarshal(text, &back).ok());
  EXPECT_TRUE(back.LastErrorAt.IsZero());
}

// Keys of maps and of a Value object come out in byte order whatever the container: "B" (0x42)
// before "a" (0x61), and the two-byte letter starting with 0xC3 last. The unordered_map is
// therefore written the same way on every run, and "alpha" precedes "zeta" although it was set
// second.
TEST(JsonRecord, NestedContainersAndMapKeyOrder) {
  Outer o;
  o.Name = "n";
  o.In.N = -7;
  o.Ptr = std::make_unique<Inner>(Inner{1, {"a", "b"}});
  o.List = {Inner{2, {}}, Inner{3, {"c"}}};
  o.Counts = {{"b", 2}, {"a", 1}, {"B", 3}, {"\xc3\xa9", 4}};
  o.Flags = {{"z", true}, {"m", false}, {"a", true}, {"Q", false}};
  o.Any = json::Value::EmptyObject();
  o.Any.Set("zeta", 1);
  // Thirty digits exceed 64 bits, so the number is carried as text and written digit for digit.
  o.Any.Set("alpha", json::Value::NumberText("123456789012345678901234567890"));
  // Raw text is written as it stands, so the spaces inside it appear in the expected output.
  o.Raw.text = R"({"k": [1, 2]})";
  o.Small = 255;
  EXPECT_EQ(json::Marshal(o).value(), R"({"name":"n","in":{"n":-7},"ptr":{"n":1,"tags":["a","b"]},)"
                                      R"("list":[{"n":2},{"n":3,"tags":["c"]}],)"
                                      "\"counts\":{\"B\":3,\"a\":1,\"b\":2,\"\xc3\xa9\":4},"
                                      R"("flags":{"Q":false,"a":true,"m":false,"z":true},)"
                                      R"("any":{"alpha":123456789012345678901234567890,"zeta":1},)"
                                      R"("raw":{"k": [1, 2]},"small":255})");

  // Empty and null forms.
  Outer empty;
  // Shows the fields without kOmitEmpty in their empty forms: "", null, [] and {}. The seven
  // flagged fields leave no trace.
  EXPECT_EQ(json::Marshal(empty).value(),
            R"({"name":"","in":{"n":0},"ptr":null,"list":[],"counts":{}})");
}

TEST(JsonRecord, ReadsNestedContainers) {
  Outer o;
  ASSERT_TRUE(json::Unmarshal(R"({"name":"x","in":{"n":5,"tags":["t"]},"opt":{"n":6},
      "ptr":{"n":7},"shared":-9,"list":[{"n":1},{"n":2,"tags":[]}],"counts":{"a":1,"b":2},
      "flags":{"f":true},"any":{"b":[1,"two",null],"a":1.50},"raw":{"k" : [1, "\u003c"] },
      "small":255,"f32":0.1})",
                              &o)
                  .ok());
  EXPECT_EQ(o.Name, "x");
  EXPECT_EQ(o.In.N, 5);
  ASSERT_EQ(o.In.Tags, std::vector<std::string>{"t"});
  ASSERT_TRUE(o.Opt.has_value());
  EXPECT_EQ(o.Opt->N, 6);
  ASSERT_TRUE(o.Ptr);
  EXPECT_EQ(o.Ptr->N, 7);
  ASSERT_TRUE(o.Shared);
  EXPECT_EQ(*o.Shared, -9);
  ASSERT_EQ(o.List.size(), 2u);
  EXPECT_EQ(o.List[1].N, 2);
  EXPECT_EQ(o.Counts, (std::map<std::string, int>{{"a", 1}, {"b", 2}}));
  EXPECT_TRUE(o.Flags.at("f"));
  // A number with a fraction keeps its input text, so 1.50 does not become 1.5. The object was
  // read as b, a and is written as a, b.
  EXPECT_EQ(json::Marshal(o.Any).value(), R"({"a":1.50,"b":[1,"two",null]})");
  EXPECT_EQ(o.Raw.text, R"({"k":[1,"<"]})");  // compact, document order
  EXPECT_EQ(o.Small, 255);
  // Compared with a float constant, since 0.1f and the double 0.1 are different values.
  EXPECT_EQ(o.F32, 0.1f);
}

// Every target starts with a non-default value where its reset or survival is to be seen. Text,
// numbers and nested records ignore null; optionals, pointers, vectors and maps are emptied; a
// Value becomes null itself; a RawMessage receives the four letters as its text.
TEST(JsonRecord, NullLeavesValuesButResetsPointersAndContainers) {
  Outer o;
  o.Name = "keep";
  o.In.N = 3;
  o.Opt = Inner{1, {}};
  o.Ptr = std::make_unique<Inner>();
  o.List = {Inner{}};
  o.Counts = {{"a", 1}};
  o.Any = json::Value(true);
  o.Small = 9;
  ASSERT_TRUE(
      json::Unmarshal(R"({"name":null,"in":null,"opt":null,"ptr":null,"list":null,"counts":null,)"
                      R"("any":null,"raw":null,"small":null})",
                      &o)
          .ok());
  EXPECT_EQ(o.Name, "keep");
  EXPECT_EQ(o.In.N, 3);
  EXPECT_FALSE(o.Opt.has_value());
  EXPECT_FALSE(o.Ptr);
  EXPECT_TRUE(o.List.empty());
  EXPECT_TRUE(o.Counts.empty());
  EXPECT_TRUE(o.Any.IsNull());
  EXPECT_EQ(o.Raw.text, "null");
  EXPECT_EQ(o.Small, 9);
}

TEST(JsonRecord, KeysMatchExactlyFirstThenIgnoringCase) {
  struct Case {
    const char* in;
    const char* upper;
    const char* lower;
    const char* other;
  };
  // Each object key is matched on its own, in document order. In the third case "kEy" has no exact
  // match and goes to `Upper`, the first field that fits, then "key" matches `Lower` exactly. The
  // escaped key is decoded before matching, and the last case shows that a shorter or longer key
  // does not match.
  const Case cases[] = {
      {R"({"key":"l","Key":"u"})", "u", "l", ""},  // exact matches win for both fields
      {R"({"KEY":"x"})", "x", "", ""},             // no exact match: the first field folding
      {R"({"kEy":"x","key":"l"})", "x", "l", ""},
      {R"({"OTHER":"o","unknown":1,"x":{"deep":[1]}})", "", "", "o"},  // unknown keys ignored
      {R"({"other":"a","other":"b"})", "", "", "b"},                   // the last one wins
      {R"({"Other":"a","other":"b","OTHER":"c"})", "", "", "c"},       // document order
      {R"({"k\u0065y":"escaped"})", "", "escaped", ""},
      {R"({"ke":"x","keyy":"y"})", "", "", ""},
  };
  for (const Case& c : cases) {
    Cased v;
    ASSERT_TRUE(json::Unmarshal(c.in, &v).ok()) << c.in;
    EXPECT_EQ(v.Upper, c.upper) << c.in;
    EXPECT_EQ(v.Lower, c.lower) << c.in;
    EXPECT_EQ(v.Other, c.other) << c.in;
  }
}

TEST(JsonRecord, AbsentKeysLeaveFieldsAlone) {
  Swap s;
  s.ID = "kept";
  s.Amount = 2;
  // "STATUS" reaches the status field by ignoring case, which proves the object was read while the
  // other fields stayed as set.
  ASSERT_TRUE(json::Unmarshal(R"({"STATUS":"completed"})", &s).ok());
  EXPECT_EQ(s.ID, "kept");
  EXPECT_EQ(s.Amount, 2);
  EXPECT_EQ(s.Status, "completed");
}

TEST(JsonRecord, TypeMismatchNamesValueFieldAndType) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A message names the JSON kind found, then the record name and key, then the expected type,
  // where a C++ double is called float64. When the top-level value itself is wrong there is no
  // key, so the text says "value of type Swap".
  const Case cases[] = {
      {R"({"amount":"1"})", "json: cannot unmarshal string into field Swap.amount of type float64"},
      {R"({"id":5})", "json: cannot unmarshal number into field Swap.id of type string"},
      {R"({"refuel":"true"})", "json: cannot unmarshal string into field Swap.refuel of type bool"},
      {R"({"created_at":1})",
       "json: cannot unmarshal number into field Swap.created_at of type time"},
      {R"([1])", "json: cannot unmarshal array into value of type Swap"},
      {R"("s")", "json: cannot unmarshal string into value of type Swap"},
      {R"({"id":{}})", "json: cannot unmarshal object into field Swap.id of type string"},
  };
  for (const Case& c : cases) {
    Swap s;
    core::Error err = json::Unmarshal(c.in, &s);
    EXPECT_EQ(err.Message(), c.want) << c.in;
  }
  Swap s;
  core::Error err = json::Unmarshal(R"({"amount":true})", &s);
  const json::TypeError* te = err.As<json::TypeError>();
  // Must stop the test here on failure, because the next lines dereference the pointer.
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->value, "bool");
  EXPECT_EQ(te->field, "Swap.amount");
  EXPECT_EQ(te->type, "float64");
}

TEST(JsonRecord, NestedMismatchPathAndDecodingGoesOn) {
  Outer o;
  core::Error err =
      json::Unmarshal(R"({"in":{"n":"x"},"list":[{"tags":[1]}],"name":"still read"})", &o);
  // The first error is reported, with the innermost record's name and the full key path.
  EXPECT_EQ(err.Message(), "json: cannot unmarshal string into field Inner.in.n of type int32");
  EXPECT_EQ(o.Name, "still read");
  // The element was added to the list although its tags could not be read; a mismatch does not
  // undo what was decoded around it.
  ASSERT_EQ(o.List.size(), 1u);

  // With the list error alone, it becomes the first one. The path holds keys only, no element
  // index, and starts with Inner because that record holds the failing field.
  Outer o2;
  EXPECT_EQ(json::Unmarshal(R"({"list":[{"tags":[1]}]})", &o2).Message(),
            "json: cannot unmarshal number into field Inner.list.tags of type string");
}

TEST(JsonRecord, IntegersMustFitAndBeWhole) {
  struct Case {
    const char* in;
    const char* want;  // empty: accepted
  };
  // The limits are tested from both sides: 255 fits uint8 and 256 does not, and
  // 9223372036854775808 is one above the int64 maximum. 1e2 is refused although it equals 100, so
  // an integer field does not take the exponent form. 1e39 is beyond the float range, about
  // 3.4e38.
  const Case cases[] = {
      {R"({"small":255})", ""},
      {R"({"small":256})",
       "json: cannot unmarshal number 256 into field Outer.small of type uint8"},
      {R"({"small":-1})", "json: cannot unmarshal number -1 into field Outer.small of type uint8"},
      {R"({"small":1.5})",
       "json: cannot unmarshal number 1.5 into field Outer.small of type uint8"},
      {R"({"small":1e2})",
       "json: cannot unmarshal number 1e2 into field Outer.small of type uint8"},
      {R"({"in":{"n":2147483648}})",
       "json: cannot unmarshal number 2147483648 into field Inner.in.n of type int32"},
      {R"({"in":{"n":-2147483648}})", ""},
      {R"({"shared":9223372036854775807})", ""},
      {R"({"shared":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field Outer.shared of type int64"},
      {R"({"shared":123456789012345678901234567890})",
       "json: cannot unmarshal number 123456789012345678901234567890 into field Outer.shared of "
       "type int64"},
      {R"({"f32":1e39})",
       "json: cannot unmarshal number 1e39 into field Outer.f32 of type float32"},
      {R"({"f32":1e-50})", ""},  // underflows to zero, like the standard decoder
  };
  for (const Case& c : cases) {
    // A new target for each case, so a value from an earlier one cannot affect the result.
    Outer o;
    EXPECT_EQ(json::Unmarshal(c.in, &o).Message(), c.want) << c.in;
  }
  std::vector<uint64_t> u;
  // The first element is 2^64 - 1, which needs the full unsigned range and would not fit a signed
  // 64-bit integer.
  ASSERT_TRUE(json::Unmarshal("[18446744073709551615,0]", &u).ok());
  EXPECT_EQ(u[0], 18446744073709551615u);
}

TEST(JsonRecord, FloatFieldsTakeAnyNumber) {
  const std::pair<const char*, double> cases[] = {
      {"1", 1},      {"-0.5", -0.5},     {"1E3", 1000},
      {"1e-400", 0}, {"5e-324", 5e-324}, {"123456789012345678901234567890", 1.2345678901234568e29},
      {"0.1", 0.1},
  };
  for (const auto& [in, want] : cases) {
    // -1 is not among the expected values, so the cases that give 0 prove that the target was
    // written.
    double d = -1;
    ASSERT_TRUE(json::Unmarshal(in, &d).ok()) << in;
    EXPECT_EQ(d, want) << in;
  }
}

TEST(JsonRecord, BadTimeText) {
  Swap s;
  core::Error err = json::Unmarshal(R"({"created_at":"yesterday"})", &s);
  ASSERT_FALSE(err.ok());
  // Only the start is compared; the reason after the colon is left open so that its wording can
  // change.
  EXPECT_TRUE(err.Message().starts_with(
      R"(json: cannot parse time "yesterday" into field Swap.created_at: )"))
      << err.Message();
}

TEST(JsonRecord, SyntaxErrorLeavesTargetUntouched) {
  Swap s;
  s.ID = "before";
  // The "id" member is complete when the text breaks off. The field still keeps "before", so
  // syntax has to be checked to the end before any field is assigned.
  EXPECT_EQ(json::Unmarshal(R"({"id":"after",)", &s).Message(), "unexpected end of JSON input");
  EXPECT_EQ(s.ID, "before");
  EXPECT_EQ(json::Unmarshal("", &s).Message(), "unexpected end of JSON input");
  EXPECT_EQ(json::Unmarshal(R"({"id":"a"} x)", &s).Message(),
            "invalid character 'x' after top-level value");
  EXPECT_EQ(s.ID, "before");
  // The record type is spelled out because a null pointer constant gives the template nothing to
  // deduce it from.
  EXPECT_EQ(json::Unmarshal<Swap>("{}", nullptr).Message(), "json: Unmarshal(nil)");
}

// A leaf type with its own codec: an enum written as text.
enum class Color { kRed, kBlue };

}  // namespace

// Like the field declarations, this stands outside the unnamed namespace and before its first use.
template <>
struct json::Codec<Color> {
  static constexpr std::string_view kTypeName = "Color";
  // Declaring that writing cannot fail lets Marshal of a map of colours return a plain string;
  // with the default of true that static_assert would not hold.
  static constexpr bool kMayFail = false;
  static void Write(Writer& w, const Color& c) { w.String(c == Color::kRed ? "red" : "blue"); }
  static void Read(const Value& v, Color* out, Decoder& d) {
    if (v.IsString() && v.AsString() == "red") {
      *out = Color::kRed;
    } else if (v.IsString() && v.AsString() == "blue") {
      *out = Color::kBlue;
    } else {
      // Reports the error through the decoder and leaves `*out` as it was. Both branches above
      // test the kind before the text, so numbers and objects end up here too.
      d.Mismatch(v, kTypeName);
    }
  }
};

namespace {

TEST(JsonRecord, CodecPlugsInLeafTypes) {
  std::map<std::string, Color> m{{"a", Color::kBlue}};
  static_assert(std::is_same_v<decltype(json::Marshal(m)), std::string>);
  EXPECT_EQ(json::Marshal(m), R"({"a":"blue"})");
  // The map already holds "a" as blue; reading replaces it with red and adds "b".
  ASSERT_TRUE(json::Unmarshal(R"({"a":"red","b":"blue"})", &m).ok());
  EXPECT_EQ(m["a"], Color::kRed);
  EXPECT_EQ(m["b"], Color::kBlue);
  // The map key "c" does not appear in the message: only record fields give a path, and there is
  // no record here.
  EXPECT_EQ(json::Unmarshal(R"({"c":"green"})", &m).Message(),
            "json: cannot unmarshal string into value of type Color");
}

// The return type is settled at compile time from the argument's type, so adding a field that can
// fail to a record changes what its callers receive. Types that may fail return a Result that must
// be opened first, as the tests do with value().
TEST(JsonRecord, MarshalResultTypeFollowsWhetherWritingCanFail) {
  static_assert(
      std::is_same_v<decltype(json::Marshal(std::declval<Swap>())), core::Result<std::string>>);
  static_assert(std::is_same_v<decltype(json::Marshal(std::declval<Inner>())), std::string>);
  static_assert(std::is_same_v<decltype(json::Marshal(std::declval<json::Value>())),
                               core::Result<std::string>>);
  EXPECT_EQ(json::Marshal(Inner{1, {"<"}}), R"({"n":1,"tags":["\u003c"]})");
  EXPECT_EQ(json::Marshal(Inner{1, {"<"}}, json::Options{.escape_html = false}),
            R"({"n":1,"tags":["<"]})");
}

}  // namespace
