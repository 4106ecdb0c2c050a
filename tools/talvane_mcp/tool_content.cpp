// Shapes a ToolResult into MCP content: output or error text, structured data, and screenshot files read back as base64 images.
#include "talvane_mcp/tool_content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

namespace talvane::mcp {
namespace {

using support::Json;

Json textItem(std::string text) { return Json::MakeRecord({{"type", "text"}, {"text", std::move(text)}}); }

std::string_view mimeType(std::string_view bytes) {
  static constexpr std::string_view kPng("\x89PNG\r\n\x1a\n", 8);
  static constexpr std::string_view kJpeg("\xff\xd8\xff", 3);
  if (bytes.substr(0, kPng.size()) == kPng) return "image/png";
  if (bytes.substr(0, kJpeg.size()) == kJpeg) return "image/jpeg";
  return {};
}

// Reads a regular file of at most `limit` bytes; the reason in words when it cannot.
struct readOutcome {
  std::optional<std::string> bytes;
  std::string why;
  int64_t size = -1;
};

readOutcome readImageFile(const std::string& path, int64_t limit) {
  // O_NONBLOCK: a FIFO put in the file's place must not hang the bridge.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return {std::nullopt, std::strerror(errno)};
  readOutcome outcome;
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
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    outcome.bytes = std::move(bytes);
  }
  ::close(fd);
  return outcome;
}

void attachImages(const Json& screenshots, int64_t limit, Json::Array& content) {
  int64_t left = limit;
  for (const Json& shot : screenshots.AsArray()) {
    const Json* pathValue = shot.Find("path");
    if (pathValue == nullptr || !pathValue->IsString() || pathValue->AsString().empty()) continue;
    const std::string& path = pathValue->AsString();
    if (limit <= 0) {
      content.push_back(textItem("image not attached (--max-image-bytes is 0): " + path));
      continue;
    }
    readOutcome file = readImageFile(path, left);
    if (!file.bytes && file.size > left) {
      const std::string over = left == limit ? "the --max-image-bytes limit of " + std::to_string(limit)
                                             : "the " + std::to_string(left) + " bytes left of the --max-image-bytes limit of " +
                                                   std::to_string(limit);
      content.push_back(textItem("image not attached (" + std::to_string(file.size) + " bytes, over " + over + "): " + path));
      continue;
    }
    if (!file.bytes) {
      content.push_back(textItem("image not attached (" + file.why + "): " + path));
      continue;
    }
    const std::string_view mime = mimeType(*file.bytes);
    if (mime.empty()) {
      content.push_back(textItem("image not attached (not a PNG or JPEG file): " + path));
      continue;
    }
    left -= static_cast<int64_t>(file.bytes->size());
    content.push_back(Json::MakeRecord({{"type", "image"}, {"data", Base64(*file.bytes)}, {"mimeType", mime}}));
  }
}

}  // namespace

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = (static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                       (static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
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

Json CallToolResult(const pluginsdk::ToolResult& result, const ContentOptions& options) {
  Json::Array content;
  if (!result.Success) {
    std::string text = result.Error.empty() ? std::string("the tool failed without saying why") : result.Error;
    if (!result.Output.empty()) text = result.Output + "\n" + text;
    content.push_back(textItem(std::move(text)));
    return Json::MakeRecord({{"content", std::move(content)}, {"isError", true}});
  }
  content.push_back(textItem(result.Output));
  if (auto it = result.Data.find("screenshots"); it != result.Data.end() && it->second.IsArray()) {
    attachImages(it->second, options.maxImageBytes, content);
  }
  Json::Members reply{{"content", std::move(content)}};
  if (options.structuredContent && !result.Data.empty()) reply.emplace_back("structuredContent", Json(result.Data));
  reply.emplace_back("isError", false);
  return Json::MakeRecord(std::move(reply));
}

Json ErrorToolResult(std::string_view text) {
  return Json::MakeRecord({{"content", Json::Array{textItem(std::string(text))}}, {"isError", true}});
}

}  // namespace talvane::mcp
