// Fuzzes the argument readers, the modifier and path helpers and structuredResult over arbitrary JSON values, checking what each promises.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pluginsdk/records.h"
#include "support/json.h"
#include "support/json_record.h"
#include "talvane/app/arguments.h"
#include "talvane/app/computer_application.h"
#include "talvane/app/output_paths.h"
#include "talvane/app/structured_result.h"
#include "talvane/app/text.h"

namespace {

using namespace talvane;
using support::Json;

void Check(bool promise) {
  if (!promise) __builtin_trap();
}

bool Trimmed(const std::string& text) { return !text.empty() && app::trimSpace(text) == text; }

// A reader that falls back to its default gives each default back unchanged;
// one that read the value gives the same answer whatever the default.
void CheckReaders(const Json::Object& args, const std::string& key) {
  const auto found = args.find(key);
  const bool present = found != args.end() && !found->second.IsNull();

  const std::string a = app::stringValue(args, key, "<a>");
  const std::string b = app::stringValue(args, key, "<b>");
  Check(a == b ? Trimmed(a) : (a == "<a>" && b == "<b>"));
  if (!present) Check(a == "<a>");

  const int64_t i1 = app::intValue(args, key, 1), i2 = app::intValue(args, key, 2);
  Check(i1 == i2 || (i1 == 1 && i2 == 2));
  if (!present) Check(i1 == 1 && i2 == 2);

  const bool t = app::boolValue(args, key, true), f = app::boolValue(args, key, false);
  Check(t == f || (t && !f));
  if (!present) Check(t && !f);

  const auto [value, has] = app::optionalInt(args, key);
  Check(has == present && value == (present ? app::intValue(args, key, 0) : 0));

  auto list = app::stringSliceValue(args, key);
  Check(list.ok() == (!present || found->second.IsArray()));
  if (list) {
    for (const std::string& item : *list) Check(Trimmed(item));
    // Modifier names come out trimmed, lower-case, aliased and once each; normalising again changes nothing.
    const std::vector<std::string> modifiers = app::normalizeModifiers(*list);
    for (size_t n = 0; n < modifiers.size(); ++n) {
      Check(Trimmed(modifiers[n]) && app::lowerASCII(modifiers[n]) == modifiers[n]);
      Check(std::count(modifiers.begin(), modifiers.end(), modifiers[n]) == 1);
    }
    Check(app::normalizeModifiers(modifiers) == modifiers);
  }

  // The path helpers over the same text a "path" argument would give.
  if (present) {
    const std::string text = support::DefaultText(found->second);
    const std::string clean = app::cleanPath(text);
    Check(!clean.empty() && app::cleanPath(clean) == clean);
    const std::string joined = app::joinPath("/base", text);
    Check(!joined.empty() && joined[0] == '/' && app::cleanPath(joined) == joined);
    const std::string segment = app::sanitizePathSegment(text);
    Check(!segment.empty() && segment != "." && segment != "..");
    for (char c : segment) Check(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-');
    Check(app::sanitizePathSegment(segment) == segment);
  }
}

// A writable value gives a successful result whose output reads back as the
// value and whose data is the map itself or {"result": value}.
void CheckStructuredResult(const Json& value) {
  const pluginsdk::ToolResult result = app::structuredResult(value);
  Check(result.Success && result.Error.empty());
  auto output = support::ParseJson(result.Output);
  Check(output.ok() && *output == value);
  if (value.IsObject() && !value.IsRecord()) {
    Check(Json(result.Data) == value);
  } else {
    Check(result.Data.size() == 1 && result.Data.count("result") == 1 && result.Data.at("result") == value);
  }
  Check(support::EncodeJson(result).ok());  // the reply that carries it is writable too
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = support::ParseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  // An object is an argument map as a tool call brings it; any other value is the one argument "value".
  const Json::Object args = parsed->IsObject() ? parsed->AsObject() : Json::Object{{"value", *parsed}};
  for (const auto& [key, unused] : args) CheckReaders(args, key);
  CheckReaders(args, "missing");

  CheckStructuredResult(*parsed);
  // The same members as a record, the form handlers return their records in.
  Json::Members members(args.begin(), args.end());
  CheckStructuredResult(Json::MakeRecord(std::move(members)));
  return 0;
}
