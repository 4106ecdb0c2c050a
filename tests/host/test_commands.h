// Test helpers: run a program on pipes (input, output, error, exit status) with time limits, and scan /proc for leftovers.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/child_process.h"

namespace talvane::testing {

struct CommandResult {
  int status = -1;  // exit status, 128 + signal when killed, -1 when it did not end in time
  std::string out;
  std::string err;
};

// A program running on pipes. Every wait has a limit, so a hung program fails the test instead
// of blocking it; the destructor kills what is still running.
class RunningCommand {
 public:
  RunningCommand(std::vector<std::string> argv, host::EnvChanges env = {}) {
    auto started = host::ChildProcess::Start(host::ChildOptions{.argv = std::move(argv),
                                                                .env = std::move(env),
                                                                .in = host::ChildStream::kPipe,
                                                                .out = host::ChildStream::kPipe,
                                                                .err = host::ChildStream::kPipe});
    if (!started) {
      startError_ = started.error().Message();
      return;
    }
    child_ = std::move(*started);
    in_ = child_->TakeStdinFd();
    out_ = child_->TakeStdoutFd();
    err_ = child_->TakeStderrFd();
  }
  ~RunningCommand() {
    CloseInput();
    for (int fd : {out_, err_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  const std::string& StartError() const { return startError_; }
  // What has been read so far (status stays -1 until Finish).
  const CommandResult& Peek() const { return result_; }
  host::ChildProcess* Child() { return child_.get(); }

  void Write(const std::string& text) {
    size_t done = 0;
    while (in_ >= 0 && done < text.size()) {
      const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  void CloseInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // Reads until standard error (or output) contains `text`; false when the limit passes first.
  bool WaitForErr(const std::string& text, std::chrono::milliseconds limit) { return waitFor(result_.err, text, limit); }
  bool WaitForOut(const std::string& text, std::chrono::milliseconds limit) { return waitFor(result_.out, text, limit); }

  // Closes the input, reads everything and waits for the exit (or kills it when `limit` passes).
  CommandResult Finish(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    CloseInput();
    if (child_ == nullptr) return result_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while ((out_ >= 0 || err_ >= 0) && pump(deadline)) {
    }
    auto [ctx, cancel] = support::WithDeadline(support::Context::Background(), deadline);
    auto exit = child_->Wait(ctx);
    cancel();
    if (!exit) {
      child_->Stop(SIGKILL, std::chrono::milliseconds(0));
      result_.status = -1;
    } else {
      result_.status = exit->exited ? exit->code : 128 + exit->code;
    }
    return result_;
  }

 private:
  bool waitFor(const std::string& buffer, const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (buffer.find(text) == std::string::npos) {
      if ((out_ < 0 && err_ < 0) || !pump(deadline)) return buffer.find(text) != std::string::npos;
    }
    return true;
  }

  // Moves what is available into the buffers; false once the deadline has passed.
  bool pump(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    if (ready < 0 && errno != EINTR) return false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result_.out : result_.err).append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        (i == 0 ? out_ : err_) = -1;
      }
    }
    return true;
  }

  std::string startError_;
  std::unique_ptr<host::ChildProcess> child_;
  int in_ = -1, out_ = -1, err_ = -1;
  CommandResult result_;
};

// Runs a program to its end with `input` on its standard input.
inline CommandResult RunCommand(std::vector<std::string> argv, host::EnvChanges env = {}, const std::string& input = "",
                                std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  RunningCommand command(std::move(argv), std::move(env));
  if (!command.StartError().empty()) return CommandResult{-1, "", command.StartError()};
  command.Write(input);
  return command.Finish(limit);
}

// The processes (not zombies) whose parent is `parent`, as "pid command" texts.
inline std::vector<std::string> LiveChildrenOf(pid_t parent) {
  std::vector<std::string> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat("/proc/" + name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...; comm may hold blanks and parentheses, so read after the last ')'.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != 'Z' && state != 'X') {
      found.push_back(name + " " + line.substr(line.find('(') + 1, close - line.find('(') - 1));
    }
  }
  ::closedir(proc);
  return found;
}

// Makes this process adopt the orphans among its descendants, so what a program under test
// leaves running shows up in LiveChildrenOf(getpid()).
inline void AdoptOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

// Writes an executable shell script standing in for a plugin.
inline std::string WriteScript(const std::string& dir, const std::string& name, const std::string& body) {
  const std::string path = dir + "/" + name;
  {
    std::ofstream out(path);
    out << "#!/bin/sh\n" << body << "\n";
  }
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace talvane::testing
