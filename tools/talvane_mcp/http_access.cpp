// Parses listening addresses, reads and creates bearer tokens, compares them in constant time and checks Origin and Host headers.
#include "talvane_mcp/http_access.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace talvane::mcp {
namespace {

using support::Error;

// Folds ASCII letters only, through the C library's tolower; the cast to unsigned char keeps bytes
// above 127 from reaching tolower as negative values.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Blanks are removed from both ends only, so a space inside a token survives and is then refused
// by the visible-ASCII check in ReadTokenFile.
std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

// Splits at the last colon, so "[::1]:8080" gives host ::1 and port 8080. With no colon the whole
// text is the port and the host keeps its default.
support::Result<ListenAddress> ParseListenAddress(std::string_view text) {
  ListenAddress address;
  std::string_view port = text;
  if (const size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    std::string_view host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // Brackets are stripped only when both are present.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // Refuses ":80", "[]:80" and an unbracketed host that holds a colon, such as "::1:80", whose
    // last colon could belong to the address itself.
    if (host.empty() || (host.find(':') != std::string_view::npos && text.front() != '[')) {
      return Error::New("--http needs [ADDRESS:]PORT (an IPv6 address in brackets), got \"" + std::string(text) + "\"");
    }
    address.host = std::string(host);
  }
  int value = 0;
  const bool digits = !port.empty() && port.size() <= 5 &&
                      std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) value = std::atoi(std::string(port).c_str());
  if (!digits || value > 65535) {
    return Error::New("--http needs a port from 0 to 65535, got \"" + std::string(text) + "\"");
  }
  address.port = value;
  return address;
}

// The name match is exact after folding case, so "LocalHost" passes but a subdomain does not.
bool IsLoopbackHost(std::string_view host) {
  if (lower(host) == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, std::string(host).c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, std::string(host).c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// Type and size come from fstat on the descriptor already opened, so the checks apply to the file
// actually read.
support::Result<std::string> ReadTokenFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::New("cannot read the token file " + path + ": " + std::strerror(errno));
  struct stat info {};
  std::string text;
  // Only a regular file of at most 4096 bytes is read, in one read call. A failed read leaves the
  // text empty, and the length check then refuses it.
  if (::fstat(fd, &info) == 0 && (info.st_mode & S_IFMT) == S_IFREG && info.st_size <= 4096) {
    text.resize(static_cast<size_t>(info.st_size));
    const ssize_t n = ::read(fd, text.data(), text.size());
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  ::close(fd);
  // Also reached when fstat failed, because info stays zero-initialised and a zero mode is not a
  // regular file.
  if ((info.st_mode & S_IFMT) != S_IFREG || info.st_size > 4096) {
    return Error::New("the token file " + path + " must be a regular file of at most 4096 bytes");
  }
  // Any group or other permission bit, even execute alone, is refused.
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return Error::New("the token file " + path + " may be read by others: make it private (chmod 600)");
  }
  const std::string_view token = trimmed(text);
  // The 16 characters are counted after trimming, so a trailing newline does not count toward
  // them.
  if (token.size() < 16) return Error::New("the token file " + path + " must hold a token of at least 16 characters");
  for (char c : token) {
    // Control bytes, space, DEL and every byte above 127 are refused.
    if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f) {
      return Error::New("the token in " + path + " must be one word of visible ASCII characters");
    }
  }
  return std::string(token);
}

// Fills 32 bytes from getrandom, retrying on EINTR and continuing after short reads, then
// hex-encodes them into 64 characters. An empty or relative XDG_RUNTIME_DIR is passed over for a
// per-uid folder under /tmp.
support::Result<CreatedToken> CreateTokenFile() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error::New(std::string("no random bytes for a token: ") + std::strerror(errno));
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  CreatedToken created;
  for (unsigned char b : bytes) {
    // High nibble first: the byte 0xa5 becomes "a5".
    created.token.push_back(kHex[b >> 4]);
    created.token.push_back(kHex[b & 15]);
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string dir = runtime != nullptr && *runtime == '/'
                              ? std::string(runtime) + "/talvane-mcp"
                              : "/tmp/talvane-mcp-" + std::to_string(::getuid());
  // EEXIST is accepted, so an existing folder is reused, but only after the ownership and mode
  // check below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error::New("cannot make " + dir + ": " + std::strerror(errno));
  }
  // The folder must be ours and private: in /tmp another user could have made it first.
  struct stat info {};
  // lstat does not follow a symlink, so a link standing in for the folder fails S_ISDIR.
  if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
      (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return Error::New(dir + " is not a private folder of this user");
  }
  // One file per process id keeps two servers of the same user from overwriting each other's
  // token.
  created.path = dir + "/token-" + std::to_string(::getpid());
  // O_TRUNC empties a file left by an earlier process with the same id. O_NOFOLLOW makes the open
  // fail on a symlink instead of writing through it.
  const int fd = ::open(created.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error::New("cannot write " + created.path + ": " + std::strerror(errno));
  const std::string line = created.token + "\n";
  // open applies the 0600 mode only when it creates the file, so fchmod also sets it on a file
  // that already existed. A short write counts as a failure.
  const bool written = ::fchmod(fd, 0600) == 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  if (!written) return Error::New("cannot write " + created.path + ": " + std::strerror(errno));
  return created;
}

// The scheme matches in any case but needs exactly one space after it. Blanks around the given
// token are trimmed.
bool BearerMatches(std::string_view authorization, std::string_view token) {
  constexpr std::string_view kScheme = "bearer ";
  if (token.empty()) return false;  // no token is no licence
  if (authorization.size() < kScheme.size() || lower(authorization.substr(0, kScheme.size())) != kScheme) return false;
  const std::string_view given = trimmed(authorization.substr(kScheme.size()));
  // Every byte is looked at whatever differs, so the time taken tells nothing of the token.
  unsigned char differ = given.size() == token.size() ? 0 : 1;
  // The loop runs over the stored token's length, so its time does not depend on the given one. A
  // length difference was already set in differ, and missing given bytes compare as zero.
  for (size_t i = 0; i < token.size(); ++i) {
    differ |= static_cast<unsigned char>(token[i] ^ (i < given.size() ? given[i] : 0));
  }
  return differ == 0;
}

std::vector<std::string> AllowedOrigins(const std::vector<std::string>& given, int port) {
  std::vector<std::string> allowed;
  for (const std::string& origin : given) allowed.push_back(lower(origin));
  for (const char* host : {"127.0.0.1", "localhost", "[::1]"}) {
    allowed.push_back("http://" + std::string(host) + ":" + std::to_string(port));
  }
  return allowed;
}

// Exact match after folding case, so a trailing slash or a spelled-out default port makes a
// different origin.
bool OriginAllowed(std::string_view origin, const std::vector<std::string>& allowed) {
  const std::string wanted = lower(origin);
  return std::find(allowed.begin(), allowed.end(), wanted) != allowed.end();
}

// An empty or absent Host fails, because IsLoopbackHost rejects an empty name. In the bracketed
// form only a ":port" may follow the closing bracket.
bool LoopbackHostHeader(std::string_view host) {
  std::string_view name = host;
  if (!name.empty() && name.front() == '[') {
    const size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = name.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    return IsLoopbackHost(name.substr(1, close - 1));
  }
  // Everything from the first colon is treated as the port, so "localhost:8080" is checked as
  // "localhost".
  if (const size_t colon = name.find(':'); colon != std::string_view::npos) name = name.substr(0, colon);
  return IsLoopbackHost(name);
}

// Text without the exact prefix and suffix is returned as it is. "=?base64?YWJj?=" decodes to
// "abc".
std::optional<std::string> DecodeHeaderValue(std::string_view value) {
  constexpr std::string_view kStart = "=?base64?", kEnd = "?=";
  if (value.size() < kStart.size() + kEnd.size() || value.substr(0, kStart.size()) != kStart ||
      value.substr(value.size() - kEnd.size()) != kEnd) {
    return std::string(value);
  }
  const std::string_view encoded = value.substr(kStart.size(), value.size() - kStart.size() - kEnd.size());
  // Only padded base64 is accepted, so the encoded length must be a multiple of four.
  if (encoded.size() % 4 != 0) return std::nullopt;
  const auto digit = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < encoded.size(); i += 4) {
    const bool last = i + 4 == encoded.size();
    // Padding is counted only in the last group. An '=' anywhere else reaches digit() and is
    // refused.
    const int pad = last ? (encoded[i + 3] == '=') + (encoded[i + 2] == '=') : 0;
    // A single '=' in the third place, as in "ab=c", is refused. Two '=' count only as the last
    // two places.
    if (pad == 1 && encoded[i + 2] == '=') return std::nullopt;
    uint32_t group = 0;
    for (size_t j = 0; j < 4; ++j) {
      // Padded places count as zero digits. Four 6-bit digits make 24 bits, from which pad 0, 1 or
      // 2 takes 3, 2 or 1 bytes.
      const int d = j >= 4 - static_cast<size_t>(pad) ? 0 : digit(encoded[i + j]);
      if (d < 0) return std::nullopt;
      group = group << 6 | static_cast<uint32_t>(d);
    }
    out.push_back(static_cast<char>(group >> 16));
    if (pad < 2) out.push_back(static_cast<char>(group >> 8 & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(group & 0xff));
  }
  return out;
}

}  // namespace talvane::mcp
