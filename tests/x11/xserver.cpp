// Test fixture: starting Xvfb with -displayfd, openbox, and helper processes that die with the test.
#include "x11/xserver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

extern char** environ;

namespace talvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The test's environment with `additions` replacing entries of the same name.
std::vector<std::string> mergedEnvironment(const EnvAdditions& additions) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& add : additions) replaced = replaced || add.substr(0, add.find('=')) == name;
    if (!replaced) out.push_back(entry);
  }
  out.insert(out.end(), additions.begin(), additions.end());
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct Streams {
  int in = -1;   // -1: /dev/null
  int out = -1;  // -1: /dev/null
  int err = -1;  // -1: /dev/null, -2: inherit
  int keep = -1; // one more descriptor left open in the child (Xvfb's -displayfd)
};

// fork/exec with everything prepared before the fork, so the child runs only
// async-signal-safe calls.
pid_t startProcess(const std::vector<std::string>& argv, const EnvAdditions& env, Streams streams) {
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = mergedEnvironment(env);
  std::vector<char*> argp = pointers(args);
  std::vector<char*> envp = pointers(envs);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  ::setpgid(0, 0);  // its own group: a signal to the test's group does not reach it
  int null = ::open("/dev/null", O_RDWR);
  ::dup2(streams.in >= 0 ? streams.in : null, 0);
  ::dup2(streams.out >= 0 ? streams.out : null, 1);
  if (streams.err != -2) ::dup2(streams.err >= 0 ? streams.err : null, 2);
  for (int fd = 3; fd < 1024; ++fd) {
    if (fd != streams.keep) ::close(fd);
  }
  ::execvpe(argp[0], argp.data(), envp.data());
  ::_exit(127);
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    Stop(SIGKILL);
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() { Stop(SIGKILL); }

bool ChildProcess::running() const {
  if (pid_ <= 0) return false;
  // Looks without reaping: a reaped child's number could be reused, and Stop must never signal it.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == 0;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return status;
    }
    if (r < 0 && errno != EINTR) {  // not our child any more: nothing left to wait for
      pid_ = -1;
      return std::nullopt;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<int> ChildProcess::Stop(int signal, std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  ::kill(pid_, signal);
  if (auto status = Wait(timeout)) return status;
  // Wait gives up the number when the child was reaped elsewhere; kill(-1) would hit every process.
  if (pid_ <= 0) return std::nullopt;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return std::nullopt;
}

ChildProcess Spawn(const std::vector<std::string>& argv, const EnvAdditions& env, bool inheritStderr) {
  Streams streams;
  if (inheritStderr) streams.err = -2;
  return ChildProcess(startProcess(argv, env, streams));
}

CommandOutput Run(const std::vector<std::string>& argv, const EnvAdditions& env, const std::string& input,
                  std::chrono::milliseconds timeout) {
  int inPipe[2], outPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) != 0) return {};
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    ::close(inPipe[0]);
    ::close(inPipe[1]);
    return {};
  }
  Streams streams{.in = inPipe[0], .out = outPipe[1], .err = -2};
  ChildProcess child(startProcess(argv, env, streams));
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  // Feed stdin and drain stdout together so neither side can block the other.
  size_t written = 0;
  int inFd = inPipe[1];
  ::fcntl(inFd, F_SETFL, O_NONBLOCK);
  if (input.empty()) {
    ::close(inFd);
    inFd = -1;
  }
  CommandOutput result;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {inFd, POLLOUT, 0}};
    if (::poll(fds, inFd >= 0 ? 2 : 1, static_cast<int>(left)) < 0 && errno != EINTR) break;
    if (inFd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(inFd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN) written = input.size();
      if (written == input.size()) {
        ::close(inFd);
        inFd = -1;
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      ssize_t n = ::read(outPipe[0], buf, sizeof buf);
      if (n > 0) result.out.append(buf, static_cast<size_t>(n));
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
    }
  }
  if (inFd >= 0) ::close(inFd);
  ::close(outPipe[0]);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  auto status = child.Wait(std::max(left, std::chrono::milliseconds(0)));
  if (status && WIFEXITED(*status)) result.status = WEXITSTATUS(*status);
  return result;
}

namespace {

// Starts one Xvfb (or Xephyr) on display `number`; its display number once it accepts connections, or -1
// when it exits first (the number was taken) or does not come up in time.
int startXvfb(const XServerOptions& options, int number, ChildProcess& server) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  // Xvfb writes its display number to this descriptor, which must survive the exec: a
  // duplicate without close-on-exec is what the child keeps.
  int childEnd = ::fcntl(fds[1], F_DUPFD, 3);
  ::close(fds[1]);
  const bool nested = !options.nestedIn.empty();
  std::vector<std::string> argv = {nested ? "Xephyr" : "Xvfb", ":" + std::to_string(number), "-displayfd",
                                   std::to_string(childEnd), "-nolisten", "tcp", "-noreset", "+extension", "XTEST"};
  for (size_t i = 0; i < options.screens.size(); ++i) {
    const std::string size =
        std::to_string(options.screens[i].width) + "x" + std::to_string(options.screens[i].height);
    if (nested) {
      argv.insert(argv.end(), {"-screen", size});
    } else {
      argv.insert(argv.end(), {"-screen", std::to_string(i), size + "x24"});
    }
  }
  if (options.xinerama) argv.push_back("+xinerama");
  if (!options.sharedMemory) argv.insert(argv.end(), {"-extension", "MIT-SHM"});
  argv.insert(argv.end(), options.extraArgs.begin(), options.extraArgs.end());
  EnvAdditions env;
  if (nested) env.push_back("DISPLAY=" + options.nestedIn);
  server = ChildProcess(startProcess(argv, env, Streams{.keep = childEnd}));
  ::close(childEnd);

  std::string written;
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (written.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) {
      if (!server.running()) break;
      continue;
    }
    char buf[32];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    written.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (written.find('\n') == std::string::npos) {
    server.Stop(SIGKILL);
    return -1;
  }
  return std::atoi(written.c_str());
}

// openbox sets _NET_SUPPORTING_WM_CHECK a moment before it manages new windows, and a window
// mapped in that gap stays unmanaged for good. A throwaway window is mapped, and unmapped and
// mapped again, until openbox frames it; after that every window a test maps is managed.
bool waitUntilManaging(xcb_connection_t* conn, xcb_window_t root, Clock::time_point deadline) {
  const xcb_window_t w = xcb_generate_id(conn);
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, w, root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  bool managed = false;
  while (!managed && Clock::now() < deadline) {
    xcb_map_window(conn, w);
    xcb_flush(conn);
    const auto retry = Clock::now() + std::chrono::milliseconds(250);
    while (!managed && Clock::now() < retry) {
      xcb_query_tree_reply_t* tree = xcb_query_tree_reply(conn, xcb_query_tree(conn, w), nullptr);
      managed = tree && tree->parent != root;
      std::free(tree);
      if (!managed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!managed) xcb_unmap_window(conn, w);
  }
  xcb_destroy_window(conn, w);
  // Gone from the client list too, so tests see only their own windows there.
  const char name[] = "_NET_CLIENT_LIST";
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, sizeof name - 1, name), nullptr);
  for (bool listed = managed && atom; listed && Clock::now() < deadline;) {
    xcb_get_property_reply_t* prop = xcb_get_property_reply(
        conn, xcb_get_property(conn, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1024), nullptr);
    listed = false;
    if (prop && prop->format == 32) {
      const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(prop));
      for (int i = 0; i < xcb_get_property_value_length(prop) / 4; ++i) listed = listed || ids[i] == w;
    }
    std::free(prop);
    if (listed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::free(atom);
  return managed;
}

}  // namespace

std::unique_ptr<XServer> XServer::Start(const XServerOptions& options) {
  std::unique_ptr<XServer> server(new XServer());
  // Display numbers are drawn from a high range so that :0, which the input layer falls back
  // to, is never one of ours, and parallel test processes rarely meet.
  static thread_local unsigned seed = static_cast<unsigned>(::getpid()) * 2654435761u ^
                                      static_cast<unsigned>(Clock::now().time_since_epoch().count());
  for (int attempt = 0; attempt < 12; ++attempt) {
    int number = options.displayNumber ? *options.displayNumber : 100 + static_cast<int>(::rand_r(&seed) % 5000);
    int got = startXvfb(options, number, server->server_);
    if (got >= 0) {
      server->number_ = got;
      server->display_ = ":" + std::to_string(got);
      return server;
    }
    if (options.displayNumber) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ADD_FAILURE() << (options.nestedIn.empty() ? "Xvfb did not start (is the xvfb package installed?)"
                                             : "Xephyr did not start (is the xserver-xephyr package installed?)");
  return nullptr;
}

XServer::~XServer() {
  clients_.clear();
  server_.Stop(SIGTERM);
}

bool XServer::StartWindowManager(const std::vector<std::string>& argv) {
  StartClient(argv);
  // The window manager announces itself through _NET_SUPPORTING_WM_CHECK on the root window.
  xcb_connection_t* conn = xcb_connect(display_.c_str(), nullptr);
  bool ready = false;
  if (!xcb_connection_has_error(conn)) {
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
    const char name[] = "_NET_SUPPORTING_WM_CHECK";
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, sizeof name - 1, name), nullptr);
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (atom && !ready && Clock::now() < deadline) {
      xcb_get_property_reply_t* prop = xcb_get_property_reply(
          conn, xcb_get_property(conn, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
      ready = prop && xcb_get_property_value_length(prop) == 4;
      std::free(prop);
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::free(atom);
    if (ready) ready = waitUntilManaging(conn, root, deadline);
  }
  xcb_disconnect(conn);
  return ready;
}

ChildProcess& XServer::StartClient(const std::vector<std::string>& argv, const EnvAdditions& env) {
  EnvAdditions all = this->env();
  all.insert(all.end(), env.begin(), env.end());
  clients_.push_back(std::make_unique<ChildProcess>(Spawn(argv, all)));
  return *clients_.back();
}

CommandOutput XServer::Run(const std::vector<std::string>& argv, const std::string& input) const {
  return talvane::testing::Run(argv, env(), input);
}

void XServer::Kill() { server_.Stop(SIGKILL); }

}  // namespace talvane::testing
