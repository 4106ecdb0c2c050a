// The stateless revision's per-request fields: the version and capabilities a request names in _meta, and what every result carries.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "support/json.h"
#include "talvane_mcp/client_channel.h"

namespace talvane::mcp {

inline constexpr std::string_view kMetaProtocolVersion = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kMetaClientCapabilities = "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view kMetaClientInfo = "io.modelcontextprotocol/clientInfo";
inline constexpr std::string_view kMetaLogLevel = "io.modelcontextprotocol/logLevel";
inline constexpr std::string_view kMetaServerInfo = "io.modelcontextprotocol/serverInfo";

// How long a client may keep the tool list and the discovery result: both stay the same for the
// life of the server process, which a client reconnecting after a restart fetches anew.
inline constexpr int64_t kListTtlMs = 5 * 60 * 1000;

// What a request says about itself in _meta.
struct RequestProtocol {
  std::string version;
  std::optional<ClientLogLevel> logLevel;  // log messages asked for; none are sent without it
};

// Whether the request's params name a protocol version in _meta, as every request of the
// stateless revision does (a handshake client never does).
bool NamesProtocolVersion(const support::Json& params);

// Reads the per-request fields, or the error reply the request deserves: Invalid params (-32602)
// for a missing or malformed required field, UnsupportedProtocolVersion (-32022, naming the
// versions this server speaks) for a version it does not speak. Client capabilities are checked
// only for stateless versions, the only ones that carry them.
std::variant<RequestProtocol, support::Json> ReadRequestProtocol(const support::Json& id, const support::Json& params);

// The error reply for a version this server does not speak.
support::Json UnsupportedVersionReply(const support::Json& id, std::string_view requested);

// A reply of the stateless revision: its result (if it has one) gains resultType "complete" and
// the server's identity in _meta, and, when `cacheable`, the caching hints ttlMs and cacheScope.
support::Json StatelessReply(support::Json reply, bool cacheable);

// The server's name and version, as serverInfo.
support::Json ServerImplementation(bool withTitle);

}  // namespace talvane::mcp
