// Parse and the dynamic Value: syntax errors, numbers kept as text, sorted writing, hostile input.
#include "internal/json/value.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "internal/json/json.h"

namespace json {
namespace {

// Input that merely stops early, such as "1." or "-", gets the end-of-input message; a wrong byte
// is named together with the place where it was met.
TEST(JsonParse, SyntaxErrorsReadLikeTheStandardDecoder) {
  struct Case {
    std::string in;
    std::string want;
  };
  // "01" is reported as trailing text because the number ends after its leading 0, which leaves
  // the 1 behind a complete value.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {R"({"a")", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"trux", "invalid character 'x' in literal true"},
      {"[1 2]", "invalid character '2' after array element"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {R"("\q")", "invalid character 'q' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"1.x", "invalid character 'x' in numeric literal"},
      {"01", "invalid character '1' after top-level value"},
      {R"({"a":1}})", "invalid character '}' after top-level value"},
      {"[1] x", "invalid character 'x' after top-level value"},
      {"\xef\xbb\xbf{}", "invalid character '\xef\xbb\xbf' looking for beginning of value"},
      {"1e400", "number 1e400 is out of range"},
      {"// c\n1", "invalid character '/' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    core::Result<Value> v = Parse(c.in);
    ASSERT_FALSE(v.has_value()) << c.in;
    EXPECT_EQ(v.error().Message(), c.want) << c.in;
  }
  core::Result<Value> v = Parse("[1,  2,, 3]");
  ASSERT_FALSE(v.has_value());
  ASSERT_NE(v.error().As<SyntaxError>(), nullptr);
  // Offsets count from 0: in "[1,  2,, 3]" the second of the two adjacent commas is byte 7.
  EXPECT_EQ(v.error().As<SyntaxError>()->offset, 7u);
}

// Each text would change or lose digits if it went through a double, or sits at a 64-bit limit:
// 1.50 would come back as 1.5.
TEST(JsonParse, NumbersKeepTheirText) {
  const char* cases[] = {"123456789012345678901234567890",
                         "-98765432109876543210",
                         "1.50",
                         "1E+2",
                         "0.000000000000000000001",
                         "18446744073709551615",
                         "-9223372036854775808"};
  for (const char* c : cases) {
    core::Result<Value> v = Parse(c);
    ASSERT_TRUE(v.has_value()) << c;
    EXPECT_EQ(v->AsNumberText(), c);
    EXPECT_EQ(Marshal(*v).value(), c);
  }
  EXPECT_EQ(Parse("18446744073709551615")->ToUint64().value(), 18446744073709551615u);
  EXPECT_EQ(Parse("-9223372036854775808")->ToInt64().value(), INT64_MIN);
  // One above the uint64 maximum still parses as a value; only the conversion fails.
  EXPECT_FALSE(Parse("18446744073709551616")->ToUint64().has_value());
  EXPECT_FALSE(Parse("1.5")->ToInt64().has_value());
  // Quoted digits are a string, and conversions do not look inside strings.
  EXPECT_FALSE(Parse("\"1\"")->ToDouble().has_value());
  EXPECT_EQ(Parse("2.5e3")->ToDouble().value(), 2500);
}

TEST(JsonParse, StringsAreUnescapedAndInvalidUtf8BecomesReplacement) {
  core::Result<Value> v = Parse(R"(["\u003c\n\u00e9\ud83d\ude00", "a)"
                                "\xff"
                                R"(b"])");
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ(v->AsArray()[0].AsString(), "<\n\xc3\xa9\xf0\x9f\x98\x80");
  // The literal is split because a hex escape takes every hex digit that follows, and b is one.
  EXPECT_EQ(v->AsArray()[1].AsString(),
            "a\xef\xbf\xbd"
            "b");
}

TEST(JsonValue, ObjectsWriteSortedKeysOnceWithTheLastValue) {
  core::Result<Value> v = Parse(R"({"b":1,"a":{"y":[true,null],"x":"s"},"b":2,"A":3})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->AsObject().size(), 4u);  // document order, repeats kept
  EXPECT_EQ(v->Find("b")->AsNumberText(), "2");
  EXPECT_EQ(v->Find("B"), nullptr);
  // Byte order puts "A" (0x41) before "a" (0x61), and the nested object is sorted too.
  EXPECT_EQ(Marshal(*v).value(), R"({"A":3,"a":{"x":"s","y":[true,null]},"b":2})");

  // Many keys: the sorting path for large objects.
  Value big = Value::EmptyObject();
  // Pushing directly bypasses Set, so repeats stay: each key appears twice, first with a value
  // from 50 to 99, then with its own number. Key "7" gets 57, then 7, and 7 must be written. Keys
  // sort as text, so "10" comes before "2".
  for (int i = 99; i >= 0; --i) big.AsObject().push_back({std::to_string(i % 50), Value(i)});
  std::string text = Marshal(big).value();
  EXPECT_TRUE(text.starts_with(R"({"0":0,"1":1,"10":10,)")) << text;
  EXPECT_EQ(Parse(text)->AsObject().size(), 50u);
}

TEST(JsonValue, BuildAndCompare) {
  Value v;
  v.Set("n", 1);
  v.Set("s", "<x>");
  // Replaces the value in place, so "n" stays the first member; the comparison below depends on
  // the order n, s, list.
  v.Set("n", 2.5);
  // The reference points into the members of `v`, so it is used before anything else is added
  // there. The first Push turns the null into an array.
  Value& list = v.Set("list", Value());
  list.Push(true);
  list.Push(nullptr);
  list.Push(static_cast<unsigned long long>(18446744073709551615u));
  EXPECT_EQ(Marshal(v).value(),
            R"({"list":[true,null,18446744073709551615],"n":2.5,"s":"\u003cx\u003e"})");
  // Equality is member by member in order: the sorted text reads back in another order.
  EXPECT_EQ(*Parse(R"({"n":2.5,"s":"<x>","list":[true,null,18446744073709551615]})"), v);
  // Writing sorts the keys to list, n, s, so the text parses to the same members in another order.
  EXPECT_FALSE(*Parse(Marshal(v).value()) == v);
  EXPECT_EQ(Value(1), Value::NumberText("1"));
  // Same characters, different kinds: a number never equals a string.
  EXPECT_FALSE(Value(1) == Value("1"));
  EXPECT_EQ(Value(std::nan("")).kind(), Value::Kind::kNumber);
  EXPECT_EQ(Marshal(Value(std::nan(""))).error().Message(), "json: unsupported value: NaN");

  // Assigning a value its own child.
  Value tree = *Parse(R"({"a":{"b":[1,2]}})");
  // The source lives inside the target, so the old tree must outlive the copy here and the move
  // below.
  tree = *tree.Find("a");
  EXPECT_EQ(Marshal(tree).value(), R"({"b":[1,2]})");
  tree = std::move(*tree.Find("b"));
  EXPECT_EQ(Marshal(tree).value(), "[1,2]");
}

TEST(JsonValue, DecodeFromParsedValue) {
  // A JSON-RPC answer: the result is read on its own once the envelope is known.
  core::Result<Value> rpc = Parse(R"({"jsonrpc":"2.0","id":1,"result":["0x1","0x2"]})");
  ASSERT_TRUE(rpc.has_value());
  std::vector<std::string> result;
  ASSERT_TRUE(Decode(*rpc->Find("result"), &result).ok());
  EXPECT_EQ(result, (std::vector<std::string>{"0x1", "0x2"}));
  int64_t id = 0;
  ASSERT_TRUE(Decode(*rpc->Find("id"), &id).ok());
  EXPECT_EQ(id, 1);
}

// Nested(2, '[', ']') gives "[[]]".
std::string Nested(int depth, char open, char close) {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonParse, DepthLimit) {
  // The limit is inclusive: exactly kMaxDepth levels pass and one more is refused.
  EXPECT_TRUE(Parse(Nested(kMaxDepth, '[', ']')).has_value());
  core::Result<Value> too_deep = Parse(Nested(kMaxDepth + 1, '[', ']'));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().Message(), "exceeded max depth");
  std::string objects;
  // Runs kMaxDepth + 1 times and closes nothing, so the depth error has to come before the parser
  // notices that the text is cut short.
  for (int i = 0; i <= kMaxDepth; ++i) objects += R"({"a":)";
  EXPECT_EQ(Parse(objects).error().Message(), "exceeded max depth");
  // Hostile, unbalanced and huge.
  EXPECT_FALSE(Parse(std::string(1 << 20, '[')).has_value());
}

}  // namespace
}  // namespace json

// A self-referencing record: decoding it recurses once per level of the input.
struct FuzzRec {
  std::string s;
  int32_t i = 0;
  double d = 0;
  std::map<std::string, std::vector<int8_t>> m;
  std::optional<core::Time> t;
  // A vector of the still incomplete FuzzRec is allowed as a member since C++17.
  std::vector<FuzzRec> children;
};

// Stands outside the unnamed namespace because a specialization must be declared in a namespace
// that encloses json::Fields, and ahead of the tests that decode a FuzzRec.
template <>
struct json::Fields<FuzzRec> {
  // There is no kName, so error messages call this record "object".
  static constexpr auto kList = std::make_tuple(
      Field("s", &FuzzRec::s), Field("i", &FuzzRec::i), Field("d", &FuzzRec::d),
      Field("m", &FuzzRec::m), Field("t", &FuzzRec::t), Field("children", &FuzzRec::children));
};

namespace json {
namespace {

// The deepest accepted value, as arrays and as objects, can be parsed, copied, compared,
// written, decoded (also into a self-referencing record) and destroyed on a thread whose stack
// is a quarter of the usual 8 MiB.
TEST(JsonParse, DeepestValueOnASmallStack) {
  std::string objects;
  for (int i = 0; i < kMaxDepth; ++i) objects += R"({"a":)";
  // Closes as many objects as were opened, around an innermost 1.
  objects += "1" + std::string(kMaxDepth, '}');
  std::string records;
  // Each round opens an object and an array, so half as many rounds reach the same depth: 500
  // rounds of two levels make 1000.
  for (int i = 0; i < kMaxDepth / 2; ++i) records += R"({"children":[)";
  for (int i = 0; i < kMaxDepth / 2; ++i) records += "]}";
  for (const std::string& text : {Nested(kMaxDepth, '[', ']'), objects, records}) {
    struct Job {
      const std::string* text;
      // The expected outcome of decoding into FuzzRec, where the array text must be refused.
      bool is_object;
      std::string written;
      bool ok = false;
    } job{&text, text.starts_with("{")};  // unknown keys are fine; an array is not
    // A lambda without captures converts to the function pointer pthread_create takes, so
    // everything passes through `arg`.
    auto run = [](void* arg) -> void* {
      auto* j = static_cast<Job*>(arg);
      core::Result<Value> v = Parse(*j->text);
      // `ok` is still false here, so a failed parse shows up in the check after the join.
      if (!v) return nullptr;
      Value copy = *v;
      RawMessage raw;
      FuzzRec rec;
      // The raw text can equal the input because the inputs contain no blanks and at most one
      // member per object.
      j->ok = copy == *v && Decode(*v, &raw).ok() && raw.text == *j->text &&
              Decode(*v, &rec).ok() == j->is_object && Append(j->written, copy).ok();
      return nullptr;
    };
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 2 << 20);
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, &attr, run, &job), 0);
    // `job` lives in this frame and is written by the thread, so it may be read only after the
    // join.
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_TRUE(job.ok) << text.substr(0, 20);
    // A plain comparison instead of EXPECT_EQ, so that a failure does not print thousands of
    // brackets.
    EXPECT_TRUE(job.written == text) << text.substr(0, 20);
  }
}

TEST(JsonParse, HugeNumbersAndLongStrings) {
  // Integers far beyond 64 bits keep their text while they are within the float64 range.
  std::string digits(300, '7');
  // 300 sevens are about 7.8e299, below the double maximum of about 1.8e308.
  core::Result<Value> v = Parse(digits);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->AsNumberText(), digits);
  int64_t i = 0;
  EXPECT_EQ(
      Unmarshal(digits, &i).Message(),
      "json: cannot unmarshal number " + digits.substr(0, 61) + "... into value of type int64");
  // Beyond it the parser refuses the number; the message stays short.
  std::string huge(100000, '7');
  EXPECT_EQ(Parse(huge).error().Message(), "number " + huge.substr(0, 61) + "... is out of range");
  double d = 0;
  // The value is 1e-100001, far below the smallest double; underflow gives 0 and is not an error.
  std::string frac = "0." + std::string(100000, '0') + "1";
  EXPECT_TRUE(Unmarshal(frac, &d).ok());
  EXPECT_EQ(d, 0);
  std::string s = "\"" + std::string(1 << 20, 'a') + "\"";
  EXPECT_EQ(Parse(s)->AsString().size(), 1u << 20);
}

// Random bytes and mutated JSON never crash the parser or the decoder.
TEST(JsonParse, RandomInputNeverCrashes) {
  // A fixed seed gives the same inputs on every run, so a failing round can be reproduced.
  std::mt19937 rng(12345);
  const std::string seed =
      R"({"s":"x\u00e9","i":-12,"d":1.5e3,"m":{"a":[1,2,-128]},"t":"2026-01-02T03:04:05Z"})";
  const std::string alphabet = "{}[]\":,0123456789-+.eE truefalsnul\\u\n\x80\xff\xe2";
  for (int round = 0; round < 20000; ++round) {
    std::string in;
    // Even rounds damage a valid record slightly, which gets past the first bytes and into the
    // decoder; odd rounds are random characters.
    if (round % 2 == 0) {
      in = seed;
      int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits; ++e) {
        // `at` may equal the size: insert then appends, while erasing and overwriting need the
        // bounds checks below.
        size_t at = rng() % (in.size() + 1);
        switch (rng() % 3) {
          case 0:
            in.insert(at, 1, alphabet[rng() % alphabet.size()]);
            break;
          case 1:
            if (at < in.size()) in.erase(at, 1);
            break;
          default:
            if (at < in.size()) in[at] = static_cast<char>(rng());
            break;
        }
      }
    } else {
      // Lengths run from 0 to 63, so empty input is covered too.
      in.resize(rng() % 64);
      for (char& c : in) c = alphabet[rng() % alphabet.size()];
    }
    core::Result<Value> v = Parse(in);
    if (v.has_value()) {
      std::string out;
      (void)Append(out, *v);
      // Whatever the parser accepts must be written as text that it accepts again.
      EXPECT_TRUE(Parse(out).has_value()) << out;
    } else {
      EXPECT_FALSE(v.error().Message().empty());
    }
    // Decoded whether or not Parse succeeded; the result is ignored, since the only demand is that
    // the call returns.
    FuzzRec r;
    (void)Unmarshal(in, &r);
  }
}

}  // namespace
}  // namespace json
