// Writing captured images to files: one image per file, and the names of several files that share a requested path.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>
#include <string>
#include <string_view>

#include "support/error.h"
#include "talvane/image/image.h"

namespace talvane::app {

// Writes `image` to `path`, encoded as JPEG at `quality` (clamped to 1..100)
// when `format` is "jpeg", else as PNG. The bytes go to a new file in the same
// folder (mode 0600 less the umask, or the mode of the file it replaces) that
// is renamed to `path` only once complete, so a failure leaves an existing
// file as it was and never a partial one. An existing `path` that is a folder
// or not writable is refused. Errors: the system's ("open <path>: <reason>",
// "write <path>: ...", "close <path>: ...", "rename <path>: ..."), or the
// encoder's.
support::Status saveImage(const std::string& path, const image::RgbaImage& image, std::string_view format,
                          int64_t quality);
// The same for rows in place (image::EncodeRows); the rows' own wait errors come back unchanged.
support::Status saveImage(const std::string& path, const image::PixelRows& rows, std::string_view format,
                          int64_t quality);

// `path` with "-<suffix>" inserted before its extension (the part from the last
// "." of the last element): shot.png + "display-1" gives shot-display-1.png. The
// suffix is made a safe path segment; an empty suffix becomes index + 1.
std::string suffixedPath(std::string_view path, std::string_view suffix, int64_t index);

}  // namespace talvane::app
