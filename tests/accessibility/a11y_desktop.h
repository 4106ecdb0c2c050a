// Test fixture: a private desktop with accessibility (Xvfb, openbox, a session bus whose activation starts at-spi2-core) and its applications.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/test_env.h"
#include "support/json.h"
#include "x11/xserver.h"

namespace talvane::testing {

// Xvfb with openbox, a private session bus (at-spi-bus-launcher and the registry are activated
// through it, and end with it), and the environment of the test process pointed at both.
class A11yDesktop {
 public:
  // Fails the calling test when a part cannot start. With `publishBusOnScreen` false the
  // accessibility bus is not announced on the X root window (its launcher runs without DISPLAY),
  // so toolkits learn of it only through the session bus.
  static std::unique_ptr<A11yDesktop> Start(bool publishBusOnScreen = true);
  ~A11yDesktop();

  XServer& x() { return *x_; }
  // The environment for an application of this desktop.
  EnvAdditions env() const;
  const std::string& scratch() const { return scratch_.path(); }

  // Starts a fixture script (python3 from Debian, which has the gi and PyQt5 modules) that logs
  // its events to a file of its own, and waits for its "ready" event.
  struct App {
    ChildProcess* process = nullptr;
    std::string log;
  };
  App StartFixture(const std::string& script, const std::vector<std::string>& args = {});

  // The events the application logged, one JSON object each.
  static std::vector<support::Json::Object> Events(const std::string& log);
  // Waits (bounded) until the log holds an event for which `match` is true; returns it or null.
  static support::Json WaitForEvent(const std::string& log, const std::function<bool(const support::Json::Object&)>& match,
                                    std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  A11yDesktop() = default;
  app::testing::ScratchDir scratch_;
  app::testing::EnvGuard env_;
  std::unique_ptr<XServer> x_;
  ChildProcess bus_;
  std::string address_;
  int fixtures_ = 0;
};

}  // namespace talvane::testing
