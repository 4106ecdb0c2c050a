// Paths of configured directories and new output files: home expansion, lexical cleaning, safe segments.
#pragma once

#include <string>
#include <string_view>

#include "support/error.h"

namespace talvane::app {

// The lexical normal form of a slash-separated path: repeated slashes joined,
// "." removed, inner ".." resolved, a leading ".." of an absolute path dropped,
// no trailing slash but for "/", and "." for an empty result.
std::string cleanPath(std::string_view path);

// `base` and `rest` joined with "/" and cleaned; an empty part is skipped.
std::string joinPath(std::string_view base, std::string_view rest);

// Trims `path`, expands a leading "~" or "~/" ("~\" too, its backslashes becoming
// slashes) with HOME when HOME is non-empty, and returns the cleaned path.
// "~user" forms stay as they are.
std::string expandHome(std::string_view path);

// A single path segment made safe: trimmed ("instance" when empty), every
// character outside A-Z a-z 0-9 . _ - replaced by one "_" (an invalid UTF-8
// byte counts as one character). "." and ".." become "_" and "__", so the
// segment always names an entry inside its folder.
std::string sanitizePathSegment(std::string_view text);

// The absolute path of a new output file. An empty `requested` becomes
// "<prefix>-YYYYMMDD-HHMMSS.mmm<extension>" in local time; the path is
// home-expanded, put under `dir` when relative, given `extension` (with its
// dot) when its last element has no ".", and made absolute against the working
// directory. The parent directories are created (0755); the file is not.
// Errors (working directory unknown, directory creation) come back unchanged.
support::Result<std::string> outputPath(std::string_view dir, std::string_view requested, std::string_view prefix,
                                        std::string_view extension);

// The path outputPath returns, worked out alone: nothing is created. Errors: working directory
// unknown.
support::Result<std::string> resolveOutputPath(std::string_view dir, std::string_view requested,
                                               std::string_view prefix, std::string_view extension);

// For a read-only session, which writes nothing outside its output directory: nothing when the
// folder of `path` (absolute, as resolveOutputPath returns it) lies in `dir` or is `dir`, with the
// symbolic links of both resolved as far as they exist (a link in the output directory that
// leads out of it counts as outside); else an error naming `requested` and the directory. A path
// whose folders change between this check and the write is not caught.
support::Status requireInsideDirectory(std::string_view dir, const std::string& path, std::string_view requested);

// Creates `dir` and its missing parents with permission bits 0755; an existing
// directory is fine. The error text is the system's, naming the path.
support::Status makeDirectories(const std::string& dir);

}  // namespace talvane::app
