// Short texts for time limits in messages: "5s", "250ms".
#pragma once

#include <chrono>
#include <string>

namespace talvane::support {

// Whole seconds as "<n>s", anything else as "<n>ms".
std::string DurationText(std::chrono::milliseconds d);

}  // namespace talvane::support
