// One variable of another process's environment, as it started, from the proc file system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvane::linuxos {

// The value of `name` in the starting environment of process `pid` (procRoot()/<pid>/environ);
// none when the variable is unset or the file cannot be read (another user's process, gone).
std::optional<std::string> processEnvironmentValue(int64_t pid, std::string_view name);

}  // namespace talvane::linuxos
