// talvane-call's calls: the words of one call, their typing by the tool's registered parameters, and the lines of -i.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pluginsdk/records.h"
#include "support/error.h"
#include "support/json.h"

namespace talvane::call {

// One tool call as the user wrote it: the tool's name and the words after it (key=value words,
// bare names of boolean parameters, or a single JSON object).
struct WrittenCall {
  std::string tool;
  std::vector<std::string> words;
};

// The argument object of a call. A JSON object word is sent as it is. key=value words are typed
// by the tool's parameter list: "integer" as a base-10 integer, "boolean" as true/false (also
// 1/0, yes/no, on/off; a bare name means true), "array" as a comma-separated list of strings
// ("a,b"), "string" as written; values of parameters with allowed values must be one of them
// (ignoring case and surrounding blanks); required parameters must be given. Errors name the
// parameter and what is wrong, for example `bad value for x: "abc" is not an integer`.
support::Result<support::Json::Object> BuildArguments(const pluginsdk::ToolDef& tool,
                                                      const std::vector<std::string>& words);

// One line of interactive input: calls separated by ";" outside quotes and braces, each a tool
// name and its words. Words are split at blanks; single and double quotes group blanks (a
// backslash escapes the next character outside single quotes); a word that begins with "{"
// runs to its closing brace as one JSON text. Blank lines and lines starting with "#" give no
// calls. Errors: an unterminated quote or brace.
support::Result<std::vector<WrittenCall>> ParseLine(std::string_view line);

}  // namespace talvane::call
