// Process entry: serves the desktop application on standard input and output.
#include <csignal>
#include <cstdio>
#include <string>

#include "applicationsdk/application.h"
#include "support/context.h"
#include "talvane/computer_application.h"
#include "talvane/x11/robot_backend.h"

int main() {
  // A host that goes away must not kill the process on the next write; the write fails instead.
  std::signal(SIGPIPE, SIG_IGN);

  auto app = talvane::app::newComputerApplicationWithBackend(talvane::x11::NewRobotBackend());
  if (auto err = talvane::applicationsdk::ServeStdioWithCapabilities(talvane::support::Context::Background(), app, {})) {
    const std::string line = "talvane application: " + err->Message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  return 0;
}
