// Writing captured images to files: one image per file, and the names of several files that share a requested path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.h"
#include "talvane/image/image.h"

namespace talvane::app {

// Creates or truncates `path` (mode 0666 less the umask) and writes `image`
// encoded as JPEG at `quality` (clamped to 1..100) when `format` is "jpeg",
// else as PNG. On any failure after the file was opened the file is removed, so
// no partial file is left. Errors: the system's ("open <path>: <reason>",
// "write <path>: ...", "close <path>: ..."), or the encoder's.
support::Status saveImage(const std::string& path, const image::RgbaImage& image, std::string_view format,
                          int64_t quality);

// `path` with "-<suffix>" inserted before its extension (the part from the last
// "." of the last element): shot.png + "display-1" gives shot-display-1.png. The
// suffix is made a safe path segment; an empty suffix becomes index + 1.
std::string suffixedPath(std::string_view path, std::string_view suffix, int64_t index);

}  // namespace talvane::app
