// Shapes a tool's value into the ToolResult the host receives: indented JSON output plus a data map.
#pragma once

#include "pluginsdk/plugin.h"
#include "support/json.h"

namespace talvane::app {

// Success with Output = `value` as indented JSON and Data = the value itself
// when it is an object (map or record), else {"result": value}. A value that
// cannot be written (a non-finite number) gives Success false and Error the
// writer's message, with no output and no data; this is never an error return.
pluginsdk::ToolResult structuredResult(const support::Json& value);

}  // namespace talvane::app
