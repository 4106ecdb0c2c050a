// Shapes a ToolResult into MCP content: output or error text, structured data, and screenshot files read back as base64 images.
#include "talvane_mcp/tool_content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "talvane/image/image.h"
#include "talvane_mcp/area_scaling.h"
#include "talvane_mcp/coordinate_mapping.h"

namespace talvane::mcp {
namespace {

using support::Json;

// Wraps text as an MCP content item of type "text".
Json textItem(std::string text) { return Json::MakeRecord({{"type", "text"}, {"text", std::move(text)}}); }

// Tells an image's format from its leading signature bytes and returns an empty view for anything
// else, which callers treat as "not an image". substr clips at the end, so input shorter than a
// signature simply fails to match.
std::string_view mimeType(std::string_view bytes) {
  static constexpr std::string_view kPng("\x89PNG\r\n\x1a\n", 8);
  static constexpr std::string_view kJpeg("\xff\xd8\xff", 3);
  if (bytes.substr(0, kPng.size()) == kPng) return "image/png";
  if (bytes.substr(0, kJpeg.size()) == kJpeg) return "image/jpeg";
  return {};
}

// Reads a regular file of at most `limit` bytes; the reason in words when it cannot.
struct ReadOutcome {
  // Set only when the file was read; otherwise `why` holds the reason.
  std::optional<std::string> bytes;
  std::string why;
  // Stays -1 unless fstat succeeded on a regular file, so a failed open never looks "too large" to
  // the caller.
  int64_t size = -1;
};

ReadOutcome readImageFile(const std::string& path, int64_t limit) {
  // O_NONBLOCK: a FIFO put in the file's place must not hang the bridge.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  // The returned outcome carries no bytes and size -1.
  if (fd < 0) return {std::nullopt, std::strerror(errno)};
  ReadOutcome outcome;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    outcome.why = std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    outcome.why = "not a regular file";
  } else if (outcome.size = info.st_size; info.st_size > limit) {
    outcome.why = "too large";  // the caller words it with the limit
  } else {
    std::string bytes(static_cast<size_t>(info.st_size), '\0');
    size_t got = 0;
    // Retries reads interrupted by a signal; stops at end of file, so a file that shrank after
    // fstat yields fewer bytes.
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    // Trims the buffer to what was actually read.
    bytes.resize(got);
    outcome.bytes = std::move(bytes);
  }
  ::close(fd);
  return outcome;
}


Json imageItem(std::string_view bytes, std::string_view mime) {
  return Json::MakeRecord({{"type", "image"}, {"data", Base64(bytes)}, {"mimeType", mime}});
}

// Reads a JSON number as an integer, truncating toward zero (12.9 gives 12); a missing or
// non-numeric member gives nullopt.
std::optional<int64_t> integerMember(const Json::Object& object, const std::string& key) {
  auto it = object.find(key);
  if (it == object.end() || !it->second.IsNumber()) return std::nullopt;
  return static_cast<int64_t>(it->second.AsDouble());
}

// Replaces the file with `bytes` through a new file renamed over it, so a reader never sees half.
support::Status replaceFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  // The temporary sits beside the target so the rename stays on one file system; an existing file
  // of that name is truncated and reused.
  const std::string temporary = path + ".scaling";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return support::Error::New("create " + temporary + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool written = done == bytes.size();
  const int closed = ::close(fd);
  // The rename happens only when every byte was written and close succeeded, so a partial write
  // never replaces the original.
  if (!written || closed != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(temporary.c_str());
    return support::Error::New("write " + path + ": " + why);
  }
  // An empty Status means success.
  return std::nullopt;
}

// The image of one screenshot entry at screen scale: its encoded bytes and size, or why not.
struct ScaledImage {
  std::vector<uint8_t> bytes;
  int64_t width = 0;
  int64_t height = 0;
};

// Decodes with the decoder matching the sniffed format (anything not JPEG goes to PNG; non-images
// are rejected before this) and re-encodes in the same format. Quality is clamped to 1..100, so 0
// becomes 1.
support::Result<ScaledImage> scaleFile(const std::string& bytes, int64_t originX, int64_t originY,
                                       const ContentOptions& options) {
  const std::vector<uint8_t> data(bytes.begin(), bytes.end());
  const bool jpeg = mimeType(bytes) == "image/jpeg";
  auto decoded = jpeg ? image::DecodeJPEG(data) : image::DecodePNG(data);
  if (!decoded) return decoded.error();
  const image::RgbaImage scaled = ScaleArea(*decoded, originX, originY, options.scale);
  auto encoded = image::EncodeImage(scaled, jpeg ? image::ImageFormat::kJPEG : image::ImageFormat::kPNG,
                                    std::clamp(options.quality, 1, 100));
  if (!encoded) return encoded.error();
  return ScaledImage{std::move(*encoded), scaled.width, scaled.height};
}

// Largest screenshot file read back: four bytes per pixel of the largest image the decoders take.
constexpr int64_t kMaxScreenshotFile = int64_t{1} << 30;

// Gives every entry of a screenshot result its screen bounds, image size, scale and file size,
// and appends its image (or why it is missing) to `content`.
void shapeScreenshots(Json& screenshots, const ContentOptions& options, Json::Array& content) {
  // `limit` is the byte budget for all images of one result; `left` shrinks as images are
  // attached.
  const int64_t limit = options.maxImageBytes;
  int64_t left = limit;
  const bool scaling = !options.scale.Identity();
  for (Json& shot : screenshots.AsArray()) {
    if (!shot.IsObject()) continue;
    // Edits a copy; every path below writes it back into `shot` before moving on.
    Json::Object entry = shot.ToObject();
    const Json* pathValue = shot.Find("path");
    const std::string path = pathValue != nullptr && pathValue->IsString() ? pathValue->AsString() : std::string();
    // The file's own dimensions are kept before width and height may be replaced by screen sizes.
    const int64_t fileWidth = integerMember(entry, "width").value_or(0);
    const int64_t fileHeight = integerMember(entry, "height").value_or(0);
    int64_t originX = 0, originY = 0;
    if (auto bounds = entry.find("bounds"); bounds != entry.end() && bounds->second.IsObject()) {
      const Json::Object rect = bounds->second.ToObject();
      originX = integerMember(rect, "x").value_or(0);
      originY = integerMember(rect, "y").value_or(0);
      // Converts the bounds to screen space. When scaling, the entry's width and height become the
      // screen lengths as well.
      const auto horizontal = options.scale.ToScreen(CoordinateScale::Span{originX, integerMember(rect, "width").value_or(0)});
      const auto vertical = options.scale.ToScreen(CoordinateScale::Span{originY, integerMember(rect, "height").value_or(0)});
      bounds->second = Json::MakeRecord({{"x", horizontal.start},
                                         {"y", vertical.start},
                                         {"width", horizontal.length},
                                         {"height", vertical.length}});
      if (scaling) {
        entry["width"] = horizontal.length;
        entry["height"] = vertical.length;
      }
    }
    entry["scale"] = options.scale.Factor();
    entry["file_width"] = fileWidth;
    entry["file_height"] = fileHeight;

    // Adds a text item only when there is something to say.
    const auto attach = [&](std::optional<std::string> item) {
      if (item) content.push_back(textItem(std::move(*item)));
    };
    // An entry without a path still gets its metadata shaped, but no image.
    if (path.empty()) {
      shot = Json(std::move(entry));
      continue;
    }
    // With no budget the file is not read at all, unless it must be scaled and saved back, which
    // still needs the bytes.
    if (limit <= 0 && !(scaling && options.saveScaled)) {
      attach("image not attached (--max-image-bytes is 0): " + path);
      shot = Json(std::move(entry));
      continue;
    }
    // When scaling, the file may be up to the decoder-sized cap, because the budget is checked
    // against the scaled bytes later. Otherwise the read limit is what is left, floored at 0.
    ReadOutcome file = readImageFile(path, scaling ? kMaxScreenshotFile : std::max<int64_t>(left, 0));
    std::optional<std::string> note;
    // Only a size over the budget is reported this way; open failures leave size at -1 and fall to
    // the generic reason. Example: limit 1000 and a first image of 600 leave 400, so a second
    // 500-byte file reads "500 bytes, over the 400 bytes left of the --max-image-bytes limit of
    // 1000".
    if (!file.bytes && file.size > left && !scaling) {
      const std::string over = left == limit ? "the --max-image-bytes limit of " + std::to_string(limit)
                                             : "the " + std::to_string(left) + " bytes left of the --max-image-bytes limit of " +
                                                   std::to_string(limit);
      note = "image not attached (" + std::to_string(file.size) + " bytes, over " + over + "): " + path;
    } else if (!file.bytes) {
      note = "image not attached (" + file.why + "): " + path;
    } else if (mimeType(*file.bytes).empty()) {
      note = "image not attached (not a PNG or JPEG file): " + path;
    } else if (!scaling) {
      // Without scaling, the budget is charged by the file's original size.
      left -= static_cast<int64_t>(file.bytes->size());
      content.push_back(imageItem(*file.bytes, mimeType(*file.bytes)));
    } else if (auto scaled = scaleFile(*file.bytes, originX, originY, options); !scaled) {
      note = "image not attached (" + scaled.error().Message() + "): " + path;
    } else {
      // The entry now describes the scaled image's dimensions.
      entry["width"] = scaled->width;
      entry["height"] = scaled->height;
      // file_width and file_height change only if the file was actually replaced; on failure they
      // keep the original size and a note says so.
      if (options.saveScaled) {
        if (auto err = replaceFile(path, scaled->bytes)) {
          note = "the scaled image was not saved (" + err->Message() + "); the file keeps its full size";
        } else {
          entry["file_width"] = scaled->width;
          entry["file_height"] = scaled->height;
        }
      }
      const auto size = static_cast<int64_t>(scaled->bytes.size());
      const std::string_view bytes(reinterpret_cast<const char*>(scaled->bytes.data()), scaled->bytes.size());
      // Reached only when saving scaled files: the file was shrunk on disk but is not attached.
      if (limit <= 0) {
        attach("image not attached (--max-image-bytes is 0): " + path);
      } else if (size > left) {
        attach("image not attached (" + std::to_string(size) + " bytes scaled, over the " + std::to_string(left) +
               " bytes left of the --max-image-bytes limit of " + std::to_string(limit) + "): " + path);
      } else {
        left -= size;
        content.push_back(imageItem(bytes, mimeType(bytes)));
      }
    }
    // Any note follows this entry's image, if there is one.
    attach(std::move(note));
    shot = Json(std::move(entry));
  }
}

// The data a client sees: a lone "result" record is the data itself (the plugin's output text
// shows it so), and coordinates are in screen space.
Json::Object shapedData(std::string_view tool, const pluginsdk::ToolResult& result, const ContentOptions& options) {
  Json::Object data = result.Data;
  // Unwraps only when the lone member is named "result" and holds an object; a lone member of any
  // other kind stays as it is.
  if (data.size() == 1) {
    if (auto it = data.find("result"); it != data.end() && it->second.IsObject()) data = it->second.ToObject();
  }
  // Hands the data and the scale to ResultToScreen.
  ResultToScreen(tool, data, options.scale);
  return data;
}

}  // namespace

// Standard Base64 with '=' padding. The reserve is the exact output length: 5 bytes give (5+2)/3*4
// = 8 characters, namely one full group of 4 and a 2-byte tail of 3 characters plus '='.
std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Casting through unsigned char keeps bytes above 127 from sign-extending into the higher
    // bits.
    const uint32_t n = (static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                       (static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // A 1-byte tail gives two characters and "=="; a 2-byte tail gives three and "=".
  if (const size_t rest = bytes.size() - i; rest > 0) {
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Builds the MCP tools/call reply. A failure gives one text item (the plugin's output, if any,
// above the error) with isError true and no structured data. A success gives the shaped data as
// indented JSON, then any images, then structuredContent if enabled.
Json CallToolResult(std::string_view tool, const pluginsdk::ToolResult& result, const ContentOptions& options) {
  Json::Array content;
  if (!result.Success) {
    std::string text = result.Error.empty() ? std::string("the tool failed without saying why") : result.Error;
    if (!result.Output.empty()) text = result.Output + "\n" + text;
    content.push_back(textItem(std::move(text)));
    return Json::MakeRecord({{"content", std::move(content)}, {"isError", true}});
  }
  Json::Object data = shapedData(tool, result, options);
  Json::Array images;
  if (auto it = data.find("screenshots"); it != data.end() && it->second.IsArray()) {
    // Edits the screenshots array inside `data` in place, so both the JSON text and
    // structuredContent show the shaped entries.
    shapeScreenshots(it->second, options, images);
  }
  auto text = support::WriteJson(Json(data), support::JsonStyle::kIndented);
  // Falls back to the plugin's own output text if the data cannot be serialized.
  content.push_back(textItem(text.ok() ? *text : result.Output));
  for (Json& item : images) content.push_back(std::move(item));
  Json::Members reply{{"content", std::move(content)}};
  if (options.structuredContent) reply.emplace_back("structuredContent", Json(std::move(data)));
  reply.emplace_back("isError", false);
  return Json::MakeRecord(std::move(reply));
}

// A reply holding only an error message, with isError true.
Json ErrorToolResult(std::string_view text) {
  return Json::MakeRecord({{"content", Json::Array{textItem(std::string(text))}}, {"isError", true}});
}

}  // namespace talvane::mcp
