// The per-load session: output directory, limits and switches read from the configuration, over the application's action lock.
#include "talvane/app/computer_session.h"

#include <cassert>
#include <cstdlib>
#include <utility>

#include "talvane/app/arguments.h"
#include "talvane/app/output_paths.h"
#include "talvane/app/text.h"

namespace talvane::app {

support::Status computerSession::requireWritable(std::string_view name) const {
  if (!readOnly) return {};
  return support::Error::New(std::string(name) + " is disabled because this instance was opened with read_only=true");
}

// HOME is read anew on every call, so a change to it between loads moves the default directory of
// the next session.
std::string defaultOutputDir(std::string_view instance) {
  const char* env = std::getenv("HOME");
  std::string home = env ? std::string(env) : std::string();
  // The blank test trims only for the check: a HOME with spaces around a real path is joined as it
  // stands.
  if (trimSpace(home).empty()) home = ".";
  return joinPath(home, ".yarvex/application-data/talvane/" + sanitizePathSegment(instance));
}

support::Result<std::shared_ptr<computerSession>> newComputerSession(std::shared_ptr<desktopBackend> backend,
                                                                     std::shared_ptr<std::mutex> actionMu,
                                                                     const support::Json::Object& config) {
  // The assert is compiled out under NDEBUG, so the non-null precondition rests with the caller;
  // the application passes its own lock here.
  assert(actionMu != nullptr);
  // Checked before any directory is made, so a load without a backend creates nothing on disk.
  if (!backend) return support::Error::New("desktop backend is unavailable");

  const char* env = std::getenv("YARVEX_APPLICATION_INSTANCE_ID");
  std::string instance = trimSpace(env ? env : "");
  if (instance.empty()) instance = "talvane";

  auto session = std::make_shared<computerSession>();
  session->backend = std::move(backend);
  session->actionMu = std::move(actionMu);
  // The default path is built even when output_dir is given, and expandHome applies to either
  // form.
  session->outputDir = expandHome(stringValue(config, "output_dir", defaultOutputDir(instance)));
  if (auto err = makeDirectories(session->outputDir)) return err->Wrap("create output directory");

  // Zero or negative limits fall back to the defaults, which keeps both fields at least 1:
  // max_type_chars -5 gives 20000.
  session->maxTypeChars = intValue(config, "max_type_chars", kDefaultMaxTypeChars);
  if (session->maxTypeChars <= 0) session->maxTypeChars = kDefaultMaxTypeChars;
  session->maxScreenshotPixels = intValue(config, "max_screenshot_pixels", kDefaultMaxScreenshotPixels);
  if (session->maxScreenshotPixels <= 0) session->maxScreenshotPixels = kDefaultMaxScreenshotPixels;
  session->readOnly = boolValue(config, "read_only", false);
  session->allowProcessTermination = boolValue(config, "allow_process_termination", false);
  session->enableAccessibility = boolValue(config, "enable_accessibility", true);
  return session;
}

}  // namespace talvane::app
