// Starting programs without a shell (posix_spawn, a reaper thread per child), the system opener, the kill signal.
#include "talvane/linux/process_launch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <thread>

#include "support/environment.h"
#include "support/log.h"
#include "talvane/app/output_paths.h"
#include "talvane/linux/proc_table.h"

extern char** environ;

namespace talvane::x11 {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program file of `command`: the command itself when it names a path, else the first
// executable of that name in an absolute PATH directory. Relative PATH entries (".", empty)
// are passed over, so what runs never depends on the plugin's working directory.
support::Result<std::string> findProgram(const std::string& command) {
  if (command.find('/') != std::string::npos) return command;
  const std::string path = support::environmentValue("PATH");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = app::joinPath(dir, command);
      if (isExecutableFile(candidate)) return candidate;
    }
    start = end + 1;
  }
  return support::Error::New("exec: \"" + command + "\": executable file not found in $PATH");
}

// Waits for the child in the background so it is reaped when it ends; the outcome is dropped.
void reapInBackground(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error& e) {
    support::DefaultLogger().Warn("launch.reaper_failed", {{"pid", std::to_string(pid)}, {"err", e.what()}});
  }
}

// posix_spawn's file actions and attributes, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Returns 0 or the errno of the first step that failed.
  int Prepare(const std::string& workingDir) {
    int err = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (!err) err = ::posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
    if (!err) err = ::posix_spawn_file_actions_adddup2(&actions_, 1, 2);
    if (!err && !workingDir.empty()) err = ::posix_spawn_file_actions_addchdir_np(&actions_, workingDir.c_str());
    // The plugin's own descriptors (the host's pipes among them) stay with the plugin.
    if (!err) err = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    // A request thread may block signals or the plugin may ignore some; the program starts clean.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    if (!err) err = ::posix_spawnattr_setsigmask(&attr_, &none);
    if (!err) err = ::posix_spawnattr_setsigdefault(&attr_, &all);
    if (!err) err = ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    return err;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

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

  std::vector<std::string> argvStrings;
  argvStrings.reserve(arguments.size() + 1);
  argvStrings.push_back(command);
  argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  SpawnSetup setup;
  if (int err = setup.Prepare(workingDir)) return support::Error::New("start " + command + ": " + systemErrorText(err));
  pid_t pid = 0;
  if (int err = ::posix_spawn(&pid, program->c_str(), setup.actions(), setup.attr(), argv.data(), environ)) {
    return support::Error::New("start " + command + ": " + systemErrorText(err));
  }
  reapInBackground(pid);
  return static_cast<int64_t>(pid);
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

}  // namespace talvane::x11
