// The stdio entry in a child process: the handshake on real standard input and output, and how the process ends.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "pluginsdk/sdk_fake_host.h"

extern char** environ;

namespace talvane::applicationsdk {
namespace {

using pluginsdk::testing::Frame;
using pluginsdk::testing::ParseOrDie;
using pluginsdk::testing::RawMember;
using support::Json;

// A probe process whose standard input and output are the plugin's end of a
// FakeHost; standard error is kept for the failure text.
class Probe {
 public:
  Probe() {
    int errPipe[2];
    EXPECT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
    int fd = host.TakePluginFd();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, 0);
    posix_spawn_file_actions_adddup2(&actions, fd, 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    char* argv[] = {const_cast<char*>(STDIO_PROBE_PATH), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, STDIO_PROBE_PATH, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Only the child keeps the plugin's end open.
    ::close(fd);
    ::close(errPipe[1]);
    errFd_ = errPipe[0];
  }
  ~Probe() {
    if (pid_ > 0) Wait();
    ::close(errFd_);
  }
  // The exit status and what the child wrote to standard error. A child still
  // running after `limit` is killed and reported with status -1.
  std::pair<int, std::string> Wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    int status = 0;
    for (auto until = std::chrono::steady_clock::now() + limit; ::waitpid(pid_, &status, WNOHANG) == 0;) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    std::string err;
    char buf[256];
    for (ssize_t n; (n = ::read(errFd_, buf, sizeof buf)) > 0;) err.append(buf, n);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err};
  }

  pluginsdk::testing::FakeHost host;

 private:
  pid_t pid_ = -1;
  int errFd_ = -1;
};

// The child asks for the defaults plus its extra name, stays up after an
// unload, and exits 0 when its standard input closes.
TEST(StdioEntryTest, ServesUntilStandardInputCloses) {
  Probe p;
  Frame hello = p.host.Next();
  EXPECT_EQ(RawMember(hello, "params"),
            R"({"plugin_id":"probe","name":"probe","protocol_version":1,"caps_want":["tool.register",)"
            R"("tool.unregister","hook.register","hook.unregister","perception.emit","perception.route",)"
            R"("system.log","system.ping","llm.complete"]})");
  p.host.Reply(hello, ParseOrDie(R"({"caps_granted":["tool.register"]})"));

  std::string unload = p.host.Request("lifecycle.unload");
  EXPECT_EQ(p.host.Next().env.ID, unload);
  std::string get = p.host.Request("lifecycle.config.get");  // still served after the unload
  EXPECT_EQ(p.host.Next().env.ID, get);

  p.host.Close();
  auto [status, err] = p.Wait();
  EXPECT_EQ(status, 0) << err;
}

// A tool call that never returns and ignores its cancellation does not keep the child alive: when its standard
// input closes, it still exits with status 0.
TEST(StdioEntryTest, ExitsWhenStandardInputClosesDespiteStuckWork) {
  Probe p;
  Frame hello = p.host.Next();
  p.host.Reply(hello, ParseOrDie(R"({"caps_granted":["tool.register"]})"));
  p.host.Request("tool.execute", ParseOrDie(R"({"name":"stuck"})"));  // read, and started, before the end
  p.host.Close();
  auto [status, err] = p.Wait();
  EXPECT_EQ(status, 0) << err;
}

// A refused handshake ends the child with the error.
TEST(StdioEntryTest, RefusedHandshakeFails) {
  Probe p;
  Frame hello = p.host.Next();
  p.host.ReplyError(hello, "FORBIDDEN", "not today");
  auto [status, err] = p.Wait();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "probe: system.hello: FORBIDDEN: not today\n");
}

}  // namespace
}  // namespace talvane::applicationsdk
