// Tests of the lenient argument readers on values as they arrive from the wire.
#include "talvane/app/arguments.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "support/json.h"

namespace talvane::app {
namespace {

using support::Json;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// {"k": <value>} parsed from JSON text, so numbers are doubles as on the wire.
Json::Object argsOf(const std::string& valueText) {
  auto parsed = support::ParseJson("{\"k\": " + valueText + "}");
  EXPECT_TRUE(parsed.ok()) << valueText;
  return parsed->AsObject();
}

// intValue truncates numbers, parses only strict base-10 text, and falls back otherwise.
TEST(IntValue, CoercesNumbersAndStrictText) {
  struct Case {
    const char* in;
    int64_t want;
  };
  const Case cases[] = {
      {"7", 7},        {"7.99", 7},        {"-12.9", -12},     {"-0.5", 0},
      {"\" 42 \"", 42}, {"\"+42\"", 42},   {"\"-42\"", -42},   {"\"4.2\"", -1},
      {"\"5.0\"", -1}, {"\"0x10\"", -1},   {"\"1e3\"", -1},    {"\"\"", -1},
      {"\"+\"", -1},   {"\"1 2\"", -1},    {"true", -1},       {"[1]", -1},
      {"{}", -1},      {"null", -1},       {"1e300", kMin},    {"-1e300", kMin},
      {"\"9223372036854775807\"", kMax},   {"\"-9223372036854775808\"", kMin},
      {"\"9223372036854775808\"", -1},     {"\"-9223372036854775809\"", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(intValue(argsOf(c.in), "k", -1), c.want);
  }
  EXPECT_EQ(intValue({}, "k", 9), 9);
  // Numbers are doubles: a literal past 2^53 rounds first, and one at 2^63 is out of range.
  EXPECT_EQ(intValue(argsOf("9007199254740993"), "k", 0), 9007199254740992);
  EXPECT_EQ(intValue(argsOf("9223372036854775807"), "k", 0), kMin);
  EXPECT_EQ(intValue(argsOf("-9223372036854775808"), "k", 0), kMin);
}

// boolValue accepts booleans and Go's boolean words only; numbers are not booleans.
TEST(BoolValue, AcceptsBooleansAndWords) {
  struct Case {
    const char* in;
    bool def;
    bool want;
  };
  const Case cases[] = {
      {"true", false, true},       {"false", true, false},     {"\" TRUE \"", false, true},
      {"\"t\"", false, true},      {"\"1\"", false, true},     {"\"True\"", false, true},
      {"\"F\"", true, false},      {"\"0\"", true, false},     {"\"False\"", true, false},
      {"\"yes\"", true, true},     {"\"yes\"", false, false},  {"\"tRuE\"", false, false},
      {"1", false, false},         {"0", true, true},          {"null", true, true},
      {"[true]", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(boolValue(argsOf(c.in), "k", c.def), c.want);
  }
}

// stringValue gives the trimmed default text form, and the default for blank or null values.
TEST(StringValue, UsesTrimmedDefaultText) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"1000000", "1e+06"}, {"0.5", "0.5"},       {"123456", "123456"}, {"-3", "-3"},
      {"\"  \"", "dflt"},   {"false", "false"},   {"null", "dflt"},     {"\" a b \"", "a b"},
      {"\"\\u00a0x\\u3000\\n\"", "x"},            {"\"MiXeD\"", "MiXeD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(stringValue(argsOf(c.in), "k", "dflt"), c.want);
  }
  EXPECT_EQ(stringValue({}, "k", "dflt"), "dflt");
}

// stringSliceValue keeps trimmed non-empty texts of an array and rejects anything else present.
TEST(StringSliceValue, ReadsArraysAndRejectsOtherValues) {
  auto list = stringSliceValue(argsOf("[\"ctrl\", \" \", 5, null, \" alt \"]"), "k");
  ASSERT_TRUE(list.ok());
  EXPECT_THAT(*list, ::testing::ElementsAre("ctrl", "5", "<nil>", "alt"));

  for (const char* empty : {"[]", "null"}) {
    auto none = stringSliceValue(argsOf(empty), "k");
    ASSERT_TRUE(none.ok()) << empty;
    EXPECT_TRUE(none->empty()) << empty;
  }
  EXPECT_TRUE(stringSliceValue({}, "modifiers").ok());

  for (const char* bad : {"\"ctrl\"", "5", "{}", "true"}) {
    Json::Object args{{"modifiers", argsOf(bad).at("k")}};
    auto err = stringSliceValue(args, "modifiers");
    ASSERT_FALSE(err.ok()) << bad;
    EXPECT_EQ(err.error().Message(), "modifiers must be an array of strings");
  }
}

// optionalInt tells a present value (even an unparsable one, read as 0) from a missing or null one.
TEST(OptionalInt, DistinguishesPresence) {
  EXPECT_EQ(optionalInt(argsOf("\"abc\""), "k"), std::make_pair(int64_t(0), true));
  EXPECT_EQ(optionalInt(argsOf("7.5"), "k"), std::make_pair(int64_t(7), true));
  EXPECT_EQ(optionalInt(argsOf("null"), "k"), std::make_pair(int64_t(0), false));
  EXPECT_EQ(optionalInt({}, "k"), std::make_pair(int64_t(0), false));
}

}  // namespace
}  // namespace talvane::app
