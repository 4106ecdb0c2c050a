// Writes one encoded image per file without leaving partial files behind, and names the files of multi-display captures.
#include "talvane/save_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "talvane/output_paths.h"

namespace talvane::app {
namespace {

// "<op> <path>: <reason>" with the reason in lower case, as file errors read elsewhere in the tool results.
support::Error pathError(std::string_view op, const std::string& path, int code) {
  std::string reason = std::strerror(code);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return support::Error::New(std::string(op) + " " + path + ": " + reason);
}

support::Status writeAll(int fd, const std::string& path, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("write", path, errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

support::Status saveImage(const std::string& path, const image::RgbaImage& image, std::string_view format,
                          int64_t quality) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return pathError("open", path, errno);

  support::Status err;
  const bool jpeg = format == "jpeg";
  auto encoded = image::EncodeImage(image, jpeg ? image::ImageFormat::kJPEG : image::ImageFormat::kPNG,
                                    static_cast<int>(std::clamp<int64_t>(quality, 1, 100)));
  if (!encoded) {
    err = encoded.error();
  } else {
    err = writeAll(fd, path, *encoded);
  }
  // The descriptor is released even when close reports an error; only the first error is kept.
  if (::close(fd) != 0 && !err) err = pathError("close", path, errno);
  if (err) ::unlink(path.c_str());
  return err;
}

std::string suffixedPath(std::string_view path, std::string_view suffix, int64_t index) {
  std::string_view extension;
  size_t dot = path.rfind('.');
  if (dot != std::string_view::npos && path.find('/', dot) == std::string_view::npos) extension = path.substr(dot);
  std::string_view stem = path.substr(0, path.size() - extension.size());
  std::string segment = suffix.empty() ? std::to_string(index + 1) : std::string(suffix);
  std::string out(stem);
  out += '-';
  out += sanitizePathSegment(segment);
  out += extension;
  return out;
}

}  // namespace talvane::app
