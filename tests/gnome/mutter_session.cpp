// Test fixture: headless mutter with a private session bus and PipeWire, foot receivers, and the RemoteDesktop sessions busctl sees.
#include "gnome/mutter_session.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string_view>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

namespace talvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

}  // namespace

constexpr std::string_view kFocusIn = "\x1b[I", kFocusOut = "\x1b[O";

std::string withoutFocusReports(std::string text) {
  for (std::string_view report : {kFocusIn, kFocusOut}) {
    for (size_t at; (at = text.find(report)) != std::string::npos;) text.erase(at, report.size());
  }
  return text;
}

std::string FootReceiver::WaitForBytes(size_t bytes, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  std::string got;
  for (;;) {
    got = withoutFocusReports(readFile(file));
    if (got.size() >= bytes || Clock::now() >= deadline) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool FootReceiver::Focused() const {
  const std::string text = readFile(file);
  const size_t in = text.rfind(kFocusIn), out = text.rfind(kFocusOut);
  return in != std::string::npos && (out == std::string::npos || out < in);
}

bool FootReceiver::WaitForFocus(std::chrono::milliseconds timeout) const {
  return waitFor([this] { return Focused(); }, timeout);
}

std::unique_ptr<MutterSession> MutterSession::Start(int width, int height) {
  std::unique_ptr<MutterSession> s(new MutterSession());
  char dir[] = "/tmp/talvane-mutter-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return nullptr;
  }
  s->dir_ = dir;
  s->runtime_ = s->dir_ + "/run";
  ::mkdir(s->runtime_.c_str(), 0700);
  s->bus_ = "unix:path=" + s->dir_ + "/bus";
  s->waylandDisplay_ = "talvane-mutter";
  // The services the bus starts (the accessibility bus launcher) keep their sockets in this
  // session's runtime directory, not in one that a session beside it shares.
  s->busDaemon_ = Spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + s->bus_},
                        {"XDG_RUNTIME_DIR=" + s->runtime_});
  if (!waitFor([&] { return std::filesystem::exists(s->dir_ + "/bus"); }, std::chrono::seconds(10))) {
    ADD_FAILURE() << "the session bus did not start";
    return nullptr;
  }
  // Mutter's settings from a key file of this session: key repeat off, so a key whose release a
  // loaded machine delays is still typed once (the terminal, not Mutter, repeats held keys).
  const std::string config = s->dir_ + "/config";
  std::filesystem::create_directories(config + "/glib-2.0/settings");
  {
    std::ofstream out(config + "/glib-2.0/settings/keyfile");
    out << "[org/gnome/desktop/peripherals/keyboard]\nrepeat=false\n";
  }
  const EnvAdditions env{"XDG_RUNTIME_DIR=" + s->runtime_, "DBUS_SESSION_BUS_ADDRESS=" + s->bus_,
                         "XDG_CONFIG_HOME=" + config, "GSETTINGS_BACKEND=keyfile", "XDG_SESSION_TYPE=wayland",
                         "DISPLAY=", "WAYLAND_DISPLAY="};
  s->pipewire_ = Spawn({"pipewire"}, env);
  if (!waitFor([&] { return std::filesystem::exists(s->runtime_ + "/pipewire-0"); }, std::chrono::seconds(10))) {
    ADD_FAILURE() << "PipeWire did not start";
    return nullptr;
  }
  // The session manager links a consumer to Mutter's stream nodes, as on a desktop.
  s->wireplumber_ = Spawn({"wireplumber"}, env);
  s->mutter_ = Spawn({"mutter", "--headless", "--wayland", "--no-x11",
                      "--virtual-monitor", std::to_string(width) + "x" + std::to_string(height),
                      "--wayland-display=" + s->waylandDisplay_},
                     env);
  // Ready once its socket is there and its RemoteDesktop has an owner on the bus.
  const bool up = waitFor(
      [&] {
        if (!s->mutter_.running()) return true;
        if (!std::filesystem::exists(s->runtime_ + "/" + s->waylandDisplay_)) return false;
        return s->Run({"busctl", "--user", "status", "org.gnome.Mutter.RemoteDesktop"}).status == 0;
      },
      std::chrono::seconds(30));
  if (!up || !s->mutter_.running()) {
    ADD_FAILURE() << "mutter did not start";
    return nullptr;
  }
  return s;
}

MutterSession::~MutterSession() {
  clients_.clear();
  mutter_.Stop(SIGTERM);
  wireplumber_.Stop(SIGTERM);
  pipewire_.Stop(SIGTERM);
  busDaemon_.Stop(SIGTERM);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

EnvAdditions MutterSession::env() const {
  return {"XDG_RUNTIME_DIR=" + runtime_, "WAYLAND_DISPLAY=" + waylandDisplay_, "DBUS_SESSION_BUS_ADDRESS=" + bus_,
          "DISPLAY=", "XDG_SESSION_TYPE=wayland"};
}

void MutterSession::UseInThisProcess() const {
  for (const std::string& entry : env()) {
    const auto eq = entry.find('=');
    ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
  }
  ::unsetenv("DISPLAY");
  ::unsetenv("SWAYSOCK");
}

CommandOutput MutterSession::Run(const std::vector<std::string>& argv, const std::string& input) const {
  return testing::Run(argv, env(), input);
}

ChildProcess& MutterSession::StartClient(const std::vector<std::string>& argv) {
  clients_.push_back(std::make_unique<ChildProcess>(Spawn(argv, env())));
  return *clients_.back();
}

void MutterSession::StopClients() { clients_.clear(); }

FootReceiver MutterSession::StartReceiver(const std::string& appID, const std::vector<std::string>& extra) {
  FootReceiver r;
  r.appID = appID;
  r.file = dir_ + "/" + appID + ".out";
  std::vector<std::string> argv{"foot", "--app-id=" + appID, "--title=" + appID};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // Raw mode and no echo: every byte the terminal makes of a key reaches cat unchanged. Focus
  // reporting (mode 1004) is switched on first; the terminal's reports wait in its input for cat.
  argv.insert(argv.end(), {"sh", "-c", "stty raw -echo && printf '\\033[?1004h' && exec cat > '" + r.file + "'"});
  StartClient(argv);
  EXPECT_TRUE(waitFor([&] { return std::filesystem::exists(r.file); }, std::chrono::seconds(20)))
      << "foot's cat did not start for " << appID;
  return r;
}

std::vector<std::string> MutterSession::RemoteDesktopSessions() const {
  const auto tree = Run({"busctl", "--user", "--list", "tree", "org.gnome.Mutter.RemoteDesktop"});
  std::vector<std::string> sessions;
  std::istringstream lines(tree.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("/org/gnome/Mutter/RemoteDesktop/Session/")) sessions.push_back(line);
  }
  return sessions;
}

}  // namespace talvane::testing
