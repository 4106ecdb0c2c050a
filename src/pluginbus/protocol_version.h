// The version of the plugin bus protocol: the plugin sends it in its hello, the host in its answer.
#pragma once

#include <cstdint>

namespace talvane::pluginbus {

inline constexpr int64_t kProtocolVersion = 1;

}  // namespace talvane::pluginbus
