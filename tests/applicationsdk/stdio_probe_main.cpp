// A child process for the stdio tests: serves an application with one extra capability, and a tool that never returns, on its standard input and output.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "applicationsdk/application.h"

int main() {
  using namespace talvane;
  // "stuck" never returns and ignores its cancellation, like a desktop call that hangs.
  pluginsdk::ToolDef stuck;
  stuck.Name = "stuck";
  auto base = pluginsdk::NewToolPlugin(
      "probe", {pluginsdk::Tool{stuck, [](const support::Context&, const support::Json::Object&) -> pluginsdk::ExecuteResult {
                  for (;;) ::pause();
                }}});
  auto app = std::make_shared<applicationsdk::Application>(base);
  int status = 0;
  auto err = applicationsdk::ServeStdioWithCapabilities(support::Context::Background(), app, {"llm.complete"});
  if (err) {
    std::fprintf(stderr, "probe: %s\n", err->Message().c_str());
    status = 1;
  }
  // As the talvane entry does: threads that serving abandoned must not run under static destructors.
  if (pluginsdk::AbandonedTaskThreads() > 0) {
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}
