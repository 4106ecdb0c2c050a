// Starting programs without a shell (posix_spawn, a reaper thread per child), the system opener, the kill signal.
#include "talvane/linux/process_launch.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "support/environment.h"
#include "support/log.h"
#include "support/subprocess.h"
#include "talvane/app/output_paths.h"
#include "talvane/linux/proc_table.h"

namespace talvane::linuxos {
namespace {

// The program file of `command`: the command itself when it names a path, else the first
// executable of that name in an absolute PATH directory. Relative PATH entries (".", empty)
// are passed over, so what runs never depends on the plugin's working directory.
support::Result<std::string> findProgram(const std::string& command) {
  if (command.find('/') != std::string::npos) return command;
  if (auto program =
          support::FindInPath(command, support::environmentValue("PATH"), support::RelativePathEntries::kSkip)) {
    return *program;
  }
  return support::Error::New("exec: \"" + command + "\": executable file not found in $PATH");
}

}  // namespace

support::Result<std::pair<std::string, std::vector<std::string>>> systemOpenCommand(
    const std::string& target, const std::vector<std::string>& arguments) {
  if (!arguments.empty()) {
    return support::Error::New("arguments are not supported with xdg-open; launch the executable directly");
  }
  return std::make_pair(std::string("xdg-open"), std::vector<std::string>{target});
}

support::Result<int64_t> startDetached(const std::string& command, const std::vector<std::string>& arguments,
                                       const std::string& workingDir) {
  auto program = findProgram(command);
  if (!program.ok()) return program.error();
  // Checked here so a bad directory is named as such; posix_spawn would only say ENOENT.
  if (!workingDir.empty()) {
    struct stat st {};
    if (::stat(workingDir.c_str(), &st) != 0) {
      return support::Error::New("chdir " + workingDir + ": " + systemErrorText(errno));
    }
    if (!S_ISDIR(st.st_mode)) return support::Error::New("chdir " + workingDir + ": " + systemErrorText(ENOTDIR));
  }

  std::vector<std::string> argv;
  argv.reserve(arguments.size() + 1);
  argv.push_back(command);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const support::Spawned spawned =
      support::Spawn({.program = *program, .argv = std::move(argv), .workingDir = workingDir});
  if (spawned.error != 0) return support::Error::New("start " + command + ": " + systemErrorText(spawned.error));
  // A thread of its own waits for the program, so it never lingers as a zombie.
  if (auto err = support::ReapInBackground(spawned.pid)) {
    support::DefaultLogger().Warn("launch.reaper_failed",
                                  {{"pid", std::to_string(spawned.pid)}, {"err", err->Message()}});
  }
  return static_cast<int64_t>(spawned.pid);
}

support::Result<app::launchResult> launchProgram(const app::launchRequest& request) {
  const std::string target = app::expandHome(request.Target);
  std::string command = target;
  std::vector<std::string> arguments = request.Arguments;
  if (request.UseOpener) {
    auto opener = systemOpenCommand(target, arguments);
    if (!opener.ok()) return opener.error();
    command = std::move(opener->first);
    arguments = std::move(opener->second);
  }
  const std::string workingDir = request.WorkingDir.empty() ? std::string() : app::expandHome(request.WorkingDir);
  auto pid = startDetached(command, arguments, workingDir);
  if (!pid.ok()) return pid.error();
  app::launchResult result;
  result.PID = *pid;
  result.Target = request.Target;
  result.Command = std::move(command);
  result.Args = std::move(arguments);
  result.Detached = true;
  return result;
}

int64_t maxProcessID() { return std::numeric_limits<pid_t>::max(); }

support::Status killProcess(int64_t pid) {
  if (pid < 1 || pid > maxProcessID() || pid == static_cast<int64_t>(::getpid())) {
    return support::Error::New("refusing invalid or self PID " + std::to_string(pid));
  }
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return support::Error::New(systemErrorText(errno));
  return std::nullopt;
}

}  // namespace talvane::linuxos
