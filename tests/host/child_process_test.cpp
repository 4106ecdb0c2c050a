// Child processes of the host: start errors, how a child ended, stopping one that ignores SIGTERM, environment and files.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "host/child_process.h"

namespace talvane::host {
namespace {

using support::Context;

ExitStatus runToEnd(std::vector<std::string> argv) {
  auto child = ChildProcess::Start(ChildOptions{.argv = std::move(argv)});
  EXPECT_TRUE(child.ok()) << child.error().Message();
  if (!child.ok()) return {};
  auto status = (*child)->Wait(Context::Background());
  EXPECT_TRUE(status.ok());
  return *status;
}

// Programs that cannot start are refused before anything runs, with a reason.
TEST(ChildProcessTest, StartErrors) {
  auto missing = ChildProcess::Start(ChildOptions{.argv = {"talvane-no-such-program"}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "talvane-no-such-program: not found");
  const std::string file =
      (std::filesystem::temp_directory_path() / ("talvane-child-text-" + std::to_string(::getpid()))).string();
  std::ofstream(file) << "not a program\n";
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto notExecutable = ChildProcess::Start(ChildOptions{.argv = {file}});
  ASSERT_FALSE(notExecutable.ok());
  EXPECT_EQ(notExecutable.error().Message(), file + ": not an executable file");
  // Executable but not a program: the exec itself fails, and the reason comes back.
  std::filesystem::permissions(file, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
  auto badFormat = ChildProcess::Start(ChildOptions{.argv = {file}});
  ASSERT_FALSE(badFormat.ok());
  EXPECT_EQ(badFormat.error().Message(), "start " + file + ": Exec format error");
  std::filesystem::remove(file);
  auto directory = ChildProcess::Start(ChildOptions{.argv = {"/tmp"}});
  ASSERT_FALSE(directory.ok());
  EXPECT_FALSE(ChildProcess::Start(ChildOptions{}).ok());
}

// Exit statuses and signals read back as the host reports them.
TEST(ChildProcessTest, HowAChildEnded) {
  EXPECT_EQ(runToEnd({"sh", "-c", "exit 7"}).Describe(), "exited with status 7");
  EXPECT_TRUE(runToEnd({"true"}).Success());
  EXPECT_EQ(runToEnd({"sh", "-c", "kill -TERM $$"}).Describe(), "was killed by signal 15 (Terminated)");
}

// A child that ignores the gentle signal is killed when the grace has passed.
TEST(ChildProcessTest, StopKillsAChildThatIgnoresTheSignal) {
  auto child = ChildProcess::Start(ChildOptions{.argv = {"sh", "-c", "trap '' TERM; exec sleep 30"}});
  ASSERT_TRUE(child.ok()) << child.error().Message();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the trap be set
  const ExitStatus status = (*child)->Stop(SIGTERM, std::chrono::milliseconds(200));
  EXPECT_EQ(status.Describe(), "was killed by signal 9 (Killed)");
  EXPECT_EQ(::kill((*child)->Pid(), 0), -1) << "reaped children leave no process behind";
}

// Environment changes reach the child, removals included, and output can go to a file.
TEST(ChildProcessTest, EnvironmentAndOutputFile) {
  const std::string file =
      (std::filesystem::temp_directory_path() / ("talvane-child-" + std::to_string(::getpid()))).string();
  ::setenv("TALVANE_CHILD_REMOVED", "present", 1);
  auto child = ChildProcess::Start(ChildOptions{
      .argv = {"sh", "-c", "echo \"$TALVANE_CHILD_SET|${TALVANE_CHILD_REMOVED:-gone}\""},
      .env = {{"TALVANE_CHILD_SET", "value with blanks"}, {"TALVANE_CHILD_REMOVED", std::nullopt}},
      .out = ChildStream::kFile,
      .outPath = file});
  ::unsetenv("TALVANE_CHILD_REMOVED");
  ASSERT_TRUE(child.ok()) << child.error().Message();
  EXPECT_TRUE((*child)->Wait(Context::Background())->Success());
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  EXPECT_EQ(text.str(), "value with blanks|gone\n");
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace talvane::host
