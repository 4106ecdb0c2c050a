// Test fixture: a private desktop with accessibility (Xvfb, openbox, a session bus whose activation starts at-spi2-core) and its applications.
#include "accessibility/a11y_desktop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace talvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A session bus of its own that activates the services installed on the system (org.a11y.Bus).
const char* const kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@DIR@/bus</listen>
  <auth>EXTERNAL</auth>
  <standard_session_servicedirs/>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Looks every 10 ms, up to 1000 times (about ten seconds); the last check is made after the loop,
// so a file that appears during the final sleep still counts.
bool waitForFile(const fs::path& path) {
  for (int i = 0; i < 1000 && !fs::exists(path); ++i) std::this_thread::sleep_for(10ms);
  return fs::exists(path);
}

}  // namespace

// Returns null only when the X server cannot start; failures after that are recorded as test
// failures and the desktop is still returned.
std::unique_ptr<A11yDesktop> A11yDesktop::Start(bool publishBusOnScreen) {
  std::unique_ptr<A11yDesktop> d(new A11yDesktop());
  d->x_ = XServer::Start();
  if (!d->x_) return nullptr;
  EXPECT_TRUE(d->x_->StartWindowManager());
  std::string config = kBusConfig;
  // 5 is the length of "@DIR@"; only its first occurrence is replaced, the one in <listen>.
  config.replace(config.find("@DIR@"), 5, d->scratch_.path());
  std::ofstream(d->scratch_ / "bus.conf") << config;
  const std::string runtime = d->scratch_ / "runtime";
  ::mkdir(runtime.c_str(), 0700);
  EnvAdditions busEnv{"XDG_RUNTIME_DIR=" + runtime};
  if (publishBusOnScreen) busEnv.push_back("DISPLAY=" + d->x_->display());
  // Unset here so the daemon, and every service it activates, gets DISPLAY only through busEnv and
  // no accessibility bus address from the test process.
  d->env_.Unset("DISPLAY");
  d->env_.Unset("AT_SPI_BUS_ADDRESS");
  d->bus_ = Spawn({"dbus-daemon", "--config-file=" + (d->scratch_ / "bus.conf"), "--nofork"}, busEnv);
  // The daemon creates the socket file when it listens, so its appearance means the bus is up.
  EXPECT_TRUE(waitForFile(d->scratch_ / "bus")) << "dbus-daemon did not start";
  d->address_ = "unix:path=" + (d->scratch_ / "bus");
  // From here the test process itself is pointed at the private bus and display.
  d->env_.Set("DBUS_SESSION_BUS_ADDRESS", d->address_);
  d->env_.Set("DISPLAY", d->x_->display());
  d->env_.Set("XDG_RUNTIME_DIR", runtime);
  d->env_.Set("XDG_SESSION_TYPE", "x11");
  return d;
}

A11yDesktop::~A11yDesktop() {
  // The launcher, the accessibility bus and the registry end when the session bus goes.
  bus_.Stop(SIGTERM);
}

EnvAdditions A11yDesktop::env() const {
  return {"DISPLAY=" + x_->display(), "DBUS_SESSION_BUS_ADDRESS=" + address_,
          "XDG_RUNTIME_DIR=" + scratch_.path() + "/runtime"};
}

A11yDesktop::App A11yDesktop::StartFixture(const std::string& script, const std::vector<std::string>& args) {
  App app;
  // Each fixture logs to a file numbered by its start order: fixture-1.log, fixture-2.log and so
  // on.
  app.log = scratch_ / ("fixture-" + std::to_string(++fixtures_) + ".log");
  // The log path is the script's first argument, before `args`.
  std::vector<std::string> argv{"/usr/bin/python3", std::string(TALVANE_A11Y_FIXTURES) + "/" + script, app.log};
  argv.insert(argv.end(), args.begin(), args.end());
  app.process = &x_->StartClient(argv, env());
  EXPECT_FALSE(WaitForEvent(app.log, [](const support::Json::Object& e) {
                 auto it = e.find("event");
                 return it != e.end() && it->second.IsString() && it->second.AsString() == "ready";
               }).IsNull())
      << script << " did not start";
  return app;
}

// Reads the whole log again on each call; lines that are not a JSON object, such as a half-written
// last line, are skipped.
std::vector<support::Json::Object> A11yDesktop::Events(const std::string& log) {
  std::vector<support::Json::Object> out;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    auto parsed = support::ParseJson(line);
    if (parsed.ok() && parsed->IsObject()) out.push_back(parsed->AsObject());
  }
  return out;
}

// Rescans the log every 20 ms and returns the first matching event in file order; the log is
// scanned before the deadline is checked, so even a zero limit looks once.
support::Json A11yDesktop::WaitForEvent(const std::string& log,
                                        const std::function<bool(const support::Json::Object&)>& match,
                                        std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (const auto& e : Events(log)) {
      if (match(e)) return support::Json(e);
    }
    if (std::chrono::steady_clock::now() >= deadline) return support::Json();
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace talvane::testing
