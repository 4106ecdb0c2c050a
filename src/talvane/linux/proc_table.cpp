// The process-information facility over the proc file system (HOST_PROC, else /proc).
#include "talvane/linux/proc_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "support/environment.h"

namespace talvane::linuxos {
namespace {

// The whole content of a small proc file (at most `limit` bytes); nullopt when unreadable.
std::optional<std::string> readSmallFile(const std::string& path, size_t limit) {
  // Reads in 4096-byte chunks until end of file, retrying reads cut short by a signal, and stops
  // after the chunk that brings the text to `limit`, so the result can pass `limit` by less than
  // one chunk.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() >= limit) break;
  }
  ::close(fd);
  return out;
}

std::string pidDir(int64_t pid) { return procRoot() + "/" + std::to_string(pid); }

// The Name field of a status record, trimmed of blanks and tabs; empty when absent.
std::string statusName(const std::string& status) {
  size_t start = 0;
  while (start < status.size()) {
    size_t end = status.find('\n', start);
    if (end == std::string::npos) end = status.size();
    std::string_view line(status.data() + start, end - start);
    // Only the first "Name:" line counts; for "Name:\tbash" the value "\tbash" is trimmed to
    // "bash".
    if (line.substr(0, 5) == "Name:") {
      std::string_view value = line.substr(5);
      const size_t first = value.find_first_not_of(" \t");
      if (first == std::string_view::npos) return {};
      const size_t last = value.find_last_not_of(" \t");
      return std::string(value.substr(first, last - first + 1));
    }
    start = end + 1;
  }
  return {};
}

// Trailing slashes go first but one is kept, so "/usr/bin/tool//" gives "tool", "/" stays "/" and
// "" gives ".".
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

}  // namespace

std::string systemErrorText(int errnum) {
  std::string text = std::strerror(errnum);
  // strerror's "No such process" becomes "no such process", matching the lower-case style of the
  // other error texts.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string procRoot() {
  std::string root = support::environmentValue("HOST_PROC");
  return root.empty() ? "/proc" : root;
}

support::Result<std::vector<int64_t>> processIDs() {
  const std::string root = procRoot();
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) {
    return support::Error::New("read process list: open " + root + ": " + systemErrorText(errno));
  }
  std::vector<int64_t> pids;
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    // Only non-empty, all-digit names of at most 18 digits are kept, so entries such as "self" are
    // skipped and strtoll cannot overflow int64.
    if (*name == '\0' || std::strspn(name, "0123456789") != std::strlen(name) || std::strlen(name) > 18) continue;
    pids.push_back(std::strtoll(name, nullptr, 10));
  }
  ::closedir(dir);
  // readdir gives no order, so the IDs are sorted here to make the list ascending.
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::string processName(int64_t pid) {
  const std::string dir = pidDir(pid);
  std::string name = readSmallFile(dir + "/comm", 4096).value_or("");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  // The kernel cuts comm at 15 bytes, so a name that long may be cut: the status record and the
  // command line tell more.
  if (!name.empty() && name.size() < 15) return name;
  auto status = readSmallFile(dir + "/status", 1 << 16);
  if (!status) return {};
  name = statusName(*status);
  // The status Name is also cut at 15 bytes, so a 15-byte name such as "very-long-daemo" is
  // swapped for the command line's base name "very-long-daemon-name" only when that base name
  // begins with it.
  if (name.size() > 14) {
    auto cmdline = readSmallFile(dir + "/cmdline", 1 << 16);
    if (cmdline && !cmdline->empty()) {
      // c_str() stops at the first NUL, which separates the command line's words, so only the
      // program word is used.
      const std::string first = baseName(std::string_view(cmdline->c_str()));
      if (first.compare(0, name.size(), name) == 0) name = first;
    }
  }
  return name;
}

std::string executablePath(int64_t pid) {
  const std::string link = pidDir(pid) + "/exe";
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return {};
    // readlink writes no terminator and truncates silently, so a result that fills the buffer may
    // be cut; the buffer then doubles from 256 up to 65536 bytes before giving up.
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    if (target.size() >= (1u << 16)) return {};
    target.resize(target.size() * 2);
  }
}

}  // namespace talvane::linuxos
