// Shapes a tool's value into the ToolResult the host receives: indented JSON output plus a data map.
#include "talvane/app/structured_result.h"

namespace talvane::app {

pluginsdk::ToolResult structuredResult(const support::Json& value) {
  pluginsdk::ToolResult result;
  auto text = support::WriteJson(value, support::JsonStyle::kIndented);
  if (!text) {
    result.Error = text.error().Message();
    return result;
  }
  result.Success = true;
  result.Output = std::move(*text);
  // Only a map is the data itself; a record, list or scalar goes under "result".
  if (value.IsObject() && !value.IsRecord())
    result.Data = value.AsObject();
  else
    result.Data = support::Json::Object{{"result", value}};
  return result;
}

}  // namespace talvane::app
