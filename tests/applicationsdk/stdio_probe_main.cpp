// A child process for the stdio tests: serves an application with one extra capability on its standard input and output.
#include <cstdio>

#include "applicationsdk/application.h"

int main() {
  using namespace talvane;
  auto app = std::make_shared<applicationsdk::Application>(pluginsdk::NewToolPlugin("probe", {}));
  auto err = applicationsdk::ServeStdioWithCapabilities(support::Context::Background(), app, {"llm.complete"});
  if (err) {
    std::fprintf(stderr, "probe: %s\n", err->Message().c_str());
    return 1;
  }
  return 0;
}
