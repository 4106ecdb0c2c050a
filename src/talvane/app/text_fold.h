// Unicode lower-casing and case folding of window titles and process names for filters and sorts.
#pragma once

#include <string>
#include <string_view>

namespace talvane::app {

// `text` with every character mapped to its Unicode lower case (simple mappings). Bytes that
// are not valid UTF-8 are kept as they are.
std::string lowerText(std::string_view text);

// A key under which two texts are equal exactly when they are equal ignoring Unicode letter
// case (each character mapped to the lower case of its upper case, so "ſ", "s" and "S" meet).
std::string foldText(std::string_view text);

}  // namespace talvane::app
