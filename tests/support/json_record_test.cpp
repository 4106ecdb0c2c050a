// The record codec: field order, omission rules and the lenient member matching of the reader.
#include "support/json_record.h"
#include "support/json_append.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace talvane::support {
namespace {

struct Inner {
  int64_t X = 0;
  int64_t Y = 0;
};

struct Sample {
  std::string Name;
  std::string Note;
  bool Flag = false;
  bool Retry = false;
  uint64_t Seq = 0;
  double Scale = 0;
  std::optional<std::string> Group;
  std::optional<int64_t> Hint;
  std::vector<std::string> Tags;
  Json Extra;
  Json::Object Details;
  Inner Where;
  std::optional<Timestamp> When;
};

}  // namespace

template <>
struct JsonRecord<Inner> {
  static constexpr std::string_view kName = "Inner";
  static constexpr auto kFields = std::make_tuple(Field("x", &Inner::X), Field("y", &Inner::Y));
};

template <>
struct JsonRecord<Sample> {
  static constexpr std::string_view kName = "Sample";
  static constexpr auto kFields = std::make_tuple(
      Field("name", &Sample::Name), Field("note", &Sample::Note, Omit::kEmpty),
      Field("flag", &Sample::Flag, Omit::kEmpty), Field("retry", &Sample::Retry),
      Field("seq", &Sample::Seq, Omit::kEmpty), Field("scale", &Sample::Scale, Omit::kEmpty),
      Field("group", &Sample::Group, Omit::kEmpty), Field("hint", &Sample::Hint, Omit::kEmpty),
      Field("tags", &Sample::Tags, Omit::kEmpty), Field("extra", &Sample::Extra, Omit::kEmpty),
      Field("details", &Sample::Details, Omit::kEmpty), Field("where", &Sample::Where),
      Field("when", &Sample::When, Omit::kEmpty));
};

namespace {

// An empty record keeps only the always-written fields: an empty text, a false flag and a nested record.
TEST(JsonRecordWrite, OmissionOfEmptyFields) {
  EXPECT_EQ(EncodeJson(Sample{}).value(), R"({"name":"","retry":false,"where":{"x":0,"y":0}})");
}

// Filled fields are written in table order whatever their keys; a present optional is written even when empty.
TEST(JsonRecordWrite, FieldOrderAndPresentOptionals) {
  Sample s;
  s.Name = "n";
  s.Note = "<x>";
  s.Flag = true;
  s.Seq = 18446744073709551615u;
  s.Scale = 0.5;
  s.Group = "";
  s.Hint = 0;
  s.Tags = {"a"};
  s.Extra = Json(false);
  s.Details = {{"z", 1}, {"a", 2}};
  s.Where = {3, -4};
  s.When = ParseRFC3339("2026-01-02T03:04:05.5+01:00").value();
  EXPECT_EQ(EncodeJson(s).value(),
            R"({"name":"n","note":"\u003cx\u003e","flag":true,"retry":false,"seq":18446744073709551615,)"
            R"("scale":0.5,"group":"","hint":0,"tags":["a"],"extra":false,"details":{"a":2,"z":1},)"
            R"("where":{"x":3,"y":-4},"when":"2026-01-02T03:04:05.5+01:00"})");
  // Written field by field, the text is the one the record's tree gives.
  for (const Sample& each : {s, Sample{}}) {
    std::string appended = "[";
    ASSERT_FALSE(AppendCompactJson(appended, each).has_value());
    EXPECT_EQ(appended, "[" + EncodeJson(each).value());
  }
  // What is written reads back to the same record.
  auto back = DecodeJson<Sample>(EncodeJson(s).value());
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->Seq, s.Seq);
  EXPECT_EQ(back->Group, std::optional<std::string>(""));
  EXPECT_EQ(back->Hint, std::optional<int64_t>(0));
  EXPECT_EQ(back->Where.Y, -4);
  EXPECT_EQ(back->When, s.When);
  EXPECT_EQ(back->Details, s.Details);
  EXPECT_EQ(back->Extra, Json(false));
  // A record value (not text) reads back directly too.
  Sample direct;
  ASSERT_FALSE(FromJson(ToJson(s), direct).has_value());
  EXPECT_EQ(direct.Where.Y, -4);
  EXPECT_EQ(direct.Group, std::optional<std::string>(""));
}

// An integer literal past 2^53 stays exact in a typed integer field and in a carried Json value, but a map is
// untyped: there every number, however deeply nested, is the double the literal reads as.
TEST(JsonRecordRead, LargeIntegersExactOnlyInTypedFields) {
  const char* big = "9007199254740993";
  auto s = DecodeJson<Sample>(std::string(R"({"seq":)") + big + R"(,"extra":{"n":)" + big + R"(},"details":{"n":)" +
                              big + R"(,"list":[)" + big + R"(,{"m":)" + big + R"(}]}})");
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->Seq, 9007199254740993u);
  EXPECT_EQ(EncodeJson(s->Extra).value(), R"({"n":9007199254740993})");
  EXPECT_EQ(EncodeJson(s->Details).value(), R"({"list":[9007199254740992,{"m":9007199254740992}],"n":9007199254740992})");
  EXPECT_FALSE(s->Details.at("n").IsExactInteger());
  EXPECT_EQ(DefaultText(s->Details.at("n")), "9.007199254740992e+15");
}

// Member names match ignoring letter case, an exact match winning; unknown members are ignored.
TEST(JsonRecordRead, CaseInsensitiveMatchExactWins) {
  auto s = DecodeJson<Sample>(R"({"NAME":"upper","Note":"n","unknown":[1],"WHERE":{"X":7}})");
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->Name, "upper");
  EXPECT_EQ(s->Note, "n");
  EXPECT_EQ(s->Where.X, 7);
  auto exact = DecodeJson<Sample>(R"({"NAME":"upper","name":"exact","Name":"mixed"})");
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->Name, "exact");
}

// Null leaves a member empty, and a top-level null gives an empty record.
TEST(JsonRecordRead, NullLeavesMembersEmpty) {
  auto s = DecodeJson<Sample>(
      R"({"name":null,"group":null,"tags":null,"extra":null,"details":null,"where":null,"when":null,"seq":null})");
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->Name, "");
  EXPECT_FALSE(s->Group.has_value());
  EXPECT_TRUE(s->Tags.empty());
  EXPECT_TRUE(s->Extra.IsNull());
  EXPECT_FALSE(s->When.has_value());
  auto top = DecodeJson<Sample>(" null ");
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(top->Name, "");
  EXPECT_EQ(top->Where.X, 0);
}

// A member of the wrong JSON type fails the whole value with a text naming the field and type.
TEST(JsonRecordRead, WrongTypeFails) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case kCases[] = {
      {R"({"name":5})", "json: cannot unmarshal number into field Sample.name of type string"},
      {R"({"flag":"true"})", "json: cannot unmarshal string into field Sample.flag of type bool"},
      {R"({"seq":-1})", "json: cannot unmarshal number into field Sample.seq of type uint64"},
      {R"({"hint":1.5})", "json: cannot unmarshal number into field Sample.hint of type int64"},
      {R"({"hint":1e19})", "json: cannot unmarshal number into field Sample.hint of type int64"},
      {R"({"tags":"a"})", "json: cannot unmarshal string into field Sample.tags of type []string"},
      {R"({"tags":["a",1]})", "json: cannot unmarshal number into field Sample.tags of type string"},
      {R"({"details":[]})", "json: cannot unmarshal array into field Sample.details of type map[string]interface {}"},
      {R"({"where":{"y":"1"}})", "json: cannot unmarshal string into field Inner.y of type int64"},
      {R"({"when":"yesterday"})",
       R"(parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": cannot parse "yesterday" as "2006")"},
      {"[]", "json: cannot unmarshal array into value of type Sample"},
      {R"({"name":"a"} x)", "invalid character 'x' after top-level value"},
  };
  for (const Case& c : kCases) {
    auto s = DecodeJson<Sample>(c.in);
    ASSERT_FALSE(s.ok()) << c.in;
    EXPECT_EQ(s.error().Message(), c.want) << c.in;
  }
}

// A record kept as a Json value is written in field order inside a map that sorts its own keys.
TEST(JsonRecordWrite, RecordInsideMap) {
  Json value(Json::Object{{"result", ToJson(Inner{3, 4})}, {"a", 1}});
  EXPECT_EQ(WriteJson(value).value(), R"({"a":1,"result":{"x":3,"y":4}})");
  EXPECT_EQ(WriteJson(ToJson(Inner{3, 4}), JsonStyle::kIndented).value(), "{\n  \"x\": 3,\n  \"y\": 4\n}");
}

// Member lookup helpers: ASCII case folding only, exact key first.
TEST(JsonRecordRead, FindMember) {
  EXPECT_TRUE(json_detail::EqualFoldASCII("Plugin_ID", "plugin_id"));
  EXPECT_FALSE(json_detail::EqualFoldASCII("id", "idx"));
  EXPECT_FALSE(json_detail::EqualFoldASCII("É", "é"));
  Json::Object object{{"ID", 1}, {"id", 2}};
  EXPECT_EQ(json_detail::FindMember(object, "id")->AsDouble(), 2);
  EXPECT_EQ(json_detail::FindMember(object, "Id")->AsDouble(), 1);
  EXPECT_EQ(json_detail::FindMember(object, "name"), nullptr);
}

}  // namespace
}  // namespace talvane::support
