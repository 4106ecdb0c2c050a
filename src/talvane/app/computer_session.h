// The per-load session: output directory, limits and switches read from the configuration, and the action lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "support/error.h"
#include "support/json.h"
#include "talvane/app/backend.h"

namespace talvane::app {

inline constexpr int64_t kDefaultMaxTypeChars = 20000;
inline constexpr int64_t kDefaultMaxScreenshotPixels = 100000000;

// The settings of one load. Made whole by newComputerSession and not changed
// afterwards; only the action lock it shares changes state. Shared by the calls
// that obtained it, so a call keeps its session even if a reload replaces it
// meanwhile.
struct computerSession {
  std::shared_ptr<desktopBackend> backend;  // shared with the application and every other session
  std::string outputDir;                    // exists once the session exists
  bool readOnly = false;                    // refuse every desktop-changing tool
  bool allowProcessTermination = false;
  // The element tools switch the desktop session's accessibility on when it is off (Qt and
  // Chromium serve their tree only then); never off.
  bool enableAccessibility = true;
  int64_t maxTypeChars = kDefaultMaxTypeChars;                // always >= 1
  int64_t maxScreenshotPixels = kDefaultMaxScreenshotPixels;  // always >= 1
  // Held for the whole of every tool call (withSession), so one tool at a time
  // drives the desktop and the backend's state. It is the application's one lock,
  // shared by every session it builds: a call on a session that a reload or an
  // update has replaced still excludes the calls on the new one.
  std::shared_ptr<std::mutex> actionMu;

  // Empty when writable; otherwise "<name> is disabled because this instance
  // was opened with read_only=true".
  support::Status requireWritable(std::string_view name) const;
};

// $HOME/.yarvex/application-data/talvane/<sanitized instance>, cleaned; HOME
// unset or blank counts as ".".
std::string defaultOutputDir(std::string_view instance);

// Builds a session from a load or update configuration (keys "output_dir",
// "max_type_chars", "max_screenshot_pixels", "read_only",
// "allow_process_termination", "enable_accessibility"; missing keys take their defaults) and creates
// its output directory. `actionMu` is the lock of every session over `backend`
// (the application's); it must not be null. Errors: "desktop backend is
// unavailable", "create output directory: <cause>". The instance ID comes from
// YARVEX_APPLICATION_INSTANCE_ID (trimmed; "talvane" when empty), read anew each time.
support::Result<std::shared_ptr<computerSession>> newComputerSession(std::shared_ptr<desktopBackend> backend,
                                                                     std::shared_ptr<std::mutex> actionMu,
                                                                     const support::Json::Object& config);

}  // namespace talvane::app
