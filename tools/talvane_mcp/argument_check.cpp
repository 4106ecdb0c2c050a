// Checks tool arguments against the subset of JSON Schema that the advertised input schemas use, with messages a model can act on.
#include "talvane_mcp/argument_check.h"

#include <cmath>
#include <vector>

namespace talvane::mcp {
namespace {

using support::Json;

std::string quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

// The value as the client sent it, short enough for a message.
std::string shown(const Json& value) {
  // A value that cannot be written as JSON is shown as "a value".
  auto text = support::WriteJson(value);
  std::string out = text.ok() ? *text : std::string("a value");
  constexpr size_t kMax = 60;
  if (out.size() > kMax) {
    size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    out = out.substr(0, cut) + "...";
  }
  return out;
}

bool isInteger(const Json& value) {
  if (!value.IsNumber()) return false;
  // 3.0 sent as a double counts as an integer; 3.5, NaN and the infinities do not.
  if (value.IsExactInteger()) return true;
  const double d = value.AsDouble();
  return std::isfinite(d) && std::trunc(d) == d;
}

bool hasType(const Json& value, std::string_view type) {
  if (type == "integer") return isInteger(value);
  if (type == "number") return value.IsNumber();
  if (type == "string") return value.IsString();
  if (type == "boolean") return value.IsBool();
  if (type == "array") return value.IsArray();
  if (type == "object") return value.IsObject();
  if (type == "null") return value.IsNull();
  return true;  // a type word this checker does not know constrains nothing
}

std::string article(std::string_view type) {
  if (type == "integer" || type == "array" || type == "object") return "an " + std::string(type);
  return "a " + std::string(type);
}

std::optional<double> number(const Json& schema, std::string_view key) {
  const Json* n = schema.Find(key);
  // A bound is used only when the schema gives it as a number; any other value is ignored.
  return n != nullptr && n->IsNumber() ? std::optional(n->AsDouble()) : std::nullopt;
}

std::string numberText(double d) { return support::FormatJsonNumber(d); }

// What a property takes, in words: "an integer from 1 to 10", "one of \"a\", \"b\"".
std::string expectation(const Json& schema) {
  // An enum takes precedence over the type: enum ["a","b"] reads one of "a", "b".
  if (const Json* values = schema.Find("enum"); values != nullptr && values->IsArray()) {
    std::string out = "one of ";
    for (size_t i = 0; i < values->AsArray().size(); ++i) {
      if (i > 0) out += ", ";
      out += shown(values->AsArray()[i]);
    }
    return out;
  }
  const Json* typeWord = schema.Find("type");
  const std::string type = typeWord != nullptr && typeWord->IsString() ? typeWord->AsString() : std::string();
  if (type.empty()) return "any value";
  std::string out = article(type);
  if (type == "array") {
    if (const Json* items = schema.Find("items"); items != nullptr) {
      if (const Json* itemType = items->Find("type"); itemType != nullptr && itemType->IsString()) {
        // Items of type "string" give "an array of strings".
        out += " of " + itemType->AsString() + "s";
      }
    }
  }
  const auto least = number(schema, "minimum");
  const auto most = number(schema, "maximum");
  if (least && most) {
    // For example, type integer with minimum 1 and maximum 10 reads "an integer from 1 to 10".
    out += " from " + numberText(*least) + " to " + numberText(*most);
  } else if (least) {
    out += " of at least " + numberText(*least);
  } else if (most) {
    out += " of at most " + numberText(*most);
  }
  // Any minLength of 1 or more is described only as "not empty".
  if (const auto length = number(schema, "minLength"); length && *length >= 1 && type == "string") {
    out += " that is not empty";
  }
  return out;
}

// Problems of one value against its property schema.
void checkValue(const std::string& where, const Json& schema, const Json& value, std::vector<std::string>& problems) {
  // Each problem names the place, the whole expectation and the value, e.g. "x" must be an integer
  // from 1 to 10, got 12.
  const auto fail = [&] { problems.push_back(where + " must be " + expectation(schema) + ", got " + shown(value)); };
  // Each rule returns on failure, so a value gets at most one problem of its own. Array elements
  // are checked separately.
  if (const Json* type = schema.Find("type"); type != nullptr && type->IsString() && !hasType(value, type->AsString())) {
    fail();
    return;
  }
  if (const Json* values = schema.Find("enum"); values != nullptr && values->IsArray()) {
    bool found = false;
    for (const Json& allowed : values->AsArray()) found = found || allowed == value;
    if (!found) {
      fail();
      return;
    }
  }
  if (value.IsNumber()) {
    const double d = value.AsDouble();
    const auto least = number(schema, "minimum");
    const auto most = number(schema, "maximum");
    if ((least && d < *least) || (most && d > *most)) {
      fail();
      return;
    }
  }
  if (value.IsString()) {
    if (const auto length = number(schema, "minLength"); length && *length >= 1) {
      // The length is counted with CountCharacters against minLength, not as the string's byte
      // size.
      if (support::CountCharacters(value.AsString()) < static_cast<size_t>(*length)) {
        fail();
        return;
      }
    }
  }
  if (value.IsArray()) {
    if (const Json* items = schema.Find("items"); items != nullptr && items->IsObject()) {
      const auto& elements = value.AsArray();
      for (size_t i = 0; i < elements.size(); ++i) {
        // Each element is checked against items with a path such as "tags"[2], so every bad
        // element is reported on its own.
        checkValue(where + "[" + std::to_string(i) + "]", *items, elements[i], problems);
      }
    }
  }
}

std::string nameList(const Json& properties) {
  std::string out;
  if (!properties.IsObject()) return out;
  const auto add = [&](const std::string& name) { out += (out.empty() ? "" : ", ") + name; };
  // Both kinds of object representation are walked, so the listed names follow the order the
  // schema's object keeps.
  if (properties.IsRecord()) {
    for (const auto& [name, _] : properties.AsRecord()) add(name);
  } else {
    for (const auto& [name, _] : properties.AsObject()) add(name);
  }
  return out;
}

}  // namespace

std::optional<std::string> CheckArguments(const Json& schema, const Json::Object& args) {
  std::vector<std::string> problems;
  const Json* properties = schema.Find("properties");
  const Json* additional = schema.Find("additionalProperties");
  // Only an explicit false closes the schema. An absent additionalProperties or a true value lets
  // unknown names pass silently.
  const bool closed = additional != nullptr && additional->IsBool() && !additional->AsBool();

  if (const Json* required = schema.Find("required"); required != nullptr && required->IsArray()) {
    for (const Json& name : required->AsArray()) {
      // Non-string entries in "required" are skipped, as are names present in args.
      if (!name.IsString() || args.count(name.AsString()) != 0) continue;
      const Json* property = properties != nullptr ? properties->Find(name.AsString()) : nullptr;
      problems.push_back(quoted(name.AsString()) + " is required" +
                         (property != nullptr ? " (" + expectation(*property) + ")" : std::string()));
    }
  }
  for (const auto& [name, value] : args) {
    const Json* property = properties != nullptr ? properties->Find(name) : nullptr;
    if (property == nullptr) {
      if (!closed) continue;
      const std::string names = properties != nullptr ? nameList(*properties) : std::string();
      problems.push_back("unknown parameter " + quoted(name) +
                         (names.empty() ? std::string(" (this tool takes none)") : " (the parameters are " + names + ")"));
      continue;
    }
    checkValue(quoted(name), *property, value, problems);
  }
  // nullopt means the arguments passed. Otherwise all problems are joined by "; ", required ones
  // first, then in the order args holds its entries.
  if (problems.empty()) return std::nullopt;
  std::string out;
  for (const auto& p : problems) out += (out.empty() ? "" : "; ") + p;
  return out;
}

}  // namespace talvane::mcp
