// The call guard of backend operations: the text of a fault it catches.
#include "talvane/app/backend.h"

#include <exception>

namespace talvane::app {

std::string currentFaultText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

}  // namespace talvane::app
