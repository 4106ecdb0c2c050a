// Reads a request's protocol version, capabilities and log level from _meta and adds resultType, serverInfo and caching hints to results.
#include "talvane_mcp/request_meta.h"

#include <utility>

#include "host/version.h"
#include "talvane_mcp/protocol.h"

namespace talvane::mcp {
namespace {

using support::Json;

// Returns _meta only when params is an object and its _meta is an object too. Any other shape
// counts as absent, so callers need a single null check.
const Json* metaOf(const Json& params) {
  const Json* meta = params.IsObject() ? params.Find("_meta") : nullptr;
  return meta != nullptr && meta->IsObject() ? meta : nullptr;
}

// The members of a result object in order, whether it was built as a record or a map.
Json::Members membersOf(const Json& object) {
  // A record already holds its members in insertion order. A map is copied member by member in its
  // own iteration order.
  if (object.IsRecord()) return object.AsRecord();
  Json::Members members;
  for (const auto& [key, value] : object.AsObject()) members.emplace_back(key, value);
  return members;
}

}  // namespace

// Only presence is tested, not type. A request whose _meta names a non-string version still
// counts, so ReadRequestProtocol sees it and refuses it with Invalid params.
bool NamesProtocolVersion(const Json& params) {
  const Json* meta = metaOf(params);
  return meta != nullptr && meta->Find(kMetaProtocolVersion) != nullptr;
}

// Built like ErrorReply, leaving out a null id. It adds data holding every supported version and
// the requested one echoed back, so the client can pick again.
Json UnsupportedVersionReply(const Json& id, std::string_view requested) {
  Json::Array supported;
  for (std::string_view version : SupportedProtocolVersions()) supported.emplace_back(version);
  Json::Members reply{{"jsonrpc", "2.0"}};
  if (!id.IsNull()) reply.emplace_back("id", id);
  reply.emplace_back("error", Json::MakeRecord({{"code", kUnsupportedProtocolVersion},
                                                {"message", "Unsupported protocol version"},
                                                {"data", Json::MakeRecord({{"supported", std::move(supported)},
                                                                           {"requested", requested}})}}));
  return Json::MakeRecord(std::move(reply));
}

// Checks in order: a version that is a string, then supported, then for a handshake version it
// returns at once without reading capabilities or log level. A stateless version must carry a
// capabilities object. Its log level is optional, but when present it must parse: a logLevel of 5
// or "verbose" gets Invalid params.
std::variant<RequestProtocol, Json> ReadRequestProtocol(const Json& id, const Json& params) {
  const Json* meta = metaOf(params);
  const Json* version = meta != nullptr ? meta->Find(kMetaProtocolVersion) : nullptr;
  if (version == nullptr || !version->IsString()) {
    return ErrorReply(id, kInvalidParams,
                      "Invalid params: _meta must name the protocol version as a string in " +
                          std::string(kMetaProtocolVersion));
  }
  if (!IsSupportedProtocolVersion(version->AsString())) return UnsupportedVersionReply(id, version->AsString());
  RequestProtocol protocol{version->AsString(), std::nullopt};
  if (!IsStatelessProtocolVersion(protocol.version)) return protocol;
  const Json* capabilities = meta->Find(kMetaClientCapabilities);
  if (capabilities == nullptr || !capabilities->IsObject()) {
    return ErrorReply(id, kInvalidParams,
                      "Invalid params: _meta must carry the client's capabilities as an object in " +
                          std::string(kMetaClientCapabilities));
  }
  if (const Json* level = meta->Find(kMetaLogLevel); level != nullptr) {
    protocol.logLevel = level->IsString() ? ParseClientLogLevel(level->AsString()) : std::nullopt;
    if (!protocol.logLevel) {
      return ErrorReply(id, kInvalidParams,
                        "Invalid params: " + std::string(kMetaLogLevel) +
                            " must be one of debug, info, notice, warning, error, critical, alert, emergency");
    }
  }
  return protocol;
}

// With withTitle the record reads name, title, version; without it, name and version.
Json ServerImplementation(bool withTitle) {
  Json::Members info{{"name", "talvane-mcp"}};
  if (withTitle) info.emplace_back("title", "Talvane desktop control");
  info.emplace_back("version", std::string(host::Version()));
  return Json::MakeRecord(std::move(info));
}

// Error replies have no result and pass through unchanged. A result is rebuilt with resultType
// first, any resultType it had dropped, and its own _meta members kept ahead of serverInfo.
Json StatelessReply(Json reply, bool cacheable) {
  const Json* result = reply.Find("result");
  if (result == nullptr || !result->IsObject()) return reply;
  Json::Members members;
  members.emplace_back("resultType", "complete");
  Json::Members meta;
  for (auto& [key, value] : membersOf(*result)) {
    if (key == "_meta" && value.IsObject()) {
      meta = membersOf(value);
    } else if (key != "resultType") {
      members.emplace_back(key, value);
    }
  }
  meta.emplace_back(std::string(kMetaServerInfo), ServerImplementation(true));
  members.emplace_back("_meta", Json::MakeRecord(std::move(meta)));
  if (cacheable) {
    members.emplace_back("ttlMs", kListTtlMs);
    // The same list for every caller of this server: nothing in it depends on who asks.
    members.emplace_back("cacheScope", "public");
  }
  // A reply with an object result came from ResultReply, which always sets id, so the dereference
  // has a member to read.
  return Json::MakeRecord({{"jsonrpc", "2.0"}, {"id", *reply.Find("id")}, {"result", Json::MakeRecord(std::move(members))}});
}

}  // namespace talvane::mcp
