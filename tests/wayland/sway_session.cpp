// Test fixture: headless sway as an unprivileged user, a private session bus, foot receivers and swaymsg.
#include "wayland/sway_session.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/json.h"

namespace talvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A file that cannot be opened yet yields an empty string, so a caller that polls simply sees zero
// bytes until the file appears.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The node of the tree whose app_id is `appID`, or nullptr.
const support::Json* findApp(const support::Json& node, const std::string& appID) {
  // Depth-first, in tree order: the first node in that order whose app_id matches is returned, and
  // nodes without an app_id are only descended through.
  if (!node.IsObject()) return nullptr;
  if (const auto* a = node.Find("app_id"); a && a->IsString() && a->AsString() == appID) return &node;
  // Tiled children are searched before floating ones, so a tiled match is found ahead of a
  // floating match with the same app ID.
  for (const char* key : {"nodes", "floating_nodes"}) {
    const auto* children = node.Find(key);
    if (!children || !children->IsArray()) continue;
    for (const auto& child : children->AsArray()) {
      if (const auto* found = findApp(child, appID)) return found;
    }
  }
  return nullptr;
}

}  // namespace

bool dropRootForWayland() {
  // A process that is not root keeps its identity and environment untouched.
  if (::geteuid() != 0) return true;
  if (::getpwnam(kWaylandTestUser) == nullptr) {
    const auto made = Run({"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", kWaylandTestUser});
    // A failed useradd is accepted as long as the user exists afterwards.
    if (made.status != 0 && ::getpwnam(kWaylandTestUser) == nullptr) {
      ADD_FAILURE() << "cannot create the user " << kWaylandTestUser << " that sway runs as";
      return false;
    }
  }
  // getpwnam's result is read once more here, and the IDs are copied out before any further calls.
  const passwd* pw = ::getpwnam(kWaylandTestUser);
  if (pw == nullptr) return false;
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  char home[] = "/tmp/talvane-wayland-home-XXXXXX";
  // The home directory is made and chowned while still root, because the unprivileged user could
  // not chown it afterwards.
  if (::mkdtemp(home) == nullptr || ::chown(home, uid, gid) != 0) return false;
  // Supplementary groups and the group go first: once setresuid leaves root, the process may no
  // longer change either.
  if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
    ADD_FAILURE() << "cannot become " << kWaylandTestUser;
    return false;
  }
  ::setenv("HOME", home, 1);
  ::setenv("USER", kWaylandTestUser, 1);
  ::setenv("LOGNAME", kWaylandTestUser, 1);
  return true;
}

// Re-reads the whole file every 20 ms. The result may be shorter than `bytes` at the deadline, or
// longer if more has arrived.
std::string Receiver::WaitForBytes(size_t bytes, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  std::string got;
  for (;;) {
    got = readFile(file);
    if (got.size() >= bytes || Clock::now() >= deadline) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::unique_ptr<SwaySession> SwaySession::Start(int width, int height) {
  std::unique_ptr<SwaySession> s(new SwaySession());
  char dir[] = "/tmp/talvane-sway-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return nullptr;
  }
  // dir_ is set before any later failure return, so the destructor of the discarded session still
  // stops its processes and removes the directory.
  s->dir_ = dir;
  s->runtime_ = s->dir_ + "/run";
  ::mkdir(s->runtime_.c_str(), 0700);
  s->bus_ = "unix:path=" + s->dir_ + "/bus";
  s->busDaemon_ = Spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + s->bus_});

  const std::string config = s->dir_ + "/sway.conf";
  {
    std::ofstream out(config);
    // No bar, no wallpaper program, no bindings: nothing on the screen or the keyboard but what
    // the tests put there. A flat background makes a capture comparable.
    out << "output HEADLESS-1 mode " << width << "x" << height << " position 0 0 bg #205080 solid_color\n"
        << "focus_follows_mouse no\n"
        << "default_border pixel 2\n"
        // Xwayland would take the lowest free X display (often :0) for as long as sway runs, and
        // X11 tests running beside this one that probe :0 on purpose would then find a server.
        << "xwayland disable\n";
  }
  // DISPLAY and WAYLAND_DISPLAY are set empty, so sway's own environment names no outer display.
  const EnvAdditions env{"XDG_RUNTIME_DIR=" + s->runtime_, "DBUS_SESSION_BUS_ADDRESS=" + s->bus_,
                         "WLR_BACKENDS=headless", "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1",
                         "XDG_SESSION_TYPE=wayland", "DISPLAY=", "WAYLAND_DISPLAY="};
  s->sway_ = Spawn({"sway", "-c", config}, env);
  // sway makes the first free wayland-N socket and its IPC socket in the runtime directory.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  // Scans the runtime directory until both sockets are seen, sway exits, or the 20 s deadline
  // passes.
  while (Clock::now() < deadline && (s->waylandDisplay_.empty() || s->swaySock_.empty())) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(s->runtime_, ec)) {
      const std::string name = e.path().filename().string();
      // The wayland-N.lock file sits next to the socket and must not be taken for it.
      if (name.starts_with("wayland-") && !name.ends_with(".lock")) s->waylandDisplay_ = name;
      if (name.starts_with("sway-ipc.")) s->swaySock_ = e.path().string();
    }
    // A sway that has exited ends the wait early; the check below then reports the failure.
    if (!s->sway_.running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (s->waylandDisplay_.empty() || s->swaySock_.empty()) {
    ADD_FAILURE() << "sway did not start";
    return nullptr;
  }
  // Ready once its IPC answers.
  while (Clock::now() < deadline && s->Msg({"-t", "get_outputs"}).find("HEADLESS-1") == std::string::npos) {
    // This readiness wait shares the same deadline, and running out of time here still returns the
    // session without failing.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return s;
}

// Clients go first and the bus daemon after sway; the directory, which holds the sockets and
// receiver files, is removed last.
SwaySession::~SwaySession() {
  clients_.clear();
  sway_.Stop(SIGTERM);
  busDaemon_.Stop(SIGTERM);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// "DISPLAY=" is passed with an empty value, so spawned children get it set to nothing.
EnvAdditions SwaySession::env() const {
  return {"XDG_RUNTIME_DIR=" + runtime_, "WAYLAND_DISPLAY=" + waylandDisplay_, "SWAYSOCK=" + swaySock_,
          "DBUS_SESSION_BUS_ADDRESS=" + bus_, "DISPLAY=", "XDG_SESSION_TYPE=wayland"};
}

void SwaySession::UseInThisProcess() const {
  // Each entry is split at its first '='. The empty DISPLAY set here is then removed by the
  // unsetenv below.
  for (const std::string& entry : env()) {
    const auto eq = entry.find('=');
    ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
  }
  ::unsetenv("DISPLAY");
}

std::string SwaySession::Msg(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"swaymsg", "-s", swaySock_};
  argv.insert(argv.end(), args.begin(), args.end());
  // Only standard output is returned; a failing swaymsg yields whatever it printed there, often
  // nothing.
  return Run(argv).out;
}

CommandOutput SwaySession::Run(const std::vector<std::string>& argv, const std::string& input) const {
  return testing::Run(argv, env(), input);
}

ChildProcess& SwaySession::StartClient(const std::vector<std::string>& argv) {
  // Each client is held through a unique_ptr, so the reference returned stays valid when the
  // vector grows.
  clients_.push_back(std::make_unique<ChildProcess>(Spawn(argv, env())));
  return *clients_.back();
}

bool SwaySession::Focused(const std::string& appID) const {
  auto tree = support::ParseJson(Msg({"-t", "get_tree"}));
  // Unparsable output or an absent window both read as not focused.
  if (!tree.ok()) return false;
  const support::Json* node = findApp(*tree, appID);
  if (node == nullptr) return false;
  const auto* f = node->Find("focused");
  return f && f->IsBool() && f->AsBool();
}

bool SwaySession::WaitForFocus(const std::string& appID, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (Focused(appID)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

Receiver SwaySession::StartReceiver(const std::string& appID) {
  Receiver r;
  r.appID = appID;
  // The output file lives in dir_, so the destructor removes it along with the session.
  r.file = dir_ + "/" + appID + ".out";
  // Raw mode and no echo: every byte the terminal makes of a key reaches cat unchanged.
  r.process = &StartClient({"foot", "--app-id=" + appID, "--title=" + appID, "sh", "-c",
                            "stty raw -echo && exec cat > '" + r.file + "'"});
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  // The shell's redirection creates the file only after stty has succeeded, so its existence means
  // cat is reading in raw mode.
  while (Clock::now() < deadline && !std::filesystem::exists(r.file)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(std::filesystem::exists(r.file)) << "foot's cat did not start for " << appID;
  EXPECT_TRUE(WaitForFocus(appID)) << appID << " did not get the focus";
  // The receiver is returned even when either expectation failed; the test has already been marked
  // failed by then.
  return r;
}

}  // namespace talvane::testing
