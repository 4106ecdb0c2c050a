// The release of talvane's programs and the plugin bus protocol they speak, as --version prints them.
#pragma once

#include <string>
#include <string_view>

namespace talvane::host {

// The project version from CMakeLists.txt, such as "0.1.0".
std::string_view Version();

// The text of `program --version`: the program and its version on the first line, as Debian's
// tools print it, then the plugin protocol version; `extraLines` (each ending in a line break)
// follow.
std::string VersionText(std::string_view program, std::string_view extraLines = {});

}  // namespace talvane::host
