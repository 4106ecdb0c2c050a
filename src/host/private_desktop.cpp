// A private headless desktop: Xvfb started with -displayfd on a free display number and a cookie file, openbox, an orderly stop.
#include "host/private_desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace talvane::host {
namespace {

using support::Context;
using support::Error;
using namespace std::chrono_literals;

constexpr char kCookieName[] = "MIT-MAGIC-COOKIE-1";
constexpr int kFirstDisplay = 100;  // :0 and the low numbers belong to real sessions
// With kFirstDisplay this gives display numbers 100 to 1099.
constexpr int kDisplaySpan = 1000;
// At most 24 numbers are tried, taken ones included, all under one startTimeout.
constexpr int kAttempts = 24;

// One entry of an X authority file: FamilyWild with an empty address and an empty display
// number, which clients match for any display, followed by the cookie.
std::string authorityEntry(const std::string& cookie) {
  // Each field is prefixed with its length as two big-endian bytes. Example: the 16-byte cookie
  // gets 0x00 0x10, the 18-character cookie name 0x00 0x12, and the whole entry is 2+2+2+20+18 =
  // 44 bytes.
  auto counted = [](std::string_view bytes) {
    std::string out{static_cast<char>(bytes.size() >> 8), static_cast<char>(bytes.size() & 0xFF)};
    return out + std::string(bytes);
  };
  std::string entry = {'\xFF', '\xFF'};  // FamilyWild
  entry += counted("") + counted("") + counted(kCookieName) + counted(cookie);
  return entry;
}

support::Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
    // resumes where it stopped until all n bytes are filled.
    const ssize_t got = ::getrandom(out.data() + done, n - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Error::New(std::string("random cookie: ") + std::strerror(errno));
    done += static_cast<size_t>(got);
  }
  return out;
}

bool displayLooksTaken(int number) {
  const std::string n = std::to_string(number);
  // A lock file or socket for that number means a server holds or held it. The test is only a
  // hint: another server can take the number between this check and the start, and the caller's
  // loop then moves on to the next number.
  return ::access(("/tmp/.X" + n + "-lock").c_str(), F_OK) == 0 ||
         ::access(("/tmp/.X11-unix/X" + n).c_str(), F_OK) == 0;
}

// The last non-empty line of a log file, for error texts.
std::string lastLogLine(const std::string& path) {
  std::ifstream in(path);
  std::string line, last;
  while (std::getline(in, line)) {
    // Lines of only spaces, tabs or CR are skipped; a missing or empty file yields an empty
    // string.
    if (line.find_first_not_of(" \t\r") != std::string::npos) last = line;
  }
  return last;
}

std::string pathValue(const EnvChanges& env) { return ChildEnvValue(env, "PATH").value_or(""); }

}  // namespace

support::Result<std::unique_ptr<PrivateDesktop>> PrivateDesktop::Start(const Context& ctx,
                                                                       const PrivateDesktopOptions& options) {
  if (options.width < 1 || options.height < 1 || options.width > 16384 || options.height > 16384) {
    return Error::New("desktop size must be between 1x1 and 16384x16384");
  }
  // Owned from here on: any error return destroys the desktop, whose destructor calls Stop and so
  // removes the directory and whatever was started.
  std::unique_ptr<PrivateDesktop> desktop(new PrivateDesktop());
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/talvane-desktop-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so pattern then holds the created directory's path.
  if (::mkdtemp(pattern.data()) == nullptr) return Error::New("private directory " + pattern + ": " + std::strerror(errno));
  desktop->dir_ = pattern;

  auto cookie = randomBytes(16);
  if (!cookie) return cookie.error();
  desktop->cookie_ = *cookie;
  desktop->authFile_ = desktop->dir_ + "/Xauthority";
  {
    // O_EXCL in the fresh directory means the file is created here, and mode 0600 limits it to
    // this user.
    const int fd = ::open(desktop->authFile_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Error::New(desktop->authFile_ + ": " + std::strerror(errno));
    const std::string entry = authorityEntry(desktop->cookie_);
    const bool written = ::write(fd, entry.data(), entry.size()) == static_cast<ssize_t>(entry.size());
    ::close(fd);
    if (!written) return Error::New(desktop->authFile_ + ": short write");
  }

  if (auto err = desktop->startServer(ctx, options)) return *err;
  if (options.windowManager) desktop->startWindowManager(ctx);
  // A context that ended during start-up still fails the start, and the destructor then stops the
  // desktop.
  if (auto err = ctx.Err()) return *err;
  return desktop;
}

support::Status PrivateDesktop::startServer(const Context& ctx, const PrivateDesktopOptions& options) {
  auto xvfb = FindExecutable("Xvfb", pathValue({}));
  if (!xvfb) return Error::New("Xvfb is not installed (on Debian: apt-get install xvfb)");

  std::random_device seed;
  // A random starting offset spreads concurrent hosts over the range. Example: first 998 tries
  // 1098, 1099, then wraps to 100, 101.
  const int first = static_cast<int>(seed() % kDisplaySpan);
  const std::string log = dir_ + "/Xvfb.log";
  std::string lastFailure = "no free display number";
  const auto deadline = support::Clock::now() + options.startTimeout;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const int number = kFirstDisplay + (first + attempt) % kDisplaySpan;
    // A taken number still uses up one of the kAttempts.
    if (displayLooksTaken(number)) continue;
    int ready[2];
    // The pipe is Xvfb's readiness channel. O_CLOEXEC keeps it out of other children, and the
    // write end is handed to this one as keepFd.
    if (::pipe2(ready, O_CLOEXEC) != 0) return Error::New(std::string("pipe: ") + std::strerror(errno));
    ChildOptions child{.argv = {*xvfb, ":" + std::to_string(number), "-displayfd", std::to_string(ready[1]), "-auth",
                                authFile_, "-nolisten", "tcp", "-noreset", "+extension", "XTEST", "+xinerama",
                                "-screen", "0",
                                std::to_string(options.width) + "x" + std::to_string(options.height) + "x24"},
                       .err = ChildStream::kFile,
                       .errPath = log,
                       .keepFd = ready[1],
                       .dieWithParentThread = true};
    auto started = ChildProcess::Start(child);
    ::close(ready[1]);
    if (!started) {
      ::close(ready[0]);
      return started.error().Wrap("start Xvfb");
    }
    // Xvfb writes its display number to the descriptor once it accepts connections.
    std::string written;
    // Polls in 50 ms steps so the shared deadline and ctx are re-checked while Xvfb starts;
    // partial reads are gathered until the newline arrives.
    while (written.find('\n') == std::string::npos && support::Clock::now() < deadline && !ctx.Done()) {
      pollfd p{ready[0], POLLIN, 0};
      const int r = ::poll(&p, 1, 50);
      if (r < 0 && errno != EINTR) break;
      if (r <= 0) continue;
      char buffer[32];
      const ssize_t n = ::read(ready[0], buffer, sizeof buffer);
      if (n <= 0) break;  // the server ended before it was ready
      written.append(buffer, static_cast<size_t>(n));
    }
    ::close(ready[0]);
    if (written.find('\n') != std::string::npos) {
      server_ = std::move(*started);
      // atoi reads the leading digits, so "107\n" becomes ":107".
      display_ = ":" + std::to_string(std::atoi(written.c_str()));
      return {};
    }
    (*started)->Stop(SIGKILL, 0ms);
    if (auto err = ctx.Err()) return *err;
    if (support::Clock::now() >= deadline) {
      // Whole seconds, truncated: a 2500 ms limit reads "2s".
      return Error::New("Xvfb did not start within " + std::to_string(options.startTimeout.count() / 1000) + "s");
    }
    // Most often another server took the number first; anything else shows in its log.
    lastFailure = lastLogLine(log);
  }
  return Error::New("Xvfb did not start: " + lastFailure);
}

// Failures here are not errors: each leaves a note in windowManagerNote_, and the desktop runs
// without a window manager.
void PrivateDesktop::startWindowManager(const Context& ctx) {
  auto openbox = FindExecutable("openbox", pathValue({}));
  if (!openbox) {
    windowManagerNote_ = "openbox is not installed, so the private desktop has no window manager "
                         "(on Debian: apt-get install openbox)";
    return;
  }
  // Started with the desktop's own environment, so it connects to this display with this cookie
  // file.
  ChildOptions child{.argv = {*openbox, "--sm-disable"},
                     .env = Env(),
                     .err = ChildStream::kFile,
                     .errPath = dir_ + "/openbox.log",
                     .dieWithParentThread = true};
  auto started = ChildProcess::Start(child);
  if (!started) {
    windowManagerNote_ = "openbox did not start: " + started.error().Message();
    return;
  }

  // openbox has taken over once it names its check window on the root (_NET_SUPPORTING_WM_CHECK).
  xcb_auth_info_t auth{static_cast<int>(sizeof kCookieName - 1), const_cast<char*>(kCookieName),
                       static_cast<int>(cookie_.size()), cookie_.data()};
  // The name length excludes the terminating NUL (sizeof - 1). xcb returns a connection object
  // even when connecting fails, which is why xcb_disconnect below runs either way.
  xcb_connection_t* conn = xcb_connect_to_display_with_auth_info(display_.c_str(), &auth, nullptr);
  bool ready = false;
  if (xcb_connection_has_error(conn) == 0) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
    constexpr char kCheck[] = "_NET_SUPPORTING_WM_CHECK";
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, sizeof kCheck - 1, kCheck), nullptr);
    const auto deadline = support::Clock::now() + 10s;
    // Polls every 20 ms for up to 10 s, stopping early if the context ends or openbox exits; a
    // failed atom lookup skips the loop and leaves ready false.
    while (atom != nullptr && !ready && support::Clock::now() < deadline && !ctx.Done() && !(*started)->Exited()) {
      xcb_get_property_reply_t* prop =
          xcb_get_property_reply(conn, xcb_get_property(conn, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
      // A 4-byte value is one window ID, the sign that openbox has set its check window.
      ready = prop != nullptr && xcb_get_property_value_length(prop) == 4;
      std::free(prop);
      if (!ready) (void)support::SleepFor(ctx, 20ms);
    }
    std::free(atom);
  }
  xcb_disconnect(conn);
  if (!ready) {
    const std::string why = lastLogLine(dir_ + "/openbox.log");
    windowManagerNote_ = "openbox did not take over the private desktop" + (why.empty() ? "" : ": " + why);
    (*started)->Stop(SIGTERM, 2s);
    return;
  }
  windowManager_ = std::move(*started);
}

EnvChanges PrivateDesktop::Env() const {
  return {{"DISPLAY", display_},
          {"XAUTHORITY", authFile_},
          {"XDG_SESSION_TYPE", std::string("x11")},
          {"WAYLAND_DISPLAY", std::nullopt}};
}

support::Status PrivateDesktop::Alive() const {
  const std::string name = "the private desktop " + display_;
  // server_ is null once Stop has run, so a stopped desktop reports that rather than probing an
  // exited process.
  if (server_ == nullptr) return support::Error::New(name + " has been stopped");
  if (auto ended = server_->Exited()) return support::Error::New(name + " has gone: its X server " + ended->Describe());
  return std::nullopt;
}

void PrivateDesktop::Stop() {
  // The window manager goes first, then the server. The resets and the cleared dir_ make a second
  // call, such as the destructor's after an explicit Stop, do nothing.
  if (windowManager_ != nullptr) windowManager_->Stop(SIGTERM, 2s);
  windowManager_.reset();
  // Clients still connected (programs launched on the desktop) end with the server.
  if (server_ != nullptr) server_->Stop(SIGTERM, 3s);
  server_.reset();
  if (!dir_.empty()) {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing, which matters because the
    // destructor calls Stop.
    std::filesystem::remove_all(dir_, ignored);
    dir_.clear();
  }
}

PrivateDesktop::~PrivateDesktop() { Stop(); }

}  // namespace talvane::host
