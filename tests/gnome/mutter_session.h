// Test fixture: a private headless mutter (GNOME's compositor) with its session bus and PipeWire, and foot terminals that write what they receive to files.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "x11/xserver.h"

namespace talvane::testing {

// A foot terminal running `cat` into a file, its terminal in raw mode, so the file holds exactly
// the bytes its keyboard input produced (Return as a carriage return, Ctrl+U as 0x15), and with
// focus reporting on, so the file also says when the window gains ("\e[I") and loses ("\e[O")
// the keyboard focus: Mutter's focus seen from outside.
struct FootReceiver {
  std::string appID;
  std::string file;
  // The typed bytes (the file without the focus reports) once they are at least `bytes` long
  // (bounded by `timeout`), else what the file holds then.
  std::string WaitForBytes(size_t bytes, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
  // Whether the last focus report says the window has the focus.
  bool Focused() const;
  // Waits until Focused() (bounded by `timeout`).
  bool WaitForFocus(std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
};

// mutter --headless on Wayland only, with one virtual monitor of the size asked for, a private
// runtime directory, session bus, and PipeWire with WirePlumber (the screen cast streams need them). Runs as root
// too (mutter does not refuse it). Start fails the calling test when mutter does not come up.
class MutterSession {
 public:
  static std::unique_ptr<MutterSession> Start(int width = 1280, int height = 800);
  ~MutterSession();
  MutterSession(const MutterSession&) = delete;
  MutterSession& operator=(const MutterSession&) = delete;

  // XDG_RUNTIME_DIR, WAYLAND_DISPLAY, the bus and XDG_SESSION_TYPE, for Spawn and Run.
  EnvAdditions env() const;
  // Puts env() into this process's environment and takes DISPLAY out, so the backend under test
  // finds this compositor and no X server.
  void UseInThisProcess() const;
  const std::string& dir() const { return dir_; }

  // Runs a command with env() to its end.
  CommandOutput Run(const std::vector<std::string>& argv, const std::string& input = "") const;
  // Starts a client with env(); killed when the session ends.
  ChildProcess& StartClient(const std::vector<std::string>& argv);
  // Starts a foot receiver with this app ID and waits until its `cat` has opened the file. `extra`
  // goes to foot before the command (a size, --maximized). Mutter reports the focus to clients
  // only while the seat has a keyboard: on this headless mutter, while a RemoteDesktop session is
  // open.
  FootReceiver StartReceiver(const std::string& appID, const std::vector<std::string>& extra = {});
  // Ends every client started so far.
  void StopClients();

  // The RemoteDesktop session objects Mutter serves now, from busctl's tree of the service.
  std::vector<std::string> RemoteDesktopSessions() const;

 private:
  MutterSession() = default;
  std::string dir_, runtime_, waylandDisplay_, bus_;
  ChildProcess busDaemon_;
  ChildProcess pipewire_;
  ChildProcess wireplumber_;
  ChildProcess mutter_;
  std::vector<std::unique_ptr<ChildProcess>> clients_;
};

}  // namespace talvane::testing
