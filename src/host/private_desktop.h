// A private headless desktop for running a plugin: Xvfb on a free display number behind a cookie, with openbox when installed.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "host/child_process.h"
#include "support/context.h"
#include "support/error.h"

namespace talvane::host {

struct PrivateDesktopOptions {
  int width = 1280;
  int height = 800;
  // Start openbox when it is installed, so window operations find a window manager.
  bool windowManager = true;
  std::chrono::milliseconds startTimeout = std::chrono::seconds(20);
};

// An X server of its own for one run: Xvfb with XTEST, Xinerama and MIT-SHM on the first free
// display number from :100 on (never :0), reachable only with the random cookie in its
// authority file, and openbox when installed. Stop (or the destructor) ends openbox, the
// server (and with it every client left on it) and removes the authority file. Both programs
// are also killed by the kernel if the thread that started the desktop ends first, so a host
// killed outright leaves nothing running: start it from the thread that lives longest (main).
class PrivateDesktop {
 public:
  // Errors: "Xvfb is not installed ...", or why the server did not start, with its own words.
  static support::Result<std::unique_ptr<PrivateDesktop>> Start(const support::Context& ctx,
                                                                const PrivateDesktopOptions& options);
  ~PrivateDesktop();
  PrivateDesktop(const PrivateDesktop&) = delete;
  PrivateDesktop& operator=(const PrivateDesktop&) = delete;

  // ":N", the value for DISPLAY.
  const std::string& Display() const { return display_; }
  // The authority file holding the cookie (XAUTHORITY of every client).
  const std::string& AuthorityFile() const { return authFile_; }
  // What a program needs to run on this desktop: DISPLAY, XAUTHORITY and an X11 session type,
  // without a Wayland display.
  EnvChanges Env() const;
  // Whether openbox runs and has taken over the screen.
  bool HasWindowManager() const { return windowManager_ != nullptr; }
  // A note for the user when no window manager could be started, else empty.
  const std::string& WindowManagerNote() const { return windowManagerNote_; }

  // Nothing while the server runs; once it has ended (killed, crashed) or was stopped, an error
  // saying so, such as "the private desktop :100 has gone: its X server was killed by signal 9
  // (Killed)". Nothing may be started onto a desktop that has gone: the display number is free
  // for any other server. Thread-safe while Stop is not running.
  support::Status Alive() const;

  // Stops openbox and the server and removes the authority file; safe to repeat.
  void Stop();

 private:
  PrivateDesktop() = default;
  support::Status startServer(const support::Context& ctx, const PrivateDesktopOptions& options);
  void startWindowManager(const support::Context& ctx);

  std::string dir_;       // private directory of the authority file and the server's log
  std::string authFile_;
  std::string cookie_;    // 16 random bytes
  std::string display_;
  std::unique_ptr<ChildProcess> server_;
  std::unique_ptr<ChildProcess> windowManager_;
  std::string windowManagerNote_;
};

}  // namespace talvane::host
