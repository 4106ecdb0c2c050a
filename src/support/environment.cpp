// Reading the process environment afresh at each call.
#include "support/environment.h"

#include <cstdlib>

namespace talvane::support {

std::string environmentValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace talvane::support
