/*
 * Exercises validate end to end, from compile-time rule lists to the exact message text. Each
 * numbered Case derives from one shared record and gets its own Rules specialisation, since a type
 * can have only one list. Check fills a fresh Case, validates it and returns the message, with an
 * empty string standing for success. The table test then compares those strings, and a second test
 * covers the inputs that skip checking altogether.
 */
#include "mivo/validate.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mivo {
namespace validate_test {

// The fields cover the kinds that Describe tells apart: signed, unsigned, floating, sized,
// testable and bool. Defaults are zero or empty, so an untouched record fails "required" on its
// fields.
struct Sample {
  std::string name;
  int64_t count = 0;
  uint32_t small = 0;
  double ratio = 0;
  std::vector<int> items;
  std::map<std::string, int> tags;
  std::optional<int> maybe;
  std::shared_ptr<int> ptr;
  bool flag = false;
};

// One record type per rule set: the rules are compile-time declarations.
template <int N>
struct Case : Sample {};

}  // namespace validate_test

using validate_test::Case;
using validate_test::Sample;

// The variadic part lets one list hold several Rule entries. A specialisation must appear before
// validate is first instantiated for that Case, so the invocations stand above the tests. Pointers
// to Sample members work on a Case because it derives from Sample.
#define MIVO_RULES(N, ...)                                      \
  template <>                                                   \
  struct Rules<Case<N>> {                                       \
    static constexpr auto kList = std::make_tuple(__VA_ARGS__); \
  }

MIVO_RULES(0, Rule("Name", &Sample::name, "required"));
MIVO_RULES(1, Rule("Count", &Sample::count, " min=2 , max=5 "));
MIVO_RULES(2, Rule("Name", &Sample::name, "minlen=2,maxlen=3"));
MIVO_RULES(3, Rule("Items", &Sample::items, "required,maxlen=1"));
MIVO_RULES(4, Rule("Count", &Sample::count, "min=x"));
MIVO_RULES(5, Rule("Name", &Sample::name, "-"), Rule("Flag", &Sample::flag, "required"));
MIVO_RULES(6, Rule("Ratio", &Sample::ratio, "min=1"), Rule("Small", &Sample::small, "max=3"));
MIVO_RULES(7, Rule("Maybe", &Sample::maybe, "required"), Rule("Ptr", &Sample::ptr, "required"));
MIVO_RULES(8, Rule("Name", &Sample::name, "min=5,unknown,,maxlen=bad"));
MIVO_RULES(9, Rule("Tags", &Sample::tags, "minlen=1"));
MIVO_RULES(10, Rule("Small", &Sample::small, "min=-3"));

namespace {

// N cannot be deduced and is given at each call. The plain function pointer means the fill lambdas
// must not capture.
template <int N>
std::string Check(void (*fill)(Sample&)) {
  Case<N> v;
  fill(v);
  core::Error err = validate(&v);
  return err ? err.Message() : "";
}

TEST(Validate, RulesTable) {
  EXPECT_EQ(Check<0>([](Sample&) {}), "field \"Name\" is required");
  EXPECT_EQ(Check<0>([](Sample& s) { s.name = "x"; }), "");
  EXPECT_EQ(Check<1>([](Sample& s) { s.count = 1; }), "field \"Count\" must be >= 2");
  EXPECT_EQ(Check<1>([](Sample& s) { s.count = 6; }), "field \"Count\" must be <= 5");
  // Bounds are inclusive: 5 > 5 is false, so max=5 passes.
  EXPECT_EQ(Check<1>([](Sample& s) { s.count = 5; }), "");
  EXPECT_EQ(Check<2>([](Sample& s) { s.name = "a"; }), "field \"Name\" length must be >= 2");
  EXPECT_EQ(Check<2>([](Sample& s) { s.name = "abcd"; }), "field \"Name\" length must be <= 3");
  EXPECT_EQ(Check<2>([](Sample& s) { s.name = "abc"; }), "");
  EXPECT_EQ(Check<3>([](Sample&) {}), "field \"Items\" is required");
  EXPECT_EQ(Check<3>([](Sample& s) { s.items = {1, 2}; }), "field \"Items\" length must be <= 1");
  // The count is still 0 here, but the unparsable bound is reported before it is compared with
  // anything.
  EXPECT_EQ(Check<4>([](Sample&) {}), "field \"Count\" invalid min=\"x\"");
  // "-" checks nothing; the next field's rule still runs.
  EXPECT_EQ(Check<5>([](Sample&) {}), "field \"Flag\" is required");
  EXPECT_EQ(Check<6>([](Sample& s) { s.ratio = 0.5; }), "field \"Ratio\" must be >= 1");
  EXPECT_EQ(Check<6>([](Sample& s) {
              // Exactly 1 meets min=1, so checking moves on to Small, where 4 > 3 fails.
              s.ratio = 1;
              s.small = 4;
            }),
            "field \"Small\" must be <= 3");
  EXPECT_EQ(Check<7>([](Sample&) {}), "field \"Maybe\" is required");
  // An optional holding 0 counts as present, because emptiness is whether it has a value; the
  // error therefore comes from Ptr.
  EXPECT_EQ(Check<7>([](Sample& s) { s.maybe = 0; }), "field \"Ptr\" is required");
  // min on text passes (other kinds), unknown and empty rules are skipped, a bad bound fails.
  EXPECT_EQ(Check<8>([](Sample& s) { s.name = "ab"; }), "field \"Name\" invalid maxlen=\"bad\"");
  EXPECT_EQ(Check<9>([](Sample&) {}), "field \"Tags\" length must be >= 1");
  EXPECT_EQ(Check<10>([](Sample&) {}), "");  // an unsigned value is above any negative bound
}

TEST(Validate, NullPointerAndTypesWithoutRulesPass) {
  EXPECT_FALSE(validate<Case<0>>(nullptr));
  // HasRules is false for Sample, so validate compiles down to returning an empty error.
  Sample s;  // no Rules<Sample>
  EXPECT_FALSE(validate(&s));
}

}  // namespace
}  // namespace mivo
