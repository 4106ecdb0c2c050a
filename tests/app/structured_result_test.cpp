// Tests of result shaping and of the JSON forms of the backend records inside results.
#include "talvane/app/structured_result.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/json_record.h"
#include "talvane/app/backend.h"

namespace talvane::app {
namespace {

using support::Json;

// A map is written with sorted keys on indented lines, and is itself the data.
TEST(StructuredResult, MapIsTheData) {
  const Json value(Json::Object{{"repeat", 1}, {"key", "s"}, {"modifiers", Json::Array{"control"}}});
  const auto r = structuredResult(value);
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Output,
            "{\n"
            "  \"key\": \"s\",\n"
            "  \"modifiers\": [\n"
            "    \"control\"\n"
            "  ],\n"
            "  \"repeat\": 1\n"
            "}");
  EXPECT_EQ(Json(r.Data), value);
  EXPECT_EQ(r.Data.count("result"), 0u);
  EXPECT_TRUE(r.Error.empty());
  EXPECT_FALSE(r.TokenHint.has_value());
}

// A record, list or scalar is written bare but goes under "result" in the data; a record keeps field order.
TEST(StructuredResult, OtherValuesGoUnderResult) {
  const auto p = structuredResult(support::ToJson(point{3, 4}));
  EXPECT_EQ(p.Output, "{\n  \"x\": 3,\n  \"y\": 4\n}");
  ASSERT_EQ(p.Data.size(), 1u);
  EXPECT_EQ(*support::WriteJson(Json(p.Data)), R"({"result":{"x":3,"y":4}})");

  const auto list = structuredResult(Json(Json::Array{1, "a"}));
  EXPECT_EQ(list.Output, "[\n  1,\n  \"a\"\n]");
  EXPECT_EQ(*support::WriteJson(Json(list.Data)), R"({"result":[1,"a"]})");

  const auto empty = structuredResult(Json(Json::Object{{"none", Json::Array{}}, {"obj", Json::Object{}}}));
  EXPECT_EQ(empty.Output, "{\n  \"none\": [],\n  \"obj\": {}\n}");

  const auto text = structuredResult(Json("<b>&"));
  EXPECT_EQ(text.Output, R"("\u003cb\u003e\u0026")");
  EXPECT_EQ(text.Data.at("result"), Json("<b>&"));
}

// A value that cannot be written gives a failed result with the writer's message and nothing else.
TEST(StructuredResult, UnwritableValueFails) {
  const auto r = structuredResult(Json(Json::Object{{"x", std::numeric_limits<double>::quiet_NaN()}}));
  EXPECT_FALSE(r.Success);
  EXPECT_FALSE(r.Error.empty());
  EXPECT_TRUE(r.Output.empty());
  EXPECT_TRUE(r.Data.empty());
}

std::string compact(const Json& j) { return *support::WriteJson(j); }

// Backend records are written in field order with their omission rules.
TEST(BackendRecords, JsonForms) {
  EXPECT_EQ(compact(support::ToJson(windowInfo{7, "", "", rect{1, 2, 3, 4}, false})),
            R"({"pid":7,"bounds":{"x":1,"y":2,"width":3,"height":4},"active":false})");
  EXPECT_EQ(compact(support::ToJson(windowInfo{7, "xterm", "Term", rect{}, true})),
            R"({"pid":7,"process_name":"xterm","title":"Term","bounds":{"x":0,"y":0,"width":0,"height":0},"active":true})");

  EXPECT_EQ(compact(support::ToJson(processInfo{1, "", ""})), R"({"pid":1,"name":""})");
  EXPECT_EQ(compact(support::ToJson(processInfo{1, "sh", "/bin/sh"})), R"({"pid":1,"name":"sh","path":"/bin/sh"})");

  EXPECT_EQ(compact(support::ToJson(launchResult{0, "x", "x", {}, false})),
            R"({"target":"x","command":"x","detached":false})");
  EXPECT_EQ(compact(support::ToJson(launchResult{42, "a.txt", "xdg-open", {"a.txt"}, true})),
            R"({"pid":42,"target":"a.txt","command":"xdg-open","arguments":["a.txt"],"detached":true})");

  EXPECT_EQ(compact(support::ToJson(displayInfo{1, false, rect{-10, 0, 5, 6}, 1.5, ""})),
            R"({"id":1,"main":false,"bounds":{"x":-10,"y":0,"width":5,"height":6},"scale":1.5})");
  EXPECT_EQ(compact(support::ToJson(displayInfo{0, true, rect{0, 0, 5, 6}, 1, "x11"})),
            R"({"id":0,"main":true,"bounds":{"x":0,"y":0,"width":5,"height":6},"scale":1,"backend":"x11"})");
}

}  // namespace
}  // namespace talvane::app
