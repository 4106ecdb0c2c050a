// The JSON-RPC 2.0 side of the MCP bridge: reading one client message, the reply and notification shapes, error codes and protocol versions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/json.h"

namespace talvane::mcp {

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
// Implementation-defined server error: too many requests in progress.
inline constexpr int kServerBusy = -32000;
// Errors MCP itself defines: HTTP headers that contradict the body, and a protocol version the
// server does not speak (its data names the versions it does).
inline constexpr int kHeaderMismatch = -32020;
inline constexpr int kUnsupportedProtocolVersion = -32022;

// The protocol versions this server speaks, newest first. The newest is stateless: each request
// names its version in _meta. The others begin with an initialize handshake.
inline constexpr std::string_view kLatestProtocolVersion = "2026-07-28";
inline constexpr std::string_view kLatestHandshakeVersion = "2025-11-25";
const std::vector<std::string_view>& SupportedProtocolVersions();
bool IsSupportedProtocolVersion(std::string_view version);
// Versions whose requests carry their version and client capabilities in _meta, without a handshake.
bool IsStatelessProtocolVersion(std::string_view version);
// The version to answer an initialize request with: the requested one when it is a handshake
// version this server speaks, else the newest handshake version.
std::string NegotiateProtocolVersion(std::string_view requested);
// Whether `version` (a date, YYYY-MM-DD) is `since` or later.
bool VersionAtLeast(std::string_view version, std::string_view since);

enum class MessageKind {
  kRequest,       // has an id and expects one reply
  kNotification,  // has no id, gets no reply
  kResponse,      // the client's answer to a request of ours (this server sends none)
};

struct Message {
  MessageKind kind = MessageKind::kRequest;
  support::Json id;  // a string or a number; null for notifications
  std::string method;
  support::Json params;  // an object, or null when absent
};

// A message that cannot be served, with the id to answer (null when it could not be read).
// `reply` is false for a broken notification, which gets no answer.
struct ProtocolError {
  int code = kInvalidRequest;
  std::string message;
  support::Json id;
  bool reply = true;
};

// Checks one decoded JSON value against the shape of a JSON-RPC 2.0 message.
std::variant<Message, ProtocolError> ReadMessage(const support::Json& value);

// The reply envelopes and a notification, as records in the order jsonrpc, id, result|error. An
// error reply to a message whose id could not be read (null) has no id member.
support::Json ResultReply(const support::Json& id, support::Json result);
support::Json ErrorReply(const support::Json& id, int code, std::string message);
support::Json Notification(std::string method, support::Json params);

// A request id as a map key: its compact JSON text ("7", "\"abc\"").
std::string IdKey(const support::Json& id);

}  // namespace talvane::mcp
