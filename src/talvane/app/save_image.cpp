// Writes one encoded image per file, replacing an existing file only with a complete one, and names the files of multi-display captures.
#include "talvane/app/save_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "support/background_close.h"
#include "support/uuid.h"
#include "talvane/app/output_paths.h"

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

// A new file beside `path` with a name of its own, created with mode 0600 less
// the umask (a screenshot may show secrets); the name is returned through `tempPath`.
support::Result<int> createTempBeside(const std::string& path, std::string& tempPath) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  for (int attempt = 0;; ++attempt) {
    tempPath = dir + "." + base + ".tmp-" + support::NewUUIDv4().substr(0, 8);
    int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST || attempt == 8) return pathError("open", path, errno);
  }
}

image::ImageFormat formatOf(std::string_view format) {
  return format == "jpeg" ? image::ImageFormat::kJPEG : image::ImageFormat::kPNG;
}

int clampedQuality(int64_t quality) { return static_cast<int>(std::clamp<int64_t>(quality, 1, 100)); }

support::Status saveEncoded(const std::string& path,
                            const std::function<support::Result<std::vector<uint8_t>>()>& encode) {
  // An existing file is replaced only by a complete new one: the image goes
  // to a file of its own in the same folder, which is renamed over the target
  // once written. A failure removes only that file. The target keeps refusing
  // what opening it for writing would refuse, and a replaced file keeps its mode.
  struct stat existing {};
  const bool exists = ::stat(path.c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) return pathError("open", path, EISDIR);
  if (exists && ::access(path.c_str(), W_OK) != 0) return pathError("open", path, errno);

  std::string tempPath;
  auto fd = createTempBeside(path, tempPath);
  if (!fd) return fd.error();

  support::Status err;
  if (exists && S_ISREG(existing.st_mode) && ::fchmod(*fd, existing.st_mode & 07777) != 0) {
    err = pathError("chmod", path, errno);
  }
  if (!err) {
    auto encoded = encode();
    if (encoded) {
      // Blocks allocated up front leave the file system no delayed allocation to force out when
      // the file is renamed over an existing one (ext4 writes such a file out at the rename, a
      // millisecond per megabyte). Where allocation is not supported the write allocates as usual.
      (void)::fallocate(*fd, 0, 0, static_cast<off_t>(encoded->size()));
      err = writeAll(*fd, path, *encoded);
    } else {
      err = encoded.error();
    }
  }
  // The descriptor is released even when close reports an error; only the first error is kept.
  if (::close(*fd) != 0 && !err) err = pathError("close", path, errno);
  // The replaced file's blocks are freed at its last close; holding it open across the rename
  // moves that work to a background thread instead of the rename (a symbolic link is replaced
  // itself and has nothing to free).
  const int replaced = !err && exists && S_ISREG(existing.st_mode)
                           ? ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)
                           : -1;
  if (!err && ::rename(tempPath.c_str(), path.c_str()) != 0) err = pathError("rename", path, errno);
  if (err) ::unlink(tempPath.c_str());
  if (replaced >= 0) {
    if (err) {
      ::close(replaced);
    } else {
      support::CloseInBackground(replaced);
    }
  }
  return err;
}

}  // namespace

support::Status saveImage(const std::string& path, const image::RgbaImage& image, std::string_view format,
                          int64_t quality) {
  return saveEncoded(path, [&] { return image::EncodeImage(image, formatOf(format), clampedQuality(quality)); });
}

support::Status saveImage(const std::string& path, const image::PixelRows& rows, std::string_view format,
                          int64_t quality) {
  return saveEncoded(path, [&] { return image::EncodeRows(rows, formatOf(format), clampedQuality(quality)); });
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
