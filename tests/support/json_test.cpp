// The JSON reader, the wire writer and the default and quoted text forms.
#include "support/json.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <limits>
#include <string>

namespace talvane::support {
namespace {

std::string Compact(const Json& v) {
  auto out = WriteJson(v);
  EXPECT_TRUE(out.ok()) << out.error().Message();
  return out.ok() ? *out : "";
}

Json Parsed(std::string_view text) {
  auto v = ParseJson(text);
  EXPECT_TRUE(v.ok()) << text << ": " << v.error().Message();
  return v.ok() ? *v : Json();
}

// Numbers are written in the shortest round-trip form, switching to exponent form below 1e-6 and from 1e21.
TEST(JsonWrite, NumberForms) {
  struct Case {
    Json in;
    const char* want;
  };
  const Case kCases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {3.0, "3"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {123456789.0, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1.25e100, "-1.25e+100"},
      {9007199254740993.0, "9007199254740992"},  // 2^53+1 is not a double; it rounds to 2^53
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {int64_t{9007199254740993}, "9007199254740993"},  // exact integers are kept exactly
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Compact(c.in), c.want);
    // Whatever is written reads back to the same value.
    if (c.in.DoubleIf()) {
      EXPECT_EQ(Parsed(c.want).AsDouble(), c.in.AsDouble()) << c.want;
      EXPECT_EQ(std::signbit(Parsed(c.want).AsDouble()), std::signbit(c.in.AsDouble())) << c.want;
    }
  }
}

// A number that is not finite cannot be written, at any depth.
TEST(JsonWrite, NonFiniteFails) {
  const double inf = std::numeric_limits<double>::infinity();
  auto out = WriteJson(Json(Json::Object{{"a", Json::Array{1, inf}}}));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Message(), "json: unsupported value: +Inf");
  auto nan = WriteJson(Json(std::nan("")), JsonStyle::kIndented);
  ASSERT_FALSE(nan.ok());
  EXPECT_EQ(nan.error().Message(), "json: unsupported value: NaN");
}

// Strings carry the wire escapes: HTML characters, line separators, controls and invalid bytes.
TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case kCases[] = {
      {"<b>&", R"("\u003cb\u003e\u0026")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"a\xff" "b\xc3", R"("a\ufffdb\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is three bad bytes
      {"中文 é 😀 /", "\"中文 é 😀 /\""},
      {"plain <tag> then\ta tail", R"("plain \u003ctag\u003e then\ta tail")"},
  };
  for (const Case& c : kCases) EXPECT_EQ(Compact(Json(c.in)), c.want) << c.want;
}

// Maps are written in key byte order and records in member order, with empty containers inline.
TEST(JsonWrite, ObjectOrderAndCompactLayout) {
  Json::Object map{{"b", 1}, {"a", Json::Array{}}, {"B", Json::Object{}}, {"é", nullptr}};
  EXPECT_EQ(Compact(Json(map)), R"({"B":{},"a":[],"b":1,"é":null})");
  Json record = Json::MakeRecord({{"z", 1}, {"a", Json::MakeRecord({})}, {"m", Json(map)}});
  EXPECT_EQ(Compact(record), R"({"z":1,"a":{},"m":{"B":{},"a":[],"b":1,"é":null}})");
}

// The indented form: two spaces per level, "key": value, no trailing line break.
TEST(JsonWrite, IndentedLayout) {
  Json value(Json::Object{{"repeat", 1}, {"key", "s"}, {"modifiers", Json::Array{"control"}}});
  auto out = WriteJson(value, JsonStyle::kIndented);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out,
            "{\n"
            "  \"key\": \"s\",\n"
            "  \"modifiers\": [\n"
            "    \"control\"\n"
            "  ],\n"
            "  \"repeat\": 1\n"
            "}");
  Json nested = Json::MakeRecord({{"x", 3}, {"e", Json::Array{Json::Object{}, Json::Array{}}}});
  EXPECT_EQ(WriteJson(nested, JsonStyle::kIndented).value(),
            "{\n  \"x\": 3,\n  \"e\": [\n    {},\n    []\n  ]\n}");
  EXPECT_EQ(WriteJson(Json(Json::Object{}), JsonStyle::kIndented).value(), "{}");
  EXPECT_EQ(WriteJson(Json("a"), JsonStyle::kIndented).value(), "\"a\"");
}

// The reader decodes escapes, surrogate pairs, invalid bytes and repeated keys as the wire expects.
TEST(JsonParse, Values) {
  struct Case {
    const char* in;
    Json want;
  };
  const Case kCases[] = {
      {R"( {"a":[1,-2.5e3,true,false,null],"b":{}} )",
       Json(Json::Object{{"a", Json::Array{1.0, -2500.0, true, false, nullptr}}, {"b", Json::Object{}}})},
      {R"("\"\\\/\b\f\n\r\t\u0041\u00e9\u4e2d")", Json("\"\\/\b\f\n\r\tAé中")},
      {R"("\ud83d\ude00")", Json("😀")},
      {R"("\ud800x")", Json("\xef\xbf\xbdx")},          // lone high surrogate
      {R"("\udc00\ud800")", Json("\xef\xbf\xbd\xef\xbf\xbd")},  // low first, then a lone high
      {R"("\ud800\u0041")", Json("\xef\xbf\xbd" "A")},  // high followed by a non-surrogate escape
      {"\"a\xff\xc3\"", Json("a\xef\xbf\xbd\xef\xbf\xbd")},  // each invalid byte becomes U+FFFD
      {R"({"k":1,"k":2})", Json(Json::Object{{"k", 2.0}})},
      {"1e-400", Json(0.0)},  // underflow rounds to zero
      {"-0", Json(-0.0)},
      {"\t\r\n 7 \n", Json(7.0)},
  };
  for (const Case& c : kCases) EXPECT_EQ(Parsed(c.in), c.want) << c.in;
  EXPECT_TRUE(std::signbit(Parsed("-0").AsDouble()));
}

// Parsed numbers are doubles, except integer literals past 2^53, which stay exact so 64-bit fields survive.
TEST(JsonParse, LargeIntegersStayExact) {
  EXPECT_FALSE(Parsed("12").IsExactInteger());
  EXPECT_FALSE(Parsed("9007199254740992").IsExactInteger());
  EXPECT_FALSE(Parsed("-9007199254740992").IsExactInteger());
  EXPECT_FALSE(Parsed("9007199254740993.0").IsExactInteger());
  EXPECT_FALSE(Parsed("18446744073709551616").IsExactInteger());  // past 64 bits: a double
  struct Case {
    const char* in;
    double asDouble;
  };
  const Case kCases[] = {
      {"9007199254740993", 9007199254740992.0},
      {"-9007199254740993", -9007199254740992.0},
      {"9223372036854775807", 9223372036854775807.0},
      {"-9223372036854775808", -9223372036854775808.0},
      {"18446744073709551615", 18446744073709551615.0},
  };
  for (const Case& c : kCases) {
    Json v = Parsed(c.in);
    EXPECT_TRUE(v.IsExactInteger()) << c.in;
    EXPECT_EQ(v.AsDouble(), c.asDouble) << c.in;  // the same double a plain reading gives
    EXPECT_EQ(Compact(v), c.in);
  }
}

// Malformed input fails with the reader's error text.
TEST(JsonParse, Errors) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case kCases[] = {
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {R"({"a":1)", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {R"({"a":1} {"b":2})", "invalid character '{' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"tru", "unexpected end of JSON input"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"True", "invalid character 'T' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12G4")", "invalid character 'G' in \\u hexadecimal character escape"},
      {"1.", "unexpected end of JSON input"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {"1e400", "json: cannot unmarshal number 1e400 into Go value of type float64"},
      {"[1e400, x]", "invalid character 'x' looking for beginning of value"},  // syntax errors come first
      {"\xef\xbb\xbf{}", "invalid character 'ï' looking for beginning of value"},  // a byte-order mark is not white space
  };
  for (const Case& c : kCases) {
    auto v = ParseJson(c.in);
    ASSERT_FALSE(v.ok()) << c.in;
    EXPECT_EQ(v.error().Message(), c.want) << c.in;
  }
}

// Runs `fn` on a thread with a small stack, so any recursion over a deep value would crash.
void OnSmallStack(void (*fn)()) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 1 << 20), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, [](void* f) -> void* {
    reinterpret_cast<void (*)()>(f)();
    return nullptr;
  }, reinterpret_cast<void*>(fn)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Nesting is limited so hostile input cannot exhaust the stack; the limit itself is accepted.
TEST(JsonParse, NestingLimit) {
  const size_t kLimit = 10000;
  std::string deep = std::string(kLimit + 1, '[') + std::string(kLimit + 1, ']');
  auto tooDeep = ParseJson(deep);
  ASSERT_FALSE(tooDeep.ok());
  EXPECT_EQ(tooDeep.error().Message(), "exceeded max depth");
  // Far deeper, unterminated input fails the same way without recursion.
  auto hostile = ParseJson(std::string(1'000'000, '['));
  ASSERT_FALSE(hostile.ok());
  EXPECT_EQ(hostile.error().Message(), "exceeded max depth");
}

// A value nested to the limit can be read, copied, compared, written, shown and destroyed on a small stack.
TEST(JsonValue, DeepValuesNeedNoRecursion) {
  OnSmallStack([] {
    const size_t kLimit = 10000;
    std::string text;
    for (size_t i = 0; i < kLimit; ++i) text += i % 2 == 0 ? "[1," : R"({"k":)";
    text += "0";
    for (size_t i = kLimit; i-- > 0;) text += i % 2 == 0 ? "]" : "}";
    auto v = ParseJson(text);
    ASSERT_TRUE(v.ok()) << v.error().Message();
    Json copy = *v;
    EXPECT_TRUE(copy == *v);
    auto written = WriteJson(copy);
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(*written, text);
    EXPECT_TRUE(WriteJson(copy, JsonStyle::kIndented).ok());
    EXPECT_EQ(DefaultText(copy).size(), 4 * kLimit / 2 + 7 * kLimit / 2 + 1);  // "[1 " "]", "map[k:" "]", "0"
    // Records nest too, and assigning a value its own child is safe.
    Json record = Json::MakeRecord({{"a", copy}});
    EXPECT_EQ(record, Json(Json::Object{{"a", *v}}));
    copy = std::move(copy.AsArray()[1]);
    EXPECT_TRUE(copy.IsObject());
    copy = copy.AsObject()["k"];
    EXPECT_TRUE(copy.IsArray());
  });
}

// Equality is structural: numbers by value across forms, records equal to maps with the same members.
TEST(JsonValue, EqualityAndAccess) {
  EXPECT_EQ(Json(3), Json(3.0));
  EXPECT_EQ(Json(uint64_t{5}), Json(int64_t{5}));
  EXPECT_NE(Json(int64_t{9007199254740993}), Json(9007199254740992.0));
  EXPECT_NE(Json(-1), Json(std::numeric_limits<uint64_t>::max()));
  EXPECT_NE(Json(1), Json(true));
  EXPECT_NE(Json(nullptr), Json(Json::Object{}));
  Json record = Json::MakeRecord({{"b", 1}, {"a", "x"}, {"b", 2}});
  EXPECT_EQ(record, Json(Json::Object{{"a", "x"}, {"b", 2}}));  // a later duplicate wins
  EXPECT_EQ(record.Find("b")->AsDouble(), 2);
  EXPECT_EQ(record.Find("c"), nullptr);
  EXPECT_EQ(Json(3).Find("a"), nullptr);
  EXPECT_EQ(record.size(), 3u);
  EXPECT_EQ(Json("abc").size(), 0u);
  EXPECT_EQ(Json(Json::Array{1, 2}).size(), 2u);
}

// The default text form of values given where a text is expected.
TEST(DefaultText, Forms) {
  struct Case {
    Json in;
    const char* want;
  };
  const Case kCases[] = {
      {1e6, "1e+06"},
      {1234567.0, "1.234567e+06"},
      {123456.0, "123456"},
      {0.5, "0.5"},
      {0.0001, "0.0001"},
      {1e-05, "1e-05"},
      {-3.0, "-3"},
      {5.0, "5"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1e21, "1e+21"},
      {1.5e-300, "1.5e-300"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {int64_t{1000000}, "1000000"},  // exact integers stay decimal
      {true, "true"},
      {false, "false"},
      {nullptr, "<nil>"},
      {"  as is\n", "  as is\n"},
      {Json::Array{"a", 1.0, nullptr, Json::Array{}}, "[a 1 <nil> []]"},
      {Json::Object{{"b", 2.0}, {"a", Json::Array{true}}}, "map[a:[true] b:2]"},
      {Json::MakeRecord({{"y", 1}, {"x", 2}}), "map[x:2 y:1]"},
  };
  for (const Case& c : kCases) EXPECT_EQ(DefaultText(c.in), c.want);
}

// Quoted text escapes quotes, backslashes, non-printable characters and invalid bytes.
TEST(QuoteText, Forms) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case kCases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xff" "a\xc3", R"("\xffa\xc3")"},
      {"中文 é 😀", "\"中文 é 😀\""},
      {"\xc2\xa0\xe2\x80\x8b\xe2\x80\xa8", R"("\u00a0\u200b\u2028")"},  // non-breaking space, zero width space, line separator
      {"\xc2\x85", R"("\u0085")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // a format character past the BMP
  };
  for (const Case& c : kCases) EXPECT_EQ(QuoteText(c.in), c.want) << c.want;
}

// Characters are counted as code points, each invalid byte as one.
TEST(CountCharacters, CodePointsAndInvalidBytes) {
  EXPECT_EQ(CountCharacters(""), 0u);
  EXPECT_EQ(CountCharacters("abc"), 3u);
  EXPECT_EQ(CountCharacters("中文😀"), 3u);
  EXPECT_EQ(CountCharacters("a\xff\xe4\xb8"), 4u);  // a truncated sequence counts byte by byte
}

}  // namespace
}  // namespace talvane::support
