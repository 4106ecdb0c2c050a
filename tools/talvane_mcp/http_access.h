// Who may use talvane-mcp's HTTP endpoint: the listening address, the bearer token, and the origins and hosts a request may name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace talvane::mcp {

struct ListenAddress {
  std::string host = "127.0.0.1";  // a numeric address or a name; [::1] without brackets
  int port = 0;                    // 0: any free port
};

// Reads "PORT", "ADDR:PORT" or "[IPV6]:PORT".
support::Result<ListenAddress> ParseListenAddress(std::string_view text);

// Whether `host` names this machine only (127.0.0.0/8, ::1, localhost).
bool IsLoopbackHost(std::string_view host);

// The token in `path`, without surrounding blanks; an error for an unreadable or empty file, or
// one that others may read (a secret should not be).
support::Result<std::string> ReadTokenFile(const std::string& path);

// A new random token (256 bits, hex), written to a file only the user may read, in a private
// folder of the runtime directory ($XDG_RUNTIME_DIR, else the temporary directory). Returns the path.
struct CreatedToken {
  std::string token;
  std::string path;
};
support::Result<CreatedToken> CreateTokenFile();

// Whether an Authorization header carries `token` as its bearer token, compared in constant time.
bool BearerMatches(std::string_view authorization, std::string_view token);

// The origins a browser page may send requests from: those given, and the server's own loopback
// origins for `port`. A request without an Origin header (any non-browser client) is not checked.
std::vector<std::string> AllowedOrigins(const std::vector<std::string>& given, int port);
bool OriginAllowed(std::string_view origin, const std::vector<std::string>& allowed);

// Whether a Host header names this machine by a loopback name, with or without a port: what a
// page on another site cannot send after rebinding its own name to 127.0.0.1.
bool LoopbackHostHeader(std::string_view host);

// A header value mirrored from the body (Mcp-Name), decoded from its "=?base64?...?=" form when
// written so; nothing when that form holds no valid base64.
std::optional<std::string> DecodeHeaderValue(std::string_view value);

}  // namespace talvane::mcp
