// Reading JSON-RPC 2.0 messages of an MCP client and writing the reply and notification envelopes.
#include "talvane_mcp/protocol.h"

#include <algorithm>

namespace talvane::mcp {

using support::Json;

// Built once on first use, newest first: the stateless version, then the handshake versions from
// newest down. UnsupportedVersionReply and discover list the versions in this order.
const std::vector<std::string_view>& SupportedProtocolVersions() {
  static const std::vector<std::string_view> versions = {kLatestProtocolVersion, kLatestHandshakeVersion,
                                                         "2025-06-18", "2025-03-26", "2024-11-05"};
  return versions;
}

// An exact string match against that list: no prefix, range or date arithmetic is involved, so any
// spelling not listed verbatim is unsupported.
bool IsSupportedProtocolVersion(std::string_view version) {
  const auto& versions = SupportedProtocolVersions();
  return std::find(versions.begin(), versions.end(), version) != versions.end();
}

bool IsStatelessProtocolVersion(std::string_view version) { return version == kLatestProtocolVersion; }

// A stateless version is supported but never returned here, because that revision has no
// initialize. It falls back to the newest handshake version, just as an unknown version does.
std::string NegotiateProtocolVersion(std::string_view requested) {
  if (IsSupportedProtocolVersion(requested) && !IsStatelessProtocolVersion(requested)) return std::string(requested);
  return std::string(kLatestHandshakeVersion);
}

// A plain lexical comparison. It is correct only because both sides are fixed-width YYYY-MM-DD
// strings, where text order and date order agree; a shorter or differently formatted string would
// compare wrongly.
bool VersionAtLeast(std::string_view version, std::string_view since) { return version >= since; }

namespace {

bool validId(const Json& id) { return id.IsString() || id.IsNumber(); }

ProtocolError invalid(std::string why, Json id = nullptr) {
  return ProtocolError{kInvalidRequest, "Invalid Request: " + why, std::move(id), true};
}

}  // namespace

// Checks run in a fixed order: object, then jsonrpc, then id type, then method, then params. An id
// and a result or error with no method makes a response; the same members without an id are an
// invalid request. Every error from invalid() asks for a reply, even for a notification, answered
// with a null id.
std::variant<Message, ProtocolError> ReadMessage(const Json& value) {
  if (!value.IsObject()) return invalid("a message must be a JSON object");
  const Json* idMember = value.Find("id");
  // An id of the wrong type cannot be echoed back; the error then carries a null id.
  Json id = idMember != nullptr && validId(*idMember) ? *idMember : Json();
  const Json* version = value.Find("jsonrpc");
  if (version == nullptr || !version->IsString() || version->AsString() != "2.0") {
    return invalid("\"jsonrpc\" must be \"2.0\"", id);
  }
  if (idMember != nullptr && !validId(*idMember)) return invalid("\"id\" must be a string or a number");

  const Json* method = value.Find("method");
  if (method == nullptr) {
    if (idMember != nullptr && (value.Find("result") != nullptr || value.Find("error") != nullptr)) {
      return Message{MessageKind::kResponse, id, "", Json()};
    }
    return invalid("\"method\" is missing", id);
  }
  if (!method->IsString()) return invalid("\"method\" must be a string", id);

  Message message{idMember != nullptr ? MessageKind::kRequest : MessageKind::kNotification, id, method->AsString(),
                  Json()};
  // An explicit null params is treated like a missing one, so the message keeps a null params.
  if (const Json* params = value.Find("params"); params != nullptr && !params->IsNull()) {
    // Array params are refused with Invalid params rather than Invalid Request, and only a request
    // gets that reply; a notification with array params is dropped silently.
    if (params->IsArray()) {
      return ProtocolError{kInvalidParams, "Invalid params: params must be an object", id,
                           message.kind == MessageKind::kRequest};
    }
    if (!params->IsObject()) return invalid("\"params\" must be an object", id);
    message.params = *params;
  }
  return message;
}

Json ResultReply(const Json& id, Json result) {
  return Json::MakeRecord({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

Json ErrorReply(const Json& id, int code, std::string message) {
  Json::Members reply{{"jsonrpc", "2.0"}};
  // An id that could not be read is left out: MCP's schema (and so its SDKs) refuse a null id.
  if (!id.IsNull()) reply.emplace_back("id", id);
  reply.emplace_back("error", Json::MakeRecord({{"code", code}, {"message", std::move(message)}}));
  return Json::MakeRecord(std::move(reply));
}

Json Notification(std::string method, Json params) {
  return Json::MakeRecord({{"jsonrpc", "2.0"}, {"method", std::move(method)}, {"params", std::move(params)}});
}

// The quoted JSON text keeps ids of different types apart: the number 7 keys as 7 and the string
// "7" as "7" with its quotes. If writing fails, the key is "?".
std::string IdKey(const Json& id) {
  auto text = support::WriteJson(id);
  return text.ok() ? *text : std::string("?");
}

}  // namespace talvane::mcp
