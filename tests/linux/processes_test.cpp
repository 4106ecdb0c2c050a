// Tests robotBackend's process operations without a display: listing over a fake proc tree, launching and killing real children.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/test_env.h"
#include "support/context.h"
#include "talvane/platform/robot_backend.h"

namespace talvane::linuxos {
namespace {

namespace fs = std::filesystem;
using app::testing::EnvGuard;
using app::testing::ScratchDir;
using namespace std::chrono_literals;

const support::Context& bg() {
  static const support::Context ctx = support::Context::Background();
  return ctx;
}

void writeFile(const fs::path& path, const std::string& content, fs::perms mode = fs::perms::none) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
  if (mode != fs::perms::none) fs::permissions(path, mode);
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A proc tree as the kernel lays it out, for the names and paths of a handful of processes.
class FakeProcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path root = scratch_.path();
    auto proc = [&](int pid, const char* comm, const char* status, const std::string& cmdline) {
      const fs::path dir = root / std::to_string(pid);
      fs::create_directories(dir);
      if (comm) writeFile(dir / "comm", comm);
      if (status) writeFile(dir / "status", status);
      if (!cmdline.empty()) writeFile(dir / "cmdline", cmdline);
    };
    proc(1, "init\n", "Name:\tinit\n", std::string("/sbin/init\0", 11));
    proc(20, "Bash\n", nullptr, "");
    proc(900, "bash\n", nullptr, "");
    // An empty short name: the status record names it.
    proc(30, "\n", "Name:\tkworker/0:1\nState:\tI (idle)\n", "");
    // 15 bytes: cut by the kernel, completed from the command line's first word.
    proc(40, "chromium-browse\n", "Name:\tchromium-browse\nUmask:\t0022\n",
         std::string("/usr/lib/chromium/chromium-browser\0--type=renderer\0", 52));
    // The command line does not continue the name: the status name stays.
    proc(41, "systemd-journal\n", "Name:\tsystemd-journal\n", std::string("/sbin/journald\0", 15));
    // Nothing readable: an empty name, still listed.
    proc(50, nullptr, nullptr, "");
    proc(60, "editor\n", nullptr, "");
    fs::create_symlink("/opt/editor/bin/editor", root / "60" / "exe");
    proc(61, "Text Editor\n", nullptr, "");
    writeFile(root / "61" / "exe", "not a link");  // readlink fails: no path
    proc(70, "\xc3\x89" "diteur\n", nullptr, "");  // Éditeur and éditeur are equal ignoring case
    proc(71, "\xc3\xa9" "diteur\n", nullptr, "");
    fs::create_directories(root / "self");
    fs::create_directories(root / "12abc");
    writeFile(root / "uptime", "1.0 2.0\n");
    env_.Set("HOST_PROC", root.string());
  }

  struct Listed {
    int64_t pid;
    std::string name, path;
    bool operator==(const Listed& o) const { return pid == o.pid && name == o.name && path == o.path; }
    friend void PrintTo(const Listed& l, std::ostream* os) { *os << l.pid << ":" << l.name << ":" << l.path; }
  };
  std::vector<Listed> list(const std::string& query, int64_t limit, bool includePath) {
    auto got = backend_->Processes(bg(), query, limit, includePath);
    EXPECT_TRUE(got.ok()) << got.error().Message();
    std::vector<Listed> out;
    if (got.ok()) {
      for (const auto& p : *got) out.push_back({p.PID, p.Name, p.Path});
    }
    return out;
  }

  ScratchDir scratch_;
  EnvGuard env_;
  std::shared_ptr<app::desktopBackend> backend_ = platform::NewRobotBackend();
};

// Names follow comm, then the status record, then the command line; the list is sorted by
// lower-cased name with names equal ignoring case (Bash/bash, Éditeur/éditeur) in PID order.
TEST_F(FakeProcTest, NamesAndOrder) {
  EXPECT_EQ(list("", 100, false), (std::vector<Listed>{{50, "", ""},
                                                       {20, "Bash", ""},
                                                       {900, "bash", ""},
                                                       {40, "chromium-browser", ""},
                                                       {60, "editor", ""},
                                                       {1, "init", ""},
                                                       {30, "kworker/0:1", ""},
                                                       {41, "systemd-journal", ""},
                                                       {61, "Text Editor", ""},
                                                       {70, "\xc3\x89" "diteur", ""},
                                                       {71, "\xc3\xa9" "diteur", ""}}));
}

// The query is trimmed and lower-cased (Unicode letters too); paths come only on request and
// an unreadable exe link gives none; the limit cuts the PID-ordered walk before the sort.
TEST_F(FakeProcTest, FilterPathsAndLimit) {
  EXPECT_EQ(list("  EDIT ", 100, true), (std::vector<Listed>{{60, "editor", "/opt/editor/bin/editor"},
                                                             {61, "Text Editor", ""}}));
  EXPECT_EQ(list("\xc3\x89" "DIT", 100, false),
            (std::vector<Listed>{{70, "\xc3\x89" "diteur", ""}, {71, "\xc3\xa9" "diteur", ""}}));
  EXPECT_EQ(list("bash", 100, false), (std::vector<Listed>{{20, "Bash", ""}, {900, "bash", ""}}));
  EXPECT_EQ(list("", 3, false), (std::vector<Listed>{{20, "Bash", ""}, {1, "init", ""}, {30, "kworker/0:1", ""}}));
  EXPECT_EQ(list("", 0, false), (std::vector<Listed>{{1, "init", ""}}));
  EXPECT_TRUE(list("zsh", 100, true).empty());
}

// A proc tree that cannot be read fails the listing (and the window listing, which walks it
// first) with the system's reason; a cancelled call returns its context's error.
TEST_F(FakeProcTest, UnreadableTreeAndCancellation) {
  env_.Set("HOST_PROC", scratch_ / "missing");
  auto got = backend_->Processes(bg(), "", 10, false);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "read process list: open " + (scratch_ / "missing") + ": no such file or directory");
  auto windows = backend_->Windows(bg(), "", 10);
  ASSERT_FALSE(windows.ok());
  EXPECT_EQ(windows.error().Message(), got.error().Message());

  auto [cancelled, cancel] = support::WithCancel(bg());
  cancel();
  auto c = backend_->Processes(cancelled, "", 10, false);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "context canceled");
}

// The real proc file system lists this test process under its own name, with its executable.
TEST(ProcessesTest, ListsTheRealSystem) {
  EnvGuard env;
  env.Unset("HOST_PROC");
  auto got = platform::NewRobotBackend()->Processes(bg(), "linux_process_t", 500, true);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  bool found = false;
  for (const auto& p : *got) found = found || p.PID == ::getpid();
  EXPECT_TRUE(found);
  for (const auto& p : *got) {
    if (p.PID == ::getpid()) {
      EXPECT_EQ(p.Name, "linux_process_tests");
      EXPECT_EQ(p.Path, fs::read_symlink("/proc/self/exe").string());
    }
  }
}

// Whether /proc shows `pid` as a zombie, or not at all.
char processState(int64_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("State:", 0) == 0) return line[line.find_first_not_of(" \t", 6)];
  }
  return '-';
}

class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("HOME", scratch_.path());
    env_.Set("PATH", (scratch_ / "bin") + ":/usr/bin:/bin");
    // Writes what it was started with: working directory, arguments, standard streams, and
    // whether descriptor 9 of the plugin reached it.
    writeFile(scratch_ / "tools/report",
              "#!/bin/sh\n"
              "out=\"$HOME/report.$$\"\n"
              "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
              "{ pwd -P; echo \"$#\"; for a in \"$@\"; do echo \"[$a]\"; done\n"
              "  echo \"$streams\"\n"
              "  [ -e /proc/$$/fd/9 ] && echo fd9-inherited || echo fd9-closed; } > \"$out.tmp\"\n"
              "mv \"$out.tmp\" \"$out\"\n",
              fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    fs::create_directories(scratch_ / "work");
  }

  // The report of the started process `pid`, once written.
  std::vector<std::string> report(int64_t pid) {
    const std::string path = scratch_ / ("report." + std::to_string(pid));
    EXPECT_TRUE(eventually([&] { return fs::exists(path); })) << path;
    std::vector<std::string> lines;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  ScratchDir scratch_;
  EnvGuard env_;
  std::shared_ptr<app::desktopBackend> backend_ = platform::NewRobotBackend();
};

// A "~/" target runs from the home directory with its arguments as given, in the working
// directory asked for, on /dev/null and without the plugin's other descriptors; the result
// keeps the target as written.
TEST_F(LaunchTest, StartsTheProgramDetached) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  ASSERT_GE(::dup2(pipeFds[0], 9), 0);  // no close-on-exec: only the launcher keeps it out
  auto launched = backend_->Launch(bg(), {" ~/tools/../tools/report ", {"one two", "", "three"}, "~/work", false});
  ::close(9);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  ASSERT_TRUE(launched.ok()) << launched.error().Message();
  EXPECT_GT(launched->PID, 0);
  EXPECT_EQ(launched->Target, " ~/tools/../tools/report ");
  EXPECT_EQ(launched->Command, scratch_ / "tools/report");
  EXPECT_EQ(launched->Args, (std::vector<std::string>{"one two", "", "three"}));
  EXPECT_TRUE(launched->Detached);
  EXPECT_EQ(report(launched->PID), (std::vector<std::string>{scratch_ / "work", "3", "[one two]", "[]", "[three]",
                                                             "/dev/null", "/dev/null", "/dev/null", "fd9-closed"}));

  // Without a working directory the plugin's own is kept.
  auto here = backend_->Launch(bg(), {"~/tools/report", {}, "", false});
  ASSERT_TRUE(here.ok()) << here.error().Message();
  EXPECT_TRUE(here->Args.empty());
  EXPECT_EQ(report(here->PID)[0], fs::current_path().string());
}

// Launch returns while the program runs; once it ends, nothing of it is left, not even a zombie.
TEST_F(LaunchTest, ReapsWhatItStarted) {
  auto launched = backend_->Launch(bg(), {"sleep", {"0.3"}, "", false});
  ASSERT_TRUE(launched.ok()) << launched.error().Message();
  EXPECT_EQ(launched->Command, "sleep");
  const char running = processState(launched->PID);
  EXPECT_TRUE(running == 'S' || running == 'R') << running;
  EXPECT_TRUE(eventually([&] { return processState(launched->PID) == '-'; }))
      << "state " << processState(launched->PID);
}

// The opener runs "xdg-open" from PATH with the expanded target as its one argument; with
// arguments it refuses and starts nothing.
TEST_F(LaunchTest, SystemOpener) {
  writeFile(scratch_ / "bin/xdg-open",
            "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > \"$HOME/opened.tmp\"; mv \"$HOME/opened.tmp\" \"$HOME/opened\"\n",
            fs::perms::owner_all);
  auto refused = backend_->Launch(bg(), {"~/doc.txt", {"--new-window"}, "", true});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "arguments are not supported with xdg-open; launch the executable directly");

  auto opened = backend_->Launch(bg(), {"~/doc.txt", {}, "", true});
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  EXPECT_EQ(opened->Command, "xdg-open");
  EXPECT_EQ(opened->Args, std::vector<std::string>{scratch_ / "doc.txt"});
  EXPECT_EQ(opened->Target, "~/doc.txt");
  ASSERT_TRUE(eventually([&] { return fs::exists(scratch_ / "opened"); }));
  EXPECT_EQ(readFile(scratch_ / "opened"), "1\n" + (scratch_ / "doc.txt") + "\n");
}

// What cannot start says why, in the system's words, and a cancelled call starts nothing.
TEST_F(LaunchTest, StartFailures) {
  writeFile(scratch_ / "bin/not-executable", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    const char* name;
    app::launchRequest request;
    std::string want;
  };
  const Case cases[] = {
      {"not_on_path", {"talvane-no-such-program", {}, "", false},
       "exec: \"talvane-no-such-program\": executable file not found in $PATH"},
      {"not_executable_on_path", {"not-executable", {}, "", false},
       "exec: \"not-executable\": executable file not found in $PATH"},
      {"missing_path", {"/nonexistent/program", {}, "", false}, "start /nonexistent/program: no such file or directory"},
      {"not_executable_path", {"~/bin/not-executable", {}, "", false},
       "start " + (scratch_ / "bin/not-executable") + ": permission denied"},
      {"bad_working_dir", {"~/tools/report", {}, "~/nowhere", false},
       "chdir " + (scratch_ / "nowhere") + ": no such file or directory"},
      {"working_dir_is_a_file", {"~/tools/report", {}, "~/tools/report", false},
       "chdir " + (scratch_ / "tools/report") + ": not a directory"},
      {"opener_missing", {"https://example.org", {}, "", true},
       "exec: \"xdg-open\": executable file not found in $PATH"},
  };
  env_.Set("PATH", (scratch_ / "bin") + ":relative/dir");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = backend_->Launch(bg(), c.request);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.want);
  }
  auto [cancelled, cancel] = support::WithCancel(bg());
  cancel();
  auto got = backend_->Launch(cancelled, {"~/tools/report", {}, "", false});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "context canceled");
}

// SIGKILL reaches a child of the test; a PID nobody has gives the system's error.
TEST(TerminateTest, KillsAndReportsTheSystemError) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  auto backend = platform::NewRobotBackend();
  EXPECT_FALSE(backend->TerminateProcess(bg(), child));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  const int64_t unused = std::numeric_limits<pid_t>::max();  // above any pid_max
  auto err = backend->TerminateProcess(bg(), unused);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "no such process");
}

// IDs that the system's PID type would turn into "every process" (-1), "this group" (0) or
// this process are refused before any signal. Run in a child of its own group and of an
// unused user, so that a regression cannot reach anything but that child.
TEST(TerminateTest, RefusesIDsOutsideThePIDRange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to confine the child to an unused user";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setpgid(0, 0);
    if (::setgid(54321) != 0 || ::setuid(54321) != 0) ::_exit(3);
    const int64_t self = ::getpid();
    const int64_t cases[] = {0, -1, 4294967295LL, 4294967296LL, 4294967296LL + self, self,
                             std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(),
                             int64_t{std::numeric_limits<pid_t>::max()} + 1};
    auto backend = platform::NewRobotBackend();
    for (int64_t pid : cases) {
      auto err = backend->TerminateProcess(support::Context::Background(), pid);
      if (!err || err->Message() != "refusing invalid or self PID " + std::to_string(pid)) ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child was killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace talvane::linuxos
