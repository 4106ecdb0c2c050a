// Turns ToolDef records into MCP tool entries: JSON Schema input schemas with ranges, English or plugin texts, hints and output schemas.
#include "talvane_mcp/tool_schema.h"

#include <algorithm>
#include <array>

#include "talvane_mcp/protocol.h"
#include "talvane_mcp/tool_catalog.h"

namespace talvane::mcp {
namespace {

using support::Json;

// Matches the exact, case-sensitive type names JSON Schema defines, so a word like "Integer" or
// "int" gets no "type" keyword at all.
bool schemaType(std::string_view type) {
  static constexpr std::array kTypes = {std::string_view("string"), std::string_view("integer"),
                                        std::string_view("number"), std::string_view("boolean"),
                                        std::string_view("array"),  std::string_view("object"),
                                        std::string_view("null")};
  return std::find(kTypes.begin(), kTypes.end(), type) != kTypes.end();
}

// Decides whether the plugin's default may be published. For example, a default of 0 against a
// guide minimum of 1 is dropped, and so is a default of "middle" when the allowed values are
// "left" and "right".
bool defaultFits(const pluginsdk::ToolParam& param, const ParamGuide* guide) {
  if (param.Default.IsNull() || param.Required) return false;
  // The range test runs for any numeric default, whatever the parameter's declared type, though
  // ranges are only written out for integers below.
  if (guide != nullptr && param.Default.IsNumber()) {
    const double d = param.Default.AsDouble();
    if ((guide->minimum && d < static_cast<double>(*guide->minimum)) ||
        (guide->maximum && d > static_cast<double>(*guide->maximum))) {
      return false;
    }
  }
  if (param.Enum.empty()) return true;
  // Once allowed values exist, only a string default equal to one of them passes, so a numeric
  // default next to an enum is always left out.
  return param.Default.IsString() &&
         std::find(param.Enum.begin(), param.Enum.end(), param.Default.AsString()) != param.Enum.end();
}

Json propertySchema(const pluginsdk::ToolParam& param, const ParamGuide* guide, const SchemaOptions& options) {
  Json::Members schema;
  // A type word JSON Schema does not know constrains nothing rather than making the schema invalid.
  if (schemaType(param.Type)) schema.emplace_back("type", param.Type);
  // English mode falls back to the plugin's own text when the bridge has no guide for this
  // parameter.
  const bool english = options.descriptions == Descriptions::kEnglish && guide != nullptr;
  const std::string description = english ? std::string(guide->description) : param.Description;
  if (!description.empty()) schema.emplace_back("description", description);
  if (!param.Enum.empty()) {
    Json::Array values;
    for (const auto& value : param.Enum) values.emplace_back(value);
    schema.emplace_back("enum", std::move(values));
  }
  // Bounds go out only for integer parameters, even when the guide has them for another type.
  if (guide != nullptr && param.Type == "integer") {
    if (guide->minimum) schema.emplace_back("minimum", *guide->minimum);
    if (guide->maximum) schema.emplace_back("maximum", *guide->maximum);
  }
  // A guide's nonEmpty flag becomes minLength 1, so an empty string fails validation on the
  // client.
  if (guide != nullptr && guide->nonEmpty && param.Type == "string") schema.emplace_back("minLength", 1);
  if (defaultFits(param, guide)) schema.emplace_back("default", param.Default);
  // Item and nested property schemas are wrapped as given by the plugin, not checked or rewritten.
  if (!param.Items.empty()) schema.emplace_back("items", Json(param.Items));
  if (!param.Properties.empty()) schema.emplace_back("properties", Json(param.Properties));
  return Json::MakeRecord(std::move(schema));
}

}  // namespace

Json InputSchema(const pluginsdk::ToolDef& tool, const SchemaOptions& options) {
  const ToolGuide* guide = FindToolGuide(tool.Name);
  Json::Members properties;
  Json::Array required;
  for (const auto& param : tool.Parameters) {
    // An unknown tool has no guide, so none of its parameters gets English text, ranges or
    // minLength.
    const ParamGuide* paramGuide = guide != nullptr ? FindParamGuide(*guide, param.Name) : nullptr;
    properties.emplace_back(param.Name, propertySchema(param, paramGuide, options));
    if (param.Required) required.emplace_back(param.Name);
  }
  // save_scaled is offered only when the bridge knows screenshot, since only then does it serve
  // that parameter.
  if (tool.Name == "screenshot" && guide != nullptr) {
    // The bridge's own parameter, taken off before the call reaches the plugin.
    properties.emplace_back(std::string(kSaveScaled),
                            Json::MakeRecord({{"type", "boolean"},
                                              {"description", "Save the file at the returned image's scaled size "
                                                              "instead of full size (when the server scales "
                                                              "screenshots)"},
                                              {"default", false}}));
  }
  Json::Members schema{{"type", "object"}, {"properties", Json::MakeRecord(std::move(properties))}};
  // The "required" key is omitted rather than sent as an empty list.
  if (!required.empty()) schema.emplace_back("required", std::move(required));
  if (guide != nullptr) {
    // Only a tool whose every parameter this bridge knows refuses unknown names: a newer
    // plugin's extra parameter must still get through.
    const bool allKnown = std::all_of(tool.Parameters.begin(), tool.Parameters.end(), [&](const pluginsdk::ToolParam& p) {
      return FindParamGuide(*guide, p.Name) != nullptr;
    });
    // A tool with no parameters also counts as all-known, because all_of is true on an empty list,
    // so it refuses every argument.
    if (allKnown) schema.emplace_back("additionalProperties", false);
  }
  return Json::MakeRecord(std::move(schema));
}

Json McpTool(const pluginsdk::ToolDef& tool, std::string_view protocolVersion, const SchemaOptions& options) {
  const ToolGuide* guide = FindToolGuide(tool.Name);
  const bool english = options.descriptions == Descriptions::kEnglish && guide != nullptr;
  // The 2025-06-18 check gates both the title and the outputSchema, so older clients see neither.
  const bool modern = VersionAtLeast(protocolVersion, "2025-06-18");
  Json::Members entry{{"name", tool.Name}};
  if (modern && guide != nullptr) entry.emplace_back("title", guide->title);
  entry.emplace_back("description", english ? std::string(guide->description) : tool.Description);
  entry.emplace_back("inputSchema", InputSchema(tool, options));
  if (modern) {
    // A null OutputSchema means the bridge has no output shape for this tool, so the key is left
    // out.
    if (Json output = OutputSchema(tool.Name); !output.IsNull()) entry.emplace_back("outputSchema", std::move(output));
  }
  if (VersionAtLeast(protocolVersion, "2025-03-26") && guide != nullptr) {
    // Every hint is given, as the protocol's defaults assume the worst (destructive, open world).
    const bool readOnly = guide->effect == Effect::kReadOnly;
    Json::Members hints{{"title", guide->title}, {"readOnlyHint", readOnly}};
    // destructiveHint is left out for read-only tools, where the protocol ignores it, and is
    // otherwise true only for the destructive effect.
    if (!readOnly) hints.emplace_back("destructiveHint", guide->effect == Effect::kDestructive);
    hints.emplace_back("idempotentHint", guide->idempotent);
    hints.emplace_back("openWorldHint", guide->openWorld);
    entry.emplace_back("annotations", Json::MakeRecord(std::move(hints)));
  }
  return Json::MakeRecord(std::move(entry));
}

}  // namespace talvane::mcp
