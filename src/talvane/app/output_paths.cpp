// Paths of configured directories and new output files: home expansion, lexical cleaning, safe segments.
#include "talvane/app/output_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "support/json.h"
#include "talvane/app/text.h"

namespace talvane::app {
namespace {

// An unset HOME gives the empty string, which expandHome treats as no home, leaving "~" paths
// unexpanded.
std::string homeDir() {
  const char* home = std::getenv("HOME");
  return home ? std::string(home) : std::string();
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The system's error text in the lower-case form the rest of the messages use.
std::string errnoText(int err) {
  std::string text = std::strerror(err);
  // Only the first letter is lowered, and only when the second is not a capital, so "No such file
  // or directory" becomes "no such file or directory" while a message opening with an acronym
  // keeps it.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

support::Error pathError(std::string_view op, std::string_view path, int err) {
  return support::Error::New(std::string(op) + " " + std::string(path) + ": " + errnoText(err));
}

// The directory part of a cleaned path: "." when there is none.
std::string dirOf(const std::string& path) {
  // The slash stays in the substring so that "/x" yields "/" after cleaning, not "." from an empty
  // string.
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return cleanPath(std::string_view(path).substr(0, slash + 1));
}

// Local time as 20250301-142530.123 (milliseconds truncated).
std::string timestampText() {
  const auto now = std::chrono::system_clock::now();
  const auto sinceEpoch = now.time_since_epoch();
  // floor rather than truncation keeps millis within 0..999 even for times before the epoch.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds).count();
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  localtime_r(&t, &local);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(millis));
  return buf;
}

}  // namespace

// Rebuilds the path element by element into out while r reads the input; dotdot marks the prefix a
// ".." may not remove (the root slash, or leading ".." elements of a relative path). Example:
// "a/./b/../../../c" gives "../c", and "/../x" gives "/x".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  size_t r = 0, dotdot = 0;  // dotdot: where a ".." may no longer back up past
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Drop the last element and the slash before it.
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        if (out.size() > dotdot) out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // Raising dotdot makes this ".." permanent: a later ".." cannot pop it and appends another
        // instead.
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

// Because the joined text is cleaned, an absolute rest does not restart the path: joinPath("/a",
// "/b") gives "/a/b", and joinPath("/a", "../b") gives "/b".
std::string joinPath(std::string_view base, std::string_view rest) {
  if (base.empty() && rest.empty()) return "";
  if (base.empty()) return cleanPath(rest);
  if (rest.empty()) return cleanPath(base);
  std::string joined(base);
  joined += '/';
  joined += rest;
  return cleanPath(joined);
}

std::string expandHome(std::string_view path) {
  const std::string trimmed = trimSpace(path);
  const std::string home = homeDir();
  if (!home.empty()) {
    if (trimmed == "~") return home;
    // Backslashes are turned into slashes only in the part after the tilde, so "~\docs\a.png"
    // becomes HOME/docs/a.png while other paths keep theirs.
    if (startsWith(trimmed, "~/") || startsWith(trimmed, "~\\")) {
      std::string rest = trimmed.substr(2);
      for (char& c : rest)
        if (c == '\\') c = '/';
      return joinPath(home, rest);
    }
  }
  // Without a non-empty HOME, a "~" path falls through here and is cleaned as a literal relative
  // element.
  return cleanPath(trimmed);
}

std::string sanitizePathSegment(std::string_view text) {
  const std::string trimmed = trimSpace(text);
  if (trimmed.empty()) return "instance";
  std::string out;
  for (size_t i = 0, size = 0; i < trimmed.size(); i += size) {
    const char32_t r = decodeRune(trimmed, i, size);
    const bool keep = (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || r == '.' ||
                      r == '_' || r == '-';
    out.push_back(keep ? static_cast<char>(r) : '_');
  }
  // "." and ".." would name the folder itself or its parent, not an entry in it.
  if (out == "." || out == "..") out.assign(out.size(), '_');
  return out;
}

// Recursion climbs until stat finds an existing ancestor; each level's mkdir then runs only after
// its parent's has succeeded.
support::Status makeDirectories(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", dir, ENOTDIR);
  }
  // Parents first, then this one.
  const std::string cleaned = cleanPath(dir);
  const size_t slash = cleaned.rfind('/');
  // slash > 0 stops at the root, so "/a" never asks to create an empty path.
  if (slash != std::string::npos && slash > 0) {
    if (auto err = makeDirectories(cleaned.substr(0, slash))) return err;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    // errno is saved before lstat can overwrite it, so the reported reason is mkdir's own.
    const int err = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", dir, err);
  }
  return {};
}

namespace {

// The working directory; an error when it cannot be learnt.
support::Result<std::string> workingDirectory() {
  // getcwd is retried with a buffer doubled on each ERANGE (4096, 8192, ...); any other failure is
  // an error, and the string is then cut at its terminating NUL.
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return support::Error::New("getwd: " + errnoText(errno));
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::strlen(cwd.c_str()));
  return cwd;
}

// An absolute clean `path` with the symbolic links of its longest existing prefix resolved. The
// rest does not exist yet, so it holds no link; it is appended as it is.
std::string resolveExisting(const std::string& path) {
  // Moves one trailing element at a time from head to tail until realpath succeeds: for
  // "/tmp/new/a.png" with only /tmp present, the resolved /tmp is joined with "new/a.png". If even
  // "/" fails, the input comes back unchanged.
  std::string head = path;
  std::string tail;
  for (;;) {
    if (char* real = ::realpath(head.c_str(), nullptr)) {
      std::string resolved(real);
      std::free(real);
      return tail.empty() ? resolved : joinPath(resolved, tail);
    }
    if (head == "/") return path;
    const size_t slash = head.rfind('/');
    const std::string last = head.substr(slash + 1);
    tail = tail.empty() ? last : last + "/" + tail;
    // A slash at index 0 means the parent is the root, which must stay "/" rather than become
    // empty.
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

}  // namespace

// Example: dir "/out", requested "shots/a" and extension ".png" give "/out/shots/a.png"; "~/x.jpg"
// with an absolute HOME lands under HOME and ignores dir.
support::Result<std::string> resolveOutputPath(std::string_view dir, std::string_view requested,
                                               std::string_view prefix, std::string_view extension) {
  std::string name = trimSpace(requested);
  if (name.empty()) name = std::string(prefix) + "-" + timestampText() + std::string(extension);

  std::string path = expandHome(name);
  if (!startsWith(path, "/")) path = joinPath(dir, path);

  const size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  // Only the last element is tested, so a dotted folder as in "v1.2/shot" still gains the
  // extension.
  if (last.find('.') == std::string_view::npos) path += extension;

  if (!startsWith(path, "/")) {
    auto cwd = workingDirectory();
    if (!cwd) return cwd.error();
    return joinPath(*cwd, path);
  }
  return cleanPath(path);
}

support::Result<std::string> outputPath(std::string_view dir, std::string_view requested, std::string_view prefix,
                                        std::string_view extension) {
  auto path = resolveOutputPath(dir, requested, prefix, extension);
  if (!path) return path.error();
  if (auto err = makeDirectories(dirOf(*path))) return *err;
  return path;
}

// Both sides are made absolute and link-resolved before comparing; appending "/" to the prefix
// keeps "/out2" from counting as inside "/out", and a base of "/" accepts every path.
support::Status requireInsideDirectory(std::string_view dir, const std::string& path, std::string_view requested) {
  std::string base = expandHome(dir);
  if (!startsWith(base, "/")) {
    auto cwd = workingDirectory();
    if (!cwd) return cwd.error();
    base = joinPath(*cwd, base);
  }
  base = resolveExisting(base);
  const std::string parent = resolveExisting(dirOf(path));
  if (parent == base || base == "/" || startsWith(parent, base + "/")) return {};
  return support::Error::New("path " + support::QuoteText(trimSpace(requested)) + " resolves outside the output directory " +
                             support::QuoteText(base) +
                             ", the only place this instance writes because it was opened with read_only=true");
}

}  // namespace talvane::app
