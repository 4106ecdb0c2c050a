// Test fixture: a private headless sway as an unprivileged user, with foot terminals that write what they receive to files.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "x11/xserver.h"

namespace talvane::testing {

// The user a test run as root becomes before it starts sway (which refuses root) and everything
// in it; scripts/setup creates it, and the fixture does when it is missing.
inline constexpr const char* kWaylandTestUser = "talvane-wayland";

// When the process runs as root, becomes kWaylandTestUser for good (groups, group, user), with
// HOME in a fresh directory of its own. Returns false (the test fails) when that is not possible.
bool dropRootForWayland();

// A foot terminal running `cat` into a file, its terminal in raw mode, so the file holds exactly
// the bytes its keyboard input produced (Return as a carriage return, Ctrl+U as 0x15).
struct Receiver {
  std::string appID;
  std::string file;
  ChildProcess* process = nullptr;
  // The file's contents once they are at least `bytes` long (bounded by `timeout`), else what
  // the file holds then.
  std::string WaitForBytes(size_t bytes, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
};

// sway on the headless backend with the pixman renderer and no input devices, one output of the
// size asked for, a private runtime directory and session bus. Start fails the calling test when
// sway does not come up.
class SwaySession {
 public:
  static std::unique_ptr<SwaySession> Start(int width = 1280, int height = 720);
  ~SwaySession();
  SwaySession(const SwaySession&) = delete;
  SwaySession& operator=(const SwaySession&) = delete;

  // XDG_RUNTIME_DIR, WAYLAND_DISPLAY, SWAYSOCK and the bus, for Spawn and Run.
  EnvAdditions env() const;
  // Puts env() into this process's environment and takes DISPLAY out, so the backend under test
  // finds this compositor and no X server.
  void UseInThisProcess() const;
  const std::string& dir() const { return dir_; }
  const std::string& swaySocket() const { return swaySock_; }

  // Runs swaymsg against this sway; its standard output.
  std::string Msg(const std::vector<std::string>& args) const;
  // Runs a command with env() to its end.
  CommandOutput Run(const std::vector<std::string>& argv, const std::string& input = "") const;
  // Starts a client with env(); killed when the session ends.
  ChildProcess& StartClient(const std::vector<std::string>& argv);

  // Starts a foot receiver with this app ID (also its title) and waits until sway focuses it and
  // its `cat` has opened the file. Fails the calling test when it does not within 20 s.
  Receiver StartReceiver(const std::string& appID);
  // Waits until swaymsg's tree says the window with this app ID has the focus.
  bool WaitForFocus(const std::string& appID, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Whether the window with this app ID is focused, from swaymsg -t get_tree.
  bool Focused(const std::string& appID) const;

 private:
  SwaySession() = default;
  std::string dir_, runtime_, waylandDisplay_, swaySock_, bus_;
  ChildProcess busDaemon_;
  ChildProcess sway_;
  std::vector<std::unique_ptr<ChildProcess>> clients_;
};

}  // namespace talvane::testing
