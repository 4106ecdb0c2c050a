// Helper programs without a shell: the PATH walk's treatment of relative entries, the executable test, start failures and the bounded wait's outcomes.
#include "support/subprocess.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace talvane::support {
namespace {

namespace fs = std::filesystem;

class SubprocessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/talvane-subprocess-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "a");
    fs::create_directories(root_ / "b");
    fs::create_directories(root_ / "b" / "dir-named-tool");
    write(root_ / "a" / "plain", 0644);  // not executable
    write(root_ / "b" / "plain", 0755);
    write(root_ / "b" / "tool", 0755);
    write(root_ / "rel-tool", 0755);
  }
  void TearDown() override {
    if (!original_.empty()) fs::current_path(original_);
    fs::remove_all(root_);
  }
  static void write(const fs::path& path, mode_t mode) {
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), mode);
  }
  void enterRoot() {
    original_ = fs::current_path();
    fs::current_path(root_);
  }

  fs::path root_;
  fs::path original_;
};

// The walk takes PATH's order, skips what is not an executable regular file, and searches
// relative and empty entries only when asked to.
TEST_F(SubprocessTest, FindInPathFollowsOrderAndRelativeRule) {
  enterRoot();
  const std::string a = (root_ / "a").string(), b = (root_ / "b").string();
  struct Case {
    const char* name;
    std::string tool;
    std::string path;
    RelativePathEntries relative;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"non_executable_passed_over", "plain", a + ":" + b, RelativePathEntries::kSkip, b + "/plain"},
      {"directory_is_not_a_program", "dir-named-tool", b, RelativePathEntries::kSearch, std::nullopt},
      {"missing", "nothing", a + ":" + b, RelativePathEntries::kSearch, std::nullopt},
      {"relative_skipped", "rel-tool", ".:" + a, RelativePathEntries::kSkip, std::nullopt},
      {"empty_entry_skipped", "rel-tool", a + "::" + b, RelativePathEntries::kSkip, std::nullopt},
      {"relative_searched", "rel-tool", a + ":.", RelativePathEntries::kSearch, "./rel-tool"},
      {"empty_entry_is_dot", "rel-tool", a + ":", RelativePathEntries::kSearch, "./rel-tool"},
      {"name_with_slash", "b/tool", ".", RelativePathEntries::kSearch, "./b/tool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FindInPath(c.tool, c.path, c.relative), c.want);
  }
}

// A child that outlives the limit is killed and reaped; one that exits is reaped with its status;
// a cancelled context ends the wait at once.
TEST_F(SubprocessTest, ChildWaitEndsByExitLimitOrCancellation) {
  auto start = [](const char* script) {
    const Spawned s = Spawn({.program = "/bin/sh", .argv = {"sh", "-c", script}});
    EXPECT_EQ(s.error, 0);
    return s.pid;
  };
  {
    const pid_t pid = start("exit 3");
    ChildWait wait(Context::Background(), pid, std::chrono::seconds(30));
    auto event = wait.Next(-1, 0);
    ASSERT_TRUE(event.ok());
    EXPECT_EQ(*event, ChildWait::Event::kExited);
    EXPECT_TRUE(WIFEXITED(wait.WaitStatus()));
    EXPECT_EQ(WEXITSTATUS(wait.WaitStatus()), 3);
  }
  {
    const pid_t pid = start("sleep 30");
    ChildWait wait(Context::Background(), pid, std::chrono::milliseconds(50));
    auto event = wait.Next(-1, 0);
    ASSERT_TRUE(event.ok());
    EXPECT_EQ(*event, ChildWait::Event::kTimedOut);
    EXPECT_NE(::kill(pid, 0), 0);  // reaped: the PID is gone
  }
  {
    const pid_t pid = start("sleep 30");
    auto [ctx, cancel] = WithCancel(Context::Background());
    ChildWait wait(ctx, pid, std::chrono::seconds(30));
    cancel();
    auto event = wait.Next(-1, 0);
    ASSERT_TRUE(event.ok());
    EXPECT_EQ(*event, ChildWait::Event::kCanceled);
  }
}

// A program that cannot start reports the system's errno, not a PID.
TEST_F(SubprocessTest, SpawnReportsTheFailedStep) {
  EXPECT_EQ(Spawn({.program = (root_ / "a" / "plain").string(), .argv = {"plain"}}).error, EACCES);
  const std::string missingDir = (root_ / "none").string();
  EXPECT_EQ(Spawn({.program = "/bin/true", .argv = {"true"}, .workingDir = missingDir}).error, ENOENT);
}

}  // namespace
}  // namespace talvane::support
