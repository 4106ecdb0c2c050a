// Checks a tool call's arguments against the tool's advertised inputSchema before anything reaches the plugin.
#pragma once

#include <optional>
#include <string>

#include "support/json.h"

namespace talvane::mcp {

// Checks `args` against `schema`, an inputSchema as tool_schema builds it: an object with
// "properties" (each with "type", "enum", "minimum", "maximum", "minLength", "items"),
// "required" and "additionalProperties": false. Returns nothing when the
// arguments fit, else one sentence per problem, joined by "; ", each naming the parameter and
// what it expects ("\"count\" must be an integer from 1 to 10, got 99"). Keywords it does not
// know constrain nothing. Numbers are integers when they have no fraction; no value is coerced.
std::optional<std::string> CheckArguments(const support::Json& schema, const support::Json::Object& args);

}  // namespace talvane::mcp
