// talvane-call's printed forms of the tool list, a tool's usage and call results.
#include "talvane_call/output_text.h"

#include <sys/stat.h>

#include "support/json_record.h"
#include "talvane_mcp/tool_catalog.h"

namespace talvane::call {
namespace {

using support::Json;

// A parameter of type "array" takes comma-separated strings on the command line, so its type reads
// "list of strings (a,b)". A parameter with no type word counts as a string.
std::string typeText(const pluginsdk::ToolParam& p) {
  if (p.Type == "array") return "list of strings (a,b)";
  return p.Type.empty() ? "string" : p.Type;
}

// Builds one indented line such as "  count: integer, required, one of 1|2, default 1 — text". The
// English guide's text for this parameter name replaces the plugin's own when the guide has one. A
// default that cannot be written as JSON is left out.
std::string paramLine(const pluginsdk::ToolParam& p, const mcp::ToolGuide* guide) {
  std::string line = "  " + p.Name + ": " + typeText(p);
  if (p.Required) line += ", required";
  if (!p.Enum.empty()) {
    line += ", one of ";
    for (size_t i = 0; i < p.Enum.size(); ++i) line += (i == 0 ? "" : "|") + p.Enum[i];
  }
  if (!p.Default.IsNull()) {
    auto text = support::WriteJson(p.Default);
    if (text.ok()) line += ", default " + *text;
  }
  const mcp::ParamGuide* english = guide != nullptr ? mcp::FindParamGuide(*guide, p.Name) : nullptr;
  const std::string description = english != nullptr ? std::string(english->description) : p.Description;
  if (!description.empty()) line += " — " + description;
  return line + "\n";
}

// A heading line with the tool's name and description, then one paramLine per parameter in the
// tool's order. With kPlugin the guide is null, so every text is the plugin's.
std::string toolBlock(const pluginsdk::ToolDef& tool, Descriptions descriptions) {
  // A tool of a newer plugin has no English guide yet: its own texts are better than none.
  const mcp::ToolGuide* guide = descriptions == Descriptions::kEnglish ? mcp::FindToolGuide(tool.Name) : nullptr;
  std::string out = tool.Name + " — " + (guide != nullptr ? std::string(guide->description) : tool.Description) + "\n";
  for (const auto& p : tool.Parameters) out += paramLine(p, guide);
  return out;
}

// A missing or non-numeric width or height reads as 0, so the line still appears as "(0x0 ...)".
// Fractional numbers are truncated toward zero.
int64_t integer(const Json* value) {
  return value != nullptr && value->IsNumber() ? static_cast<int64_t>(value->AsDouble()) : 0;
}

}  // namespace

std::string ListText(const std::vector<pluginsdk::ToolDef>& tools, Descriptions descriptions) {
  std::string out;
  // The "\n" goes before every block but the first, and each block already ends in a newline, so
  // blocks are separated by exactly one blank line.
  for (size_t i = 0; i < tools.size(); ++i) out += (i == 0 ? "" : "\n") + toolBlock(tools[i], descriptions);
  return out;
}

std::string ToolHelpText(const pluginsdk::ToolDef& tool, Descriptions descriptions) {
  std::string usage = "usage: talvane-call " + tool.Name;
  for (const auto& p : tool.Parameters) {
    // For example, a required integer "x" gives "x=integer" and an optional array "tags" gives
    // "[tags=a,b]".
    const std::string word = p.Name + "=" + (p.Type == "array" ? "a,b" : p.Type.empty() ? "string" : p.Type);
    usage += " " + (p.Required ? word : "[" + word + "]");
  }
  return usage + "\n\n" + toolBlock(tool, descriptions);
}

std::string ResultText(const pluginsdk::ToolResult& result) {
  std::string out = result.Output;
  // A newline is added so that the screenshot lines start on their own line. Empty output stays
  // empty.
  if (!out.empty() && out.back() != '\n') out += "\n";
  const auto shots = result.Data.find("screenshots");
  if (shots == result.Data.end() || !shots->second.IsArray()) return out;
  for (const Json& shot : shots->second.AsArray()) {
    const Json* path = shot.Find("path");
    if (path == nullptr || !path->IsString()) continue;
    std::string line = "wrote " + path->AsString() + " (" + std::to_string(integer(shot.Find("width"))) + "x" +
                       std::to_string(integer(shot.Find("height")));
    if (const Json* format = shot.Find("format"); format != nullptr && format->IsString()) {
      line += " " + format->AsString();
    }
    struct stat info {};
    // The size is that of the file on disk when the result is printed. If stat fails, the ", N
    // bytes" part is omitted.
    if (::stat(path->AsString().c_str(), &info) == 0) line += ", " + std::to_string(info.st_size) + " bytes";
    out += line + ")\n";
  }
  return out;
}

std::string ResultJsonLine(const pluginsdk::ToolResult& result) {
  auto text = support::EncodeJson(result);
  // If encoding fails, a fixed JSON object with success false is printed instead, so --json still
  // writes one line per call.
  return (text.ok() ? *text : std::string(R"({"success":false,"error":"unwritable result"})")) + "\n";
}

}  // namespace talvane::call
