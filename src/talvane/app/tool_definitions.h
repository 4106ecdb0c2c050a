// The definitions of the desktop tools as the host receives them, in registration order.
#pragma once

#include <vector>

#include "pluginsdk/plugin.h"

namespace talvane::app {

// The ToolDefs, in registration order; built once, never changed.
const std::vector<pluginsdk::ToolDef>& toolDefinitions();

}  // namespace talvane::app
