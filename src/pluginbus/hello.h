// The records of the system.hello handshake: what the plugin asks for and what the host grants.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "support/json_record.h"

namespace talvane::pluginbus {

// The params of the system.hello call.
struct HelloRequest {
  std::string PluginID;
  std::string Name;
  std::string Version;
  int64_t ProtocolVersion = 0;
  std::string Transport;
  std::vector<std::string> CapsWanted;
  std::vector<std::string> CapsProvides;
};

// The host's answer to system.hello. Only CapsGranted is used; the frame limit
// stays fixed whatever MaxFrameBytes says.
struct HelloResponse {
  int64_t ProtocolVersion = 0;
  std::string ServerVersion;
  std::string ServerTime;
  std::vector<std::string> CapsGranted;
  int64_t HeartbeatInterval = 0;
  int64_t MaxFrameBytes = 0;
};

}  // namespace talvane::pluginbus

namespace talvane::support {

template <>
struct JsonRecord<pluginbus::HelloRequest> {
  using T = pluginbus::HelloRequest;
  static constexpr std::string_view kName = "HelloRequest";
  static constexpr auto kFields = std::make_tuple(
      Field("plugin_id", &T::PluginID), Field("name", &T::Name, Omit::kEmpty),
      Field("version", &T::Version, Omit::kEmpty), Field("protocol_version", &T::ProtocolVersion, Omit::kEmpty),
      Field("transport", &T::Transport, Omit::kEmpty), Field("caps_want", &T::CapsWanted, Omit::kEmpty),
      Field("caps_provides", &T::CapsProvides, Omit::kEmpty));
};

template <>
struct JsonRecord<pluginbus::HelloResponse> {
  using T = pluginbus::HelloResponse;
  static constexpr std::string_view kName = "HelloResponse";
  static constexpr auto kFields = std::make_tuple(
      Field("protocol_version", &T::ProtocolVersion), Field("server_version", &T::ServerVersion),
      Field("server_time", &T::ServerTime), Field("caps_granted", &T::CapsGranted),
      Field("heartbeat_interval", &T::HeartbeatInterval), Field("max_frame_bytes", &T::MaxFrameBytes));
};

}  // namespace talvane::support
