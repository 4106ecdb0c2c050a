// Reading the process environment afresh at each call.
#pragma once

#include <string>

namespace talvane::support {

// The value of an environment variable, empty when unset; read afresh at each call.
std::string environmentValue(const char* name);

}  // namespace talvane::support
