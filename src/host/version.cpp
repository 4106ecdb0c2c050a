// The release of talvane's programs: the project version compiled into this one file.
#include "host/version.h"

#include "pluginbus/protocol_version.h"

namespace talvane::host {

std::string_view Version() { return TALVANE_VERSION; }

std::string VersionText(std::string_view program, std::string_view extraLines) {
  std::string text(program);
  text += ' ';
  text += Version();
  text += "\nplugin protocol version " + std::to_string(pluginbus::kProtocolVersion) + "\n";
  text += extraLines;
  return text;
}

}  // namespace talvane::host
