// One variable of another process's environment, as it started, from the proc file system.
#include "talvane/linux/process_environment.h"

#include <fstream>
#include <iterator>

#include "talvane/linux/proc_table.h"

namespace talvane::linuxos {

std::optional<std::string> processEnvironmentValue(int64_t pid, std::string_view name) {
  // Non-positive IDs get none without touching the file system.
  if (pid <= 0) return std::nullopt;
  std::ifstream in(procRoot() + "/" + std::to_string(pid) + "/environ", std::ios::binary);
  if (!in) return std::nullopt;
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    const std::string_view entry(all.data() + at, end - at);
    // Entries are NUL-separated "NAME=value" strings; the byte after the name must be '=', so
    // "PATH" never matches "PATHX=1". The first match wins, and "NAME=" gives an empty value
    // rather than none.
    if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=') {
      return std::string(entry.substr(name.size() + 1));
    }
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace talvane::linuxos
