// Unit tests of the bridge's translations: parameter lists to JSON Schema, tool results to MCP content, base64, the command line.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "talvane/image/image.h"
#include "talvane_mcp/argument_check.h"
#include "talvane_mcp/command_line.h"
#include "talvane_mcp/progress_reporter.h"
#include "talvane_mcp/tool_content.h"
#include "talvane_mcp/tool_schema.h"

namespace talvane::mcp {
namespace {

using pluginsdk::ToolDef;
using pluginsdk::ToolParam;
using support::Json;
using ::testing::HasSubstr;

// Builds a parameter whose description is always "d", which is why every property in the expected
// schemas below carries "description":"d"; an empty enum list and a null default leave those keys
// out of the schema.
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
  // The name "t" is not one the bridge knows, so this schema gets no ranges, no English texts and
  // no "additionalProperties" key.
  ToolDef tool;
  tool.Name = "t";
  ToolParam list = param("list", "array", false, {}, nullptr);
  list.Items = Json::Object{{"type", "string"}};
  // Properties keep this order in the written schema. Defaults survive on "mode", "count" and
  // "flag". On "state" the default is dropped because the parameter is required. On "odd" it is
  // dropped because "z" is outside the enum. "strange" loses its type, and "list" keeps its
  // "items".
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
  // Only "state" is required, so the "required" array holds that one name; the comparison is on
  // the serialized text, so key order matters as much as content.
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
  // Under the oldest protocol string a known tool has no "annotations" at all; under the next one
  // it gets the five hints below.
  EXPECT_EQ(McpTool(click, "2024-11-05").Find("annotations"), nullptr);
  EXPECT_EQ(*McpTool(click, "2025-03-26").Find("annotations"),
            (Json::Object{{"title", "Click"},
                          {"readOnlyHint", false},
                          {"destructiveHint", true},
                          {"idempotentHint", false},
                          {"openWorldHint", false}}));
  // At that same version there is still no "outputSchema" and no top-level "title"; both appear
  // only from the newest pair of versions tested, while an unknown tool never gains hints or an
  // output schema.
  EXPECT_EQ(McpTool(click, "2025-03-26").Find("outputSchema"), nullptr);
  EXPECT_EQ(McpTool(click, "2025-03-26").Find("title"), nullptr);
  EXPECT_NE(McpTool(click, "2025-06-18").Find("outputSchema"), nullptr);
  EXPECT_EQ(*McpTool(click, "2025-06-18").Find("title"), Json("Click"));
  EXPECT_EQ(McpTool(unknown, "2025-11-25").Find("annotations"), nullptr);
  EXPECT_EQ(McpTool(unknown, "2025-11-25").Find("outputSchema"), nullptr);
}

// A known tool speaks English with ranges and a closed set of names; --descriptions
// plugin gives the plugin's own texts with the same constraints.
TEST(InputSchemaTest, KnownToolsGetRangesAndEnglish) {
  ToolDef click;
  click.Name = "mouse_click";
  click.Description = "点击";
  click.Parameters = {param("x", "integer", false, {}, nullptr), param("y", "integer", false, {}, nullptr),
                      param("button", "string", false, {"left", "middle", "right"}, "left"),
                      param("count", "integer", false, {}, 1)};
  // For a known tool the English schema closes the object with "additionalProperties": false, and
  // "count" gains a range of 1 to 10 on top of the plugin's default of 1.
  const Json english = InputSchema(click);
  EXPECT_EQ(*english.Find("additionalProperties"), Json(false));
  const Json* count = english.Find("properties")->Find("count");
  EXPECT_EQ(*count->Find("minimum"), Json(1));
  EXPECT_EQ(*count->Find("maximum"), Json(10));
  EXPECT_EQ(*count->Find("default"), Json(1));
  EXPECT_THAT(count->Find("description")->AsString(), HasSubstr("Number of clicks"));
  EXPECT_THAT(McpTool(click, "2025-11-25").Find("description")->AsString(), HasSubstr("Click a mouse button"));

  // With plugin descriptions the texts come from the plugin ("d" for the parameter, the plugin's
  // own tool description), but the range on "count" is still applied.
  const SchemaOptions own{.descriptions = Descriptions::kPlugin};
  EXPECT_EQ(*InputSchema(click, own).Find("properties")->Find("count")->Find("description"), Json("d"));
  EXPECT_EQ(*McpTool(click, "2025-11-25", own).Find("description"), Json("点击"));
  EXPECT_EQ(*InputSchema(click, own).Find("properties")->Find("count")->Find("maximum"), Json(10));

  // A parameter the bridge does not know (a newer plugin's) keeps the tool open to it.
  click.Parameters.push_back(param("pressure", "integer", false, {}, nullptr));
  // One parameter outside the bridge's list is enough to drop "additionalProperties" from the
  // whole schema, so the client may send it.
  EXPECT_EQ(InputSchema(click).Find("additionalProperties"), nullptr);
}

// The waits on the desktop report progress against their timeout (the default one when none is
// given); a tool that takes no timeout has no total.
TEST(ProgressTest, WaitsAreMeasuredAgainstTheirTimeout) {
  for (const char* tool : {"wait_for_change", "wait_for_window", "wait_for_element"}) {
    SCOPED_TRACE(tool);
    // With no "timeout_ms" argument each wait is measured against 10000 ms; an explicit 2500
    // replaces it.
    EXPECT_EQ(ExpectedMilliseconds(tool, {}), 10000);
    EXPECT_EQ(ExpectedMilliseconds(tool, {{"timeout_ms", 2500}}), 2500);
  }
  // A tool outside the three waits has no expected duration even when it is given a timeout.
  EXPECT_EQ(ExpectedMilliseconds("find_elements", {{"timeout_ms", 2500}}), std::nullopt);
}

// Arguments are checked before the plugin sees them; each problem names the parameter and
// what it takes, and nothing is coerced.
TEST(CheckArgumentsTest, RefusesWhatTheSchemaRefuses) {
  ToolDef tool;
  tool.Name = "key_press";
  ToolParam modifiers = param("modifiers", "array", false, {}, nullptr);
  modifiers.Items = Json::Object{{"type", "string"}};
  // "key_press" is a known tool, so its schema adds the 1 to 100 range on "repeat" and the
  // non-empty rule on "key" that the messages below quote.
  tool.Parameters = {param("key", "string", true, {}, nullptr), modifiers, param("repeat", "integer", false, {}, 1)};
  ToolDef click;
  click.Name = "mouse_click";
  click.Parameters = {param("x", "integer", false, {}, nullptr), param("y", "integer", false, {}, nullptr),
                      param("button", "string", false, {"left", "middle", "right"}, "left")};
  struct Case {
    const char* name;
    const ToolDef* tool;
    Json::Object args;
    // An empty string means the arguments must pass; any other text must appear somewhere in the
    // returned problem.
    const char* want;  // empty: accepted
  };
  // Integral doubles such as 3.0 and 100.0 count as integers, while 2.5, the text "3", true and
  // null are refused rather than converted. An unknown name is reported along with the list of
  // known ones. Supplying "x" without "y" is accepted here, because the pair rule is left to the
  // plugin.
  const Case kCases[] = {
      {"good", &tool, {{"key", "a"}, {"modifiers", Json::Array{"control"}}, {"repeat", 3.0}}, ""},
      {"integral_double", &tool, {{"key", "a"}, {"repeat", 100.0}}, ""},
      {"missing_required", &tool, {}, "\"key\" is required (a string that is not empty)"},
      {"blank_key", &tool, {{"key", ""}}, "\"key\" must be a string that is not empty, got \"\""},
      {"number_for_text", &tool, {{"key", 42.0}}, "\"key\" must be a string that is not empty, got 42"},
      {"fraction", &tool, {{"key", "a"}, {"repeat", 2.5}}, "\"repeat\" must be an integer from 1 to 100, got 2.5"},
      {"numeric_text", &tool, {{"key", "a"}, {"repeat", "3"}}, "\"repeat\" must be an integer from 1 to 100, got \"3\""},
      {"over_range", &tool, {{"key", "a"}, {"repeat", 101.0}}, "\"repeat\" must be an integer from 1 to 100, got 101"},
      {"under_range", &tool, {{"key", "a"}, {"repeat", 0.0}}, "got 0"},
      {"not_an_array", &tool, {{"key", "a"}, {"modifiers", "ctrl"}}, "\"modifiers\" must be an array of strings, got \"ctrl\""},
      {"bad_item", &tool, {{"key", "a"}, {"modifiers", Json::Array{"shift", 5.0}}}, "\"modifiers\"[1] must be a string, got 5"},
      {"unknown_name", &tool, {{"key", "a"}, {"keys", "b"}}, "unknown parameter \"keys\" (the parameters are key, modifiers, repeat)"},
      {"null_value", &tool, {{"key", "a"}, {"repeat", nullptr}}, "\"repeat\" must be an integer from 1 to 100, got null"},
      {"enum", &click, {{"button", "sideways"}}, "\"button\" must be one of \"left\", \"middle\", \"right\", got \"sideways\""},
      {"boolean_for_integer", &click, {{"x", true}, {"y", 5.0}}, "\"x\" must be an integer, got true"},
      {"half_a_pair_is_the_plugin's_to_refuse", &click, {{"x", 5.0}}, ""},
      {"pair", &click, {{"x", -5.0}, {"y", 5.0}}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The schema is rebuilt from the tool for each case, so the check runs against exactly what a
    // client would be shown.
    auto problem = CheckArguments(InputSchema(*c.tool), c.args);
    if (std::string(c.want).empty()) {
      // The streamed message is evaluated only when the expectation fails, that is when a problem
      // exists, so dereferencing it here is only reached in that case.
      EXPECT_FALSE(problem.has_value()) << *problem;
    } else {
      ASSERT_TRUE(problem.has_value());
      EXPECT_THAT(*problem, HasSubstr(c.want));
    }
  }
  // Every problem is told at once.
  auto all = CheckArguments(InputSchema(tool), Json::Object{{"repeat", true}, {"extra", 1}});
  ASSERT_TRUE(all.has_value());
  EXPECT_THAT(*all, HasSubstr("\"key\" is required"));
  EXPECT_THAT(*all, HasSubstr("; "));
  EXPECT_THAT(*all, HasSubstr("unknown parameter \"extra\""));
}

// Gives each screenshot test a scratch directory, a way to write raw bytes into it, and a builder
// for a successful screenshot result that lists paths.
class ToolContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the directory name keeps test processes running at the same time out of
    // each other's files. Tests within one process reuse the same directory, which TearDown
    // empties.
    dir_ = std::filesystem::temp_directory_path() / ("talvane-mcp-content-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // Passing an error code makes removal report failure through "ec" rather than throw, so a
    // directory that is already gone does not fail the test.
    std::filesystem::remove_all(dir_, ec);
  }
  std::string file(const std::string& name, const std::string& bytes) {
    const auto path = dir_ / name;
    // The file is opened in binary mode so the signature bytes are written unchanged. The
    // temporary stream is closed at the end of the statement, before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  // Every entry claims format "png", and "count" matches the number of paths; the tests rely on
  // the bytes on disk, not this field, to pick the image type.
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

// Twelve bytes in all: an eight-byte signature plus "rest". The budget arithmetic below depends on
// that length.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
const std::string kJpeg = std::string("\xff\xd8\xff\xe0", 4) + "jfif";

// Images come back by their own signature, in order, until the byte budget of the result is
// spent; past it, and for files that are no image, the content names the path instead.
TEST_F(ToolContentTest, ScreenshotFilesBecomeImagesWithinTheBudget) {
  const std::string png = file("a.png", kPng);
  const std::string jpeg = file("b.png", kJpeg);  // the name lies; the bytes decide
  const std::string text = file("c.png", "not an image");
  const std::string missing = (dir_ / "gone.png").string();

  // With 1024 bytes of budget both small images fit. The result holds one leading text item
  // followed by one item per path, so the screenshots start at index 1.
  Json result = CallToolResult("screenshot", shots({png, jpeg, text, missing}), ContentOptions{.maxImageBytes = 1024});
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
  Json tight = CallToolResult("screenshot", shots({png, file("d.png", kPng)}), ContentOptions{.maxImageBytes = 15});
  const Json::Array& two = tight.Find("content")->AsArray();
  ASSERT_EQ(two.size(), 3u);
  EXPECT_EQ(*two[1].Find("type"), Json("image"));
  EXPECT_THAT(two[2].Find("text")->AsString(), HasSubstr("12 bytes, over the 3 bytes left"));

  // A budget of 0 turns every image into a path mention that names the flag setting the limit.
  Json none = CallToolResult("screenshot", shots({png}), ContentOptions{.maxImageBytes = 0});
  EXPECT_THAT(none.Find("content")->AsArray().at(1).Find("text")->AsString(),
              HasSubstr("--max-image-bytes is 0): " + png));
}

// A failed tool is isError with its error text; structured data goes only to clients that take it.
TEST_F(ToolContentTest, ErrorsAndStructuredContent) {
  pluginsdk::ToolResult failed;
  failed.Error = "format must be png or jpeg";
  // Only "Error" is set, so the result is flagged as an error. Its one text item is the error
  // message, and no structured content is attached.
  Json bad = CallToolResult("x", failed, ContentOptions{});
  EXPECT_EQ(*bad.Find("isError"), Json(true));
  EXPECT_EQ(*bad.Find("content")->AsArray().at(0).Find("text"), Json("format must be png or jpeg"));
  EXPECT_EQ(bad.Find("structuredContent"), nullptr);

  pluginsdk::ToolResult ok;
  ok.Success = true;
  ok.Output = "{\n  \"x\": 1\n}";
  ok.Data = Json::Object{{"x", 1}};
  // The structured content is the plugin's Data object itself; turning the option off drops the
  // key entirely rather than sending an empty one.
  EXPECT_EQ(*CallToolResult("x", ok, ContentOptions{}).Find("structuredContent"), Json(Json::Object{{"x", 1}}));
  EXPECT_EQ(CallToolResult("x", ok, ContentOptions{.structuredContent = false}).Find("structuredContent"), nullptr);
}

// The text item is the structured data as JSON, also where the plugin wraps a record in
// "result"; with a scale, positions come back in screen coordinates.
TEST_F(ToolContentTest, TextAndStructuredContentHaveOneShape) {
  pluginsdk::ToolResult position;
  position.Success = true;
  position.Output = "{\n  \"x\": 301,\n  \"y\": 151\n}";
  // Data wraps the record in "result", and the coordinates arrive as doubles. The expected objects
  // show the wrapper removed and the values written as integers.
  position.Data = Json::Object{{"result", Json::Object{{"x", 301.0}, {"y", 151.0}}}};
  // With no scale, 301 and 151 pass through. With a scale of 1/3, 301/3 ≈ 100.3 and 151/3 ≈ 50.3
  // come back as 100 and 50.
  for (const auto& [scale, want] : {std::pair{CoordinateScale(), Json::Object{{"x", 301}, {"y", 151}}},
                                    std::pair{CoordinateScale(1, 3), Json::Object{{"x", 100}, {"y", 50}}}}) {
    Json result = CallToolResult("mouse_position", position, ContentOptions{.scale = scale});
    EXPECT_EQ(*result.Find("structuredContent"), Json(want));
    // The text item is parsed back from JSON and must equal the structured content, not the
    // plugin's own Output string.
    auto text = support::ParseJson(result.Find("content")->AsArray().at(0).Find("text")->AsString());
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, Json(want));
  }
}

// A scaled screenshot is returned at screen size, averaged, with its scale, screen bounds and
// the size of the file, which stays full size unless saving scaled images was asked for.
TEST_F(ToolContentTest, ScaledScreenshotsAreAveragedAndDescribed) {
  // A 6x3 image in two 3x3 blocks: the left block has red 30, the right red 90, and green is red
  // plus the row. Scaling by 1/3 reduces each block to one pixel.
  image::RgbaImage full;
  full.width = 6;
  full.height = 3;
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 6; ++x) {
      const uint8_t v = x < 3 ? 30 : 90;  // two blocks of 3x3
      full.pixels.insert(full.pixels.end(), {v, static_cast<uint8_t>(v + y), 0, 255});
    }
  }
  auto png = image::EncodeImage(full, image::ImageFormat::kPNG, 90);
  ASSERT_TRUE(png.ok());
  for (const bool save : {false, true}) {
    SCOPED_TRACE(save);
    // The file is written again on each pass because the run with saving turned on replaces it
    // with the scaled image.
    const std::string path = file("shot.png", std::string(png->begin(), png->end()));
    pluginsdk::ToolResult shot = shots({path});
    // The entry gives screen bounds at x 3 with width 6; at 1/3 these become x 1, width 2 and
    // height 1 in the asserted result.
    Json::Object entry{{"path", path}, {"format", "png"}, {"display_id", 0.0}, {"width", 6.0}, {"height", 3.0},
                       {"bounds", Json::Object{{"x", 3.0}, {"y", 0.0}, {"width", 6.0}, {"height", 3.0}}}};
    shot.Data["screenshots"] = Json::Array{entry};
    Json result = CallToolResult("screenshot", shot,
                                 ContentOptions{.scale = CoordinateScale(1, 3), .saveScaled = save});
    const Json& shaped = result.Find("structuredContent")->Find("screenshots")->AsArray().at(0);
    EXPECT_EQ(*shaped.Find("bounds"), Json(Json::Object{{"x", 1}, {"y", 0}, {"width", 2}, {"height", 1}}));
    EXPECT_EQ(*shaped.Find("width"), Json(2));
    EXPECT_EQ(*shaped.Find("height"), Json(1));
    EXPECT_EQ(shaped.Find("scale")->AsDouble(), 1.0 / 3);
    // "file_width" reports the file on disk: still 6 wide unless saving scaled images was asked
    // for, then 2.
    EXPECT_EQ(*shaped.Find("file_width"), Json(save ? 2 : 6));
    const Json& item = result.Find("content")->AsArray().at(1);
    ASSERT_EQ(*item.Find("type"), Json("image"));
    std::ifstream in(path, std::ios::binary);
    const std::string onDisk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto decodedFile = image::DecodePNG(std::vector<uint8_t>(onDisk.begin(), onDisk.end()));
    ASSERT_TRUE(decodedFile.ok());
    EXPECT_EQ(decodedFile->width, save ? 2 : 6);
    // The returned image: each pixel the mean of its 3x3 block (green rows 30, 31, 32 -> 31).
    EXPECT_EQ(item.Find("data")->AsString(), Base64(save ? onDisk : [&] {
      image::RgbaImage want;
      want.width = 2;
      want.height = 1;
      want.pixels = {30, 31, 0, 255, 90, 91, 0, 255};
      auto bytes = image::EncodeImage(want, image::ImageFormat::kPNG, 90);
      return std::string(bytes->begin(), bytes->end());
    }()));
  }
}

TEST(Base64Test, MatchesTheStandardVectors) {
  // Inputs of 1, 2 and 3 bytes show the padding rule: two "=" after one byte, one after two, and
  // none when the length is a multiple of three.
  const std::pair<const char*, const char*> kCases[] = {{"", ""},         {"f", "Zg=="},     {"fo", "Zm8="},
                                                        {"foo", "Zm9v"},  {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                                                        {"foobar", "Zm9vYmFy"}};
  for (const auto& [in, want] : kCases) EXPECT_EQ(Base64(in), want) << in;
  // The length 3 is given explicitly so the trailing zero byte is part of the input; built from
  // the plain literal, the string would stop before it.
  EXPECT_EQ(Base64(std::string("\xff\xfe\x00", 3)), "//4A");
}

// The configuration flags land in the load configuration over --config; bad values are usage errors.
TEST(McpCommandLineTest, FlagsAndErrors) {
  // The --config object sets read_only to false, and the later --read-only flag overrides it to
  // true. --output-dir adds a key the object lacked, while max_type_chars passes through from the
  // object.
  auto options = ParseCommandLine({"--config", R"({"read_only":false,"max_type_chars":5})", "--read-only",
                                   "--output-dir=/tmp/x", "--max-image-bytes", "512K", "--xvfb", "--timeout", "30"});
  ASSERT_TRUE(options.ok()) << options.error().Message();
  EXPECT_EQ(Json(options->config),
            Json(Json::Object{{"read_only", true}, {"max_type_chars", 5}, {"output_dir", "/tmp/x"}}));
  // The suffix K multiplies by 1024, so "512K" is 524288 bytes.
  EXPECT_EQ(options->maxImageBytes, 512 * 1024);
  EXPECT_EQ(options->xvfb, XvfbMode::kOn);
  EXPECT_EQ(options->timeout, std::chrono::seconds(30));
  // 1000000000 seconds is the largest timeout accepted; the bad cases below show one more being
  // refused.
  auto longest = ParseCommandLine({"--timeout", "1000000000"});
  ASSERT_TRUE(longest.ok()) << longest.error().Message();
  EXPECT_EQ(longest->timeout, std::chrono::seconds(1'000'000'000));
  // Without those flags the parse is strict, uses English descriptions and sets no scale target.
  EXPECT_FALSE(options->lenient);
  EXPECT_EQ(options->descriptions, Descriptions::kEnglish);
  EXPECT_FALSE(options->scaleTarget.Any());

  // --max-edge and --scale-to set separate fields of the same scale target. Both spellings, with a
  // space and with "=", are accepted.
  auto scaled = ParseCommandLine({"--max-edge", "1280", "--scale-to=1024x768", "--lenient", "--descriptions=plugin",
                                  "--save-scaled"});
  ASSERT_TRUE(scaled.ok()) << scaled.error().Message();
  EXPECT_EQ(scaled->scaleTarget.maxEdge, 1280);
  EXPECT_EQ(scaled->scaleTarget.width, 1024);
  EXPECT_EQ(scaled->scaleTarget.height, 768);
  EXPECT_TRUE(scaled->lenient);
  EXPECT_TRUE(scaled->saveScaled);
  EXPECT_EQ(scaled->descriptions, Descriptions::kPlugin);

  // A port alone listens on loopback; beyond it only when asked for.
  auto local = ParseCommandLine({"--http", "8080", "--allow-origin", "https://app.example"});
  ASSERT_TRUE(local.ok()) << local.error().Message();
  EXPECT_EQ(local->http->host, "127.0.0.1");
  EXPECT_EQ(local->http->port, 8080);
  auto remote = ParseCommandLine({"--http", "[::]:0", "--allow-remote", "--token-file", "/run/secret"});
  ASSERT_TRUE(remote.ok()) << remote.error().Message();
  EXPECT_EQ(remote->http->host, "::");
  auto v6 = ParseCommandLine({"--http", "[::1]:9"});
  ASSERT_TRUE(v6.ok()) << v6.error().Message();
  EXPECT_EQ(v6->http->host, "::1");

  // Each argument list must be refused, with the message containing the given text. A second
  // --http address with no brackets is rejected because it looks like an IPv6 address. --no-token
  // is refused both alongside --token-file and with a host beyond loopback.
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
      {{"--max-edge", "10"}, "--max-edge needs a number of pixels of at least 64, got \"10\""},
      {{"--scale-to", "1280"}, "--scale-to needs WIDTHxHEIGHT"},
      {{"--scale-to", "1280x-5"}, "--scale-to needs WIDTHxHEIGHT"},
      {{"--descriptions", "french"}, "--descriptions needs english or plugin, got \"french\""},
      {{"--http", "0.0.0.0:8080"}, "--http 0.0.0.0 listens beyond this machine: add --allow-remote"},
      {{"--http", "[::]:8080"}, "--http :: listens beyond this machine"},
      {{"--http", "127.0.0.1:65536"}, "--http needs a port from 0 to 65535"},
      {{"--http", "::1:80"}, "an IPv6 address in brackets"},
      {{"--token-file", "/t"}, "go with --http"},
      {{"--http", "8080", "--no-token", "--token-file", "/t"}, "--no-token goes only with a loopback"},
      {{"--http", "0.0.0.0:1", "--allow-remote", "--no-token"}, "--no-token goes only with a loopback"},
  };
  for (const auto& [args, want] : kBad) {
    auto bad = ParseCommandLine(args);
    // The assertion ends the test at the first list that parses, and the streamed text shows which
    // case it was.
    ASSERT_FALSE(bad.ok()) << want;
    EXPECT_THAT(bad.error().Message(), HasSubstr(want));
  }
}

}  // namespace
}  // namespace talvane::mcp
