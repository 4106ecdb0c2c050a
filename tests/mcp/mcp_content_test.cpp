// Unit tests of the bridge's translations: parameter lists to JSON Schema, tool results to MCP content, base64, the command line.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "talvane_mcp/command_line.h"
#include "talvane_mcp/tool_content.h"
#include "talvane_mcp/tool_schema.h"

namespace talvane::mcp {
namespace {

using pluginsdk::ToolDef;
using pluginsdk::ToolParam;
using support::Json;
using ::testing::HasSubstr;

ToolParam param(std::string name, std::string type, bool required, std::vector<std::string> enumValues, Json def) {
  ToolParam p;
  p.Name = std::move(name);
  p.Type = std::move(type);
  p.Description = "d";
  p.Required = required;
  p.Enum = std::move(enumValues);
  p.Default = std::move(def);
  return p;
}

// Each parameter becomes a property; defaults survive only where a client may rely on them.
TEST(InputSchemaTest, ParametersBecomeProperties) {
  ToolDef tool;
  tool.Name = "t";
  ToolParam list = param("list", "array", false, {}, nullptr);
  list.Items = Json::Object{{"type", "string"}};
  tool.Parameters = {
      param("mode", "string", false, {"a", "b"}, "a"),
      param("state", "string", true, {"down", "up"}, ""),  // required: the default means nothing
      param("odd", "string", false, {"x", "y"}, "z"),      // not an allowed value
      param("count", "integer", false, {}, 0),
      param("flag", "boolean", false, {}, false),
      param("strange", "decimal", false, {}, nullptr),  // a type word JSON Schema lacks
      list,
  };
  const Json schema = InputSchema(tool);
  auto text = support::WriteJson(schema);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"type":"object","properties":{)"
            R"("mode":{"type":"string","description":"d","enum":["a","b"],"default":"a"},)"
            R"("state":{"type":"string","description":"d","enum":["down","up"]},)"
            R"("odd":{"type":"string","description":"d","enum":["x","y"]},)"
            R"("count":{"type":"integer","description":"d","default":0},)"
            R"("flag":{"type":"boolean","description":"d","default":false},)"
            R"("strange":{"description":"d"},)"
            R"("list":{"type":"array","description":"d","items":{"type":"string"}}},)"
            R"("required":["state"]})");
}

// Hints exist from 2025-03-26 on, for the tools the bridge knows.
TEST(InputSchemaTest, AnnotationsFollowTheProtocolVersion) {
  ToolDef click;
  click.Name = "mouse_click";
  ToolDef unknown;
  unknown.Name = "new_tool";
  EXPECT_EQ(McpTool(click, "2024-11-05").Find("annotations"), nullptr);
  EXPECT_EQ(*McpTool(click, "2025-03-26").Find("annotations"),
            (Json::Object{{"readOnlyHint", false}, {"destructiveHint", true}}));
  EXPECT_EQ(McpTool(unknown, "2025-11-25").Find("annotations"), nullptr);
}

class ToolContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("talvane-mcp-content-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string file(const std::string& name, const std::string& bytes) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  static pluginsdk::ToolResult shots(const std::vector<std::string>& paths) {
    pluginsdk::ToolResult result;
    result.Success = true;
    result.Output = "{}";
    Json::Array list;
    for (const auto& p : paths) list.push_back(Json::Object{{"path", p}, {"format", "png"}});
    result.Data = Json::Object{{"screenshots", std::move(list)}, {"count", static_cast<int64_t>(paths.size())}};
    return result;
  }
  std::filesystem::path dir_;
};

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
const std::string kJpeg = std::string("\xff\xd8\xff\xe0", 4) + "jfif";

// Images come back by their own signature, in order, until the byte budget of the result is
// spent; past it, and for files that are no image, the content names the path instead.
TEST_F(ToolContentTest, ScreenshotFilesBecomeImagesWithinTheBudget) {
  const std::string png = file("a.png", kPng);
  const std::string jpeg = file("b.png", kJpeg);  // the name lies; the bytes decide
  const std::string text = file("c.png", "not an image");
  const std::string missing = (dir_ / "gone.png").string();

  Json result = CallToolResult(shots({png, jpeg, text, missing}), ContentOptions{.maxImageBytes = 1024});
  const Json::Array& content = result.Find("content")->AsArray();
  ASSERT_EQ(content.size(), 5u);
  EXPECT_EQ(*content[1].Find("type"), Json("image"));
  EXPECT_EQ(*content[1].Find("mimeType"), Json("image/png"));
  EXPECT_EQ(*content[1].Find("data"), Json(Base64(kPng)));
  EXPECT_EQ(*content[2].Find("mimeType"), Json("image/jpeg"));
  EXPECT_THAT(content[3].Find("text")->AsString(), HasSubstr("not a PNG or JPEG file): " + text));
  EXPECT_THAT(content[4].Find("text")->AsString(), HasSubstr(missing));
  EXPECT_EQ(*result.Find("isError"), Json(false));

  // A budget that holds the first image only.
  Json tight = CallToolResult(shots({png, file("d.png", kPng)}), ContentOptions{.maxImageBytes = 15});
  const Json::Array& two = tight.Find("content")->AsArray();
  ASSERT_EQ(two.size(), 3u);
  EXPECT_EQ(*two[1].Find("type"), Json("image"));
  EXPECT_THAT(two[2].Find("text")->AsString(), HasSubstr("12 bytes, over the 3 bytes left"));

  Json none = CallToolResult(shots({png}), ContentOptions{.maxImageBytes = 0});
  EXPECT_THAT(none.Find("content")->AsArray().at(1).Find("text")->AsString(),
              HasSubstr("--max-image-bytes is 0): " + png));
}

// A failed tool is isError with its error text; structured data goes only to clients that take it.
TEST_F(ToolContentTest, ErrorsAndStructuredContent) {
  pluginsdk::ToolResult failed;
  failed.Error = "format must be png or jpeg";
  Json bad = CallToolResult(failed, ContentOptions{});
  EXPECT_EQ(*bad.Find("isError"), Json(true));
  EXPECT_EQ(*bad.Find("content")->AsArray().at(0).Find("text"), Json("format must be png or jpeg"));
  EXPECT_EQ(bad.Find("structuredContent"), nullptr);

  pluginsdk::ToolResult ok;
  ok.Success = true;
  ok.Output = "{\n  \"x\": 1\n}";
  ok.Data = Json::Object{{"x", 1}};
  EXPECT_EQ(*CallToolResult(ok, ContentOptions{}).Find("structuredContent"), Json(Json::Object{{"x", 1}}));
  EXPECT_EQ(CallToolResult(ok, ContentOptions{.structuredContent = false}).Find("structuredContent"), nullptr);
}

TEST(Base64Test, MatchesTheStandardVectors) {
  const std::pair<const char*, const char*> kCases[] = {{"", ""},         {"f", "Zg=="},     {"fo", "Zm8="},
                                                        {"foo", "Zm9v"},  {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                                                        {"foobar", "Zm9vYmFy"}};
  for (const auto& [in, want] : kCases) EXPECT_EQ(Base64(in), want) << in;
  EXPECT_EQ(Base64(std::string("\xff\xfe\x00", 3)), "//4A");
}

// The configuration flags land in the load configuration over --config; bad values are usage errors.
TEST(McpCommandLineTest, FlagsAndErrors) {
  auto options = ParseCommandLine({"--config", R"({"read_only":false,"max_type_chars":5})", "--read-only",
                                   "--output-dir=/tmp/x", "--max-image-bytes", "512K", "--xvfb", "--timeout", "30"});
  ASSERT_TRUE(options.ok()) << options.error().Message();
  EXPECT_EQ(Json(options->config),
            Json(Json::Object{{"read_only", true}, {"max_type_chars", 5}, {"output_dir", "/tmp/x"}}));
  EXPECT_EQ(options->maxImageBytes, 512 * 1024);
  EXPECT_EQ(options->xvfb, XvfbMode::kOn);
  EXPECT_EQ(options->timeout, std::chrono::seconds(30));
  auto longest = ParseCommandLine({"--timeout", "1000000000"});
  ASSERT_TRUE(longest.ok()) << longest.error().Message();
  EXPECT_EQ(longest->timeout, std::chrono::seconds(1'000'000'000));

  const std::pair<std::vector<std::string>, const char*> kBad[] = {
      {{"--max-type-chars", "0"}, "--max-type-chars needs a positive integer, got \"0\""},
      {{"--max-image-bytes", "lots"}, "--max-image-bytes needs a byte count"},
      {{"--config", "[1]"}, "--config needs a JSON object"},
      {{"--xvfb=maybe"}, "--xvfb takes auto, on or off"},
      {{"--frobnicate"}, "unknown option --frobnicate"},
      {{"screenshot"}, "unexpected argument \"screenshot\""},
      {{"--plugin"}, "--plugin needs a value"},
      // A limit whose deadline would wrap round into the past failed every call at once.
      {{"--timeout", "9223372036854775807"}, "--timeout is too large (at most 1000000000), got \"9223372036854775807\""},
      {{"--timeout", "1000000001"}, "--timeout is too large (at most 1000000000)"},
      {{"--max-screenshot-pixels", "9007199254740993"}, "--max-screenshot-pixels is too large (at most 9007199254740992)"},
  };
  for (const auto& [args, want] : kBad) {
    auto bad = ParseCommandLine(args);
    ASSERT_FALSE(bad.ok()) << want;
    EXPECT_THAT(bad.error().Message(), HasSubstr(want));
  }
}

}  // namespace
}  // namespace talvane::mcp
