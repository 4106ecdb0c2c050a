// Types 1,000 ASCII and 1,000 mixed non-ASCII characters into an xterm on a private Xvfb, through TypeText and through `xdotool type`, and checks the bytes received.
//
// Each text (100 ASCII, 1,000 ASCII, 1,000 mixed non-ASCII characters) is typed once per tool at
// interval 0 (xdotool with --delay 0) into an xterm whose program writes what it receives to a
// file; the time per character, the characters that arrived wrong and type_text's time as a
// ratio of xdotool's are printed side by side, with the load average before and after. Borrowed
// key codes go back a second after type_text returns, which its time does not include; xdotool
// starts after that. Usage: typing_bench
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/context.h"
#include "talvane/platform/robot_backend.h"
#include "x11/xserver.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits until the file holds at least `bytes` bytes or stops growing for 3 s; returns its content.
std::string received(const std::string& path, size_t bytes) {
  std::string content;
  size_t last = 0;
  auto quiet = Clock::now();
  while (Clock::now() - quiet < std::chrono::seconds(3)) {
    content = readFile(path);
    if (content.size() >= bytes) break;
    if (content.size() != last) quiet = Clock::now(), last = content.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return content;
}

// The characters (UTF-8 sequences) of `s`.
std::vector<std::string> characters(const std::string& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80 || out.empty()) out.emplace_back();
    out.back() += s[i];
  }
  return out;
}

// Characters of `got` that differ from `want` position by position, plus the difference in length.
size_t wrongCharacters(const std::string& want, const std::string& got) {
  const auto w = characters(want), g = characters(got);
  size_t wrong = w.size() > g.size() ? w.size() - g.size() : g.size() - w.size();
  for (size_t i = 0; i < std::min(w.size(), g.size()); ++i) wrong += w[i] != g[i];
  return wrong;
}

}  // namespace

int main() {
  auto server = talvane::testing::XServer::Start();
  if (!server) return 1;
  ::setenv("DISPLAY", server->display().c_str(), 1);
  const std::string file = "/tmp/talvane-typing-bench-" + std::to_string(::getpid()) + ".txt";
  server->StartClient({"xterm", "-geometry", "100x20+0+0", "-e", "sh", "-c", "stty -echo; cat >> " + file},
                      {"LC_ALL=C.UTF-8"});
  for (int i = 0; i < 250 && !std::filesystem::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto backend = talvane::platform::NewRobotBackend();
  const auto ctx = talvane::support::Context::Background();
  (void)backend->Move(ctx, 100, 60);  // no window manager: the focus follows the pointer

  // The program appends, so emptying the file between runs starts it afresh.
  // About 1,000 characters each, in whole lines (the line break counts as one).
  const std::string asciiLine = "The quick brown fox jumps over the lazy dog, 12345!";
  const std::string mixedLine = "Grüße café naïve ÀÉÎÕÜ ñç ßø αβγδεζ Ωμέγα 日本語の文字 中文 한국어 😀🎉✓→€";
  auto repeat = [](const std::string& line, size_t chars) {
    std::string text, one = line + "\n";
    const size_t n = characters(one).size();
    for (size_t have = 0; have + n <= chars; have += n) text += one;
    return text;
  };
  struct Text {
    const char* name;
    std::string text;
  } texts[] = {{"100 ASCII", asciiLine.substr(0, 49) + "\n" + asciiLine.substr(0, 49) + "\n"},
               {"1,000 ASCII", repeat(asciiLine.substr(0, 49), 1000)},
               {"1,000 mixed non-ASCII", repeat(mixedLine, 1000)}};

  std::printf("load average: %s", readFile("/proc/loadavg").c_str());
  std::printf("%-24s %-14s %10s %12s %8s %8s\n", "text", "tool", "ms/char", "total s", "wrong", "ratio");
  for (const auto& t : texts) {
    const size_t chars = characters(t.text).size();
    double typeTextSeconds = 0;
    for (const char* tool : {"type_text", "xdotool type"}) {
      std::filesystem::resize_file(file, 0);
      const auto start = Clock::now();
      const bool ours = std::string(tool) == "type_text";
      if (ours) {
        if (auto err = backend->TypeText(ctx, t.text, 0)) std::fprintf(stderr, "TypeText: %s\n", err->Message().c_str());
      } else {
        (void)server->Run({"xdotool", "type", "--delay", "0", t.text});
      }
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      if (ours) typeTextSeconds = seconds;
      const std::string got = received(file, t.text.size());
      // Borrowed key codes go back a second after type_text's last use; xdotool would otherwise
      // find its characters on them.
      if (ours) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      std::printf("%-24s %-14s %10.2f %12.3f %8zu", t.name, tool, seconds * 1000 / chars, seconds,
                  wrongCharacters(t.text, got));
      // The ratio of type_text's time to xdotool's, on xdotool's line.
      if (!ours) std::printf(" %8.2f", typeTextSeconds / seconds);
      std::printf("\n");
    }
  }
  std::printf("load average: %s", readFile("/proc/loadavg").c_str());
  std::filesystem::remove(file);
  return 0;
}
