// Measures the talvane binary, driven as its host drives it, against the command-line tools people use instead, on one private desktop per screen size.
//
//   plugin_bench [--quick] [--sizes 1920x1080,3840x2160] [--plugin PATH] [--keep DIR]
//                [--groups calls,screenshots,listings,input,memory] [--baseline PATH]
//
// For each size: a private Xvfb with openbox, a photo-like root background and a few xterms;
// then tool-call overhead, screenshots, input, window and process listing, and memory, each
// beside its reference tool (xdotool, scrot, ImageMagick's import, wmctrl, ps) in the same run.
// It prints one table per size: medians, spreads (p10, p90, p99) and ratios. --quick runs a few
// iterations at 1920x1080 only, to show the benchmark still works; its figures mean little.
// --groups runs only the groups named. --baseline runs another build of the plugin beside this
// one in the tool-call and memory groups (same desktop, same run), so a change to either is
// measured before and after side by side.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/child_process.h"
#include "host/hosted_plugin.h"
#include "host/private_desktop.h"
#include "support/context.h"
#include "support/json.h"
#include "support/sigpipe_guard.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using talvane::host::HostedPlugin;
using talvane::host::PrivateDesktop;
using talvane::support::Context;
using talvane::support::Json;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// Options

struct Options {
  bool quick = false;
  std::vector<std::pair<int, int>> sizes;
  std::string plugin = TALVANE_PLUGIN_BINARY;
  std::string keepDir;  // where output files go; a fresh temporary directory when empty
  std::vector<std::string> groups = {"calls", "screenshots", "listings", "input", "memory"};
  std::string baseline;  // another build measured beside this one in the calls and memory groups

  bool runs(const std::string& group) const { return std::find(groups.begin(), groups.end(), group) != groups.end(); }
};

// Iteration counts: a full run and the quick run that only shows the benchmark still works.
struct Counts {
  int calls;        // tool-call overhead samples per tool
  int processes;    // reference process runs for cheap commands
  int shots;        // screenshots per format
  int refShots;     // scrot runs per format
  int importShots;  // import runs (slow)
  int moves;        // mouse moves and clicks
  int keys;         // key presses
  int typing;       // type_text calls (each types 100 or 20 characters)
  int listings;     // list_windows / list_processes calls per point
  int flight;       // calls with 8 in flight
  int mixed;        // mixed calls before the memory reading
  std::vector<int> windowCounts;
  std::vector<int> processCounts;
};

Counts countsFor(bool quick) {
  if (quick) return Counts{20, 3, 3, 2, 1, 5, 3, 1, 3, 80, 200, {10, 50}, {0, 500}};
  return Counts{300, 40, 20, 12, 3, 60, 30, 5, 30, 2000, 1000, {10, 50}, {0, 500, 1000}};
}

// ---------------------------------------------------------------------------------------------
// Samples and their summary

struct Samples {
  std::vector<double> ms;
  double cpuMs = NAN;  // processor time per call (user and system, every thread of the process)
  std::string error;  // why the measurement could not be taken; empty when it was
  bool ok() const { return error.empty() && !ms.empty(); }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const double at = p / 100.0 * static_cast<double>(v.size() - 1);
  const size_t lo = static_cast<size_t>(std::floor(at));
  const size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

double median(const Samples& s) { return percentile(s.ms, 50); }

double elapsedMs(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

std::string fmt(const char* format, double value) {
  if (std::isnan(value)) return "-";
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

std::string ms(double v) {
  if (std::isnan(v)) return "-";
  if (v < 1) return fmt("%.3f", v);
  if (v < 100) return fmt("%.2f", v);
  return fmt("%.0f", v);
}

std::string mib(double bytes) { return fmt("%.1f MiB", bytes / (1024.0 * 1024.0)); }

// One line of the table: talvane's figure beside its reference.
struct Row {
  std::string what;
  Samples ours;
  std::string refName;
  Samples ref;
  std::string note;    // sizes, counts, targets
  std::string target;  // "met", "missed by ..." or empty
};

struct Table {
  std::string title;
  std::vector<std::string> sections;
  std::vector<std::vector<Row>> rows;
  std::vector<std::string> lines;  // free lines after the table (memory, notes)

  void section(const std::string& name) {
    sections.push_back(name);
    rows.emplace_back();
  }
  Row& add(Row row) {
    rows.back().push_back(std::move(row));
    return rows.back().back();
  }
};

std::string cell(const Samples& s) {
  if (!s.error.empty()) return "unavailable: " + s.error.substr(0, 60);
  if (s.ms.empty()) return "-";
  return ms(median(s));
}

std::string spread(const Samples& s) {
  if (!s.ok()) return "";
  std::string out = ms(percentile(s.ms, 10)) + "/" + ms(percentile(s.ms, 90));
  if (s.ms.size() >= 100) out += "/" + ms(percentile(s.ms, 99));
  return out;
}

void printTable(const Table& t) {
  std::printf("\n## %s\n\n", t.title.c_str());
  std::printf("| %-44s | %9s | %-20s | %6s | %-28s | %9s | %-17s | %6s | %6s | %6s | %s |\n",
              "measure (times in ms)", "talvane", "p10/p90[/p99]", "cpu", "reference", "median", "p10/p90[/p99]",
              "cpu", "ratio", "cpu r.", "note");
  std::printf("|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(11, '-').c_str(),
              std::string(22, '-').c_str(), std::string(8, '-').c_str(), std::string(30, '-').c_str(),
              std::string(11, '-').c_str(), std::string(19, '-').c_str(), std::string(8, '-').c_str(),
              std::string(8, '-').c_str(), std::string(8, '-').c_str(), std::string(6, '-').c_str());
  // Sections in the order of their numbers, whatever order they ran in.
  std::vector<size_t> order(t.sections.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return t.sections[a] < t.sections[b]; });
  for (size_t i : order) {
    std::printf("| **%s** | | | | | | | | | | |\n", t.sections[i].c_str());
    for (const Row& r : t.rows[i]) {
      std::string ratio, cpuRatio;
      if (r.ours.ok() && r.ref.ok() && median(r.ref) > 0) ratio = fmt("%.3f", median(r.ours) / median(r.ref));
      if (r.ours.ok() && r.ref.ok() && r.ref.cpuMs > 0) cpuRatio = fmt("%.3f", r.ours.cpuMs / r.ref.cpuMs);
      std::string note = r.note;
      if (!r.target.empty()) note += (note.empty() ? "" : "; ") + r.target;
      std::printf("| %-44s | %9s | %-20s | %6s | %-28s | %9s | %-17s | %6s | %6s | %6s | %s |\n", r.what.c_str(),
                  cell(r.ours).c_str(), spread(r.ours).c_str(), r.ours.ok() ? ms(r.ours.cpuMs).c_str() : "",
                  r.refName.c_str(), r.refName.empty() ? "" : cell(r.ref).c_str(), spread(r.ref).c_str(),
                  r.ref.ok() ? ms(r.ref.cpuMs).c_str() : "", ratio.c_str(), cpuRatio.c_str(), note.c_str());
    }
  }
  for (const std::string& line : t.lines) std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// "met (0.08 <= 0.15)" or "MISSED: 0.21 > 0.15 (1.4x the target)".
std::string judge(double value, double limit) {
  if (std::isnan(value)) return "not measured";
  if (value <= limit) return fmt("target met: %.3f", value) + fmt(" <= %.3g", limit);
  return fmt("TARGET MISSED: %.3f", value) + fmt(" > %.3g", limit) + fmt(" (%.2fx the target)", value / limit);
}

// ---------------------------------------------------------------------------------------------
// Reference commands, run as whole processes

void progress(const std::string& what) {
  std::fprintf(stderr, "plugin_bench: %s\n", what.c_str());
}

// Runs argv to its end with its output discarded; returns the wall time, or an error text, and
// adds the processor time it used to `cpuMs` when given.
std::optional<double> runOnce(const std::vector<std::string>& argv, std::string& error, double* cpuMs = nullptr) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    error = argv[0] + ": " + std::strerror(rc);
    return std::nullopt;
  }
  int status = 0;
  struct rusage usage {};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  const double took = elapsedMs(start);
  if (cpuMs != nullptr) {
    *cpuMs += (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
              (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = argv[0] + (WIFEXITED(status) ? " exited with status " + std::to_string(WEXITSTATUS(status))
                                         : std::string(" was killed by a signal"));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) error = argv[0] + ": not installed";
    return std::nullopt;
  }
  return took;
}

bool installed(const std::string& program) {
  const char* path = std::getenv("PATH");
  return talvane::host::FindExecutable(program, path != nullptr ? path : "/usr/bin:/bin").ok();
}

Samples timeCommand(const std::vector<std::string>& argv, int n, int warmup = 1,
                    const std::function<void()>& before = {}) {
  Samples s;
  if (!installed(argv[0])) {
    s.error = argv[0] + " is not installed";
    return s;
  }
  double cpu = 0;
  for (int i = -warmup; i < n; ++i) {
    if (before) before();
    auto took = runOnce(argv, s.error, i >= 0 ? &cpu : nullptr);
    if (!took) return s;
    if (i >= 0) s.ms.push_back(*took);
  }
  s.cpuMs = cpu / n;
  return s;
}

// Calls per second of `one` with `inFlight` callers at once, `total` calls in all.
double callsPerSecond(int inFlight, int total, const std::function<bool()>& one, std::string& error) {
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  const auto start = Clock::now();
  std::vector<std::thread> callers;
  for (int t = 0; t < inFlight; ++t) {
    callers.emplace_back([&] {
      while (!failed && next.fetch_add(1) < total) {
        if (!one()) failed = true;
      }
    });
  }
  for (auto& c : callers) c.join();
  if (failed) {
    error = "a call failed";
    return NAN;
  }
  return total / (elapsedMs(start) / 1000.0);
}

// ---------------------------------------------------------------------------------------------
// The plugin

struct ToolCall {
  HostedPlugin* plugin;
  std::string error;

  // One call; the result's data, or nullopt with `error` set.
  std::optional<Json::Object> run(const std::string& tool, const Json::Object& args) {
    auto r = plugin->Execute(Context::Background(), tool, args, 120s);
    if (!r.ok()) {
      error = r.error().Message();
      return std::nullopt;
    }
    if (!r->Success) {
      error = r->Error;
      return std::nullopt;
    }
    return r->Data;
  }
};

// Processor time a process has used so far, every thread included, in milliseconds.
double cpuOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');  // the command name may hold blanks
  if (close == std::string::npos) return NAN;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

Samples timeTool(HostedPlugin& plugin, const std::string& tool, const Json::Object& args, int n, int warmup = 2,
                 const std::function<void(const Json::Object&)>& after = {}) {
  Samples s;
  ToolCall call{&plugin, {}};
  double cpuAtStart = NAN;
  for (int i = -warmup; i < n; ++i) {
    if (i == 0) cpuAtStart = cpuOf(plugin.Pid());
    const auto start = Clock::now();
    auto data = call.run(tool, args);
    const double took = elapsedMs(start);
    if (!data) {
      s.error = call.error;
      s.ms.clear();
      return s;
    }
    if (i >= 0) s.ms.push_back(took);
    if (after) after(*data);
  }
  s.cpuMs = (cpuOf(plugin.Pid()) - cpuAtStart) / n;
  return s;
}

Json::Object object(std::initializer_list<std::pair<const std::string, Json>> members) { return Json::Object(members); }

// VmRSS and VmHWM of a process, and the shared memory within VmRSS, in bytes.
struct Memory {
  double rss = NAN, peak = NAN, shared = NAN;
};

Memory memoryOf(pid_t pid) {
  Memory m;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    double kb = 0;
    if (std::sscanf(line.c_str(), "VmRSS: %lf kB", &kb) == 1) m.rss = kb * 1024;
    if (std::sscanf(line.c_str(), "VmHWM: %lf kB", &kb) == 1) m.peak = kb * 1024;
    if (std::sscanf(line.c_str(), "RssShmem: %lf kB", &kb) == 1) m.shared = kb * 1024;
  }
  return m;
}

// Resets the peak to the current resident size, so the next peak belongs to what follows.
void resetPeak(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
}

// ---------------------------------------------------------------------------------------------
// Desktop content: a photo-like root background, xterms, plain client windows, idle processes

struct XConnection {
  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;
  ~XConnection() {
    if (c != nullptr) xcb_disconnect(c);
  }
};

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t a = r != nullptr ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(r);
  return a;
}

// The root backgrounds the screenshots are measured on.
enum class Scene {
  kPhotoLike,   // the desktop of every group: a landscape-like photo behind five xterms
  kNoisyPhoto,  // a photograph full of fine texture and sensor noise: the worst case for PNG
  kGradient,    // smooth gradients with strong noise moving the channels alike, as a video frame
  kText,        // terminals and a document covering a flat background
};

const char* sceneName(Scene scene) {
  switch (scene) {
    case Scene::kPhotoLike: return "";
    case Scene::kNoisyPhoto: return " [noise-heavy photo]";
    case Scene::kGradient: return " [noisy gradient]";
    case Scene::kText: return " [text-heavy]";
  }
  return "";
}

// A landscape-like picture: a sky gradient, rolling hills, soft blotches and sensor noise, so it
// compresses about as a photograph does (neither flat nor random). With `grain` the picture
// is a noise-heavy photograph instead: foliage-like texture everywhere and strong sensor noise,
// as a high-ISO shot of trees makes it (few equal neighbours; filters leave wide residues).
// Pixels as the X server keeps them at depth 24: blue, green, red, unused.
std::vector<uint8_t> photoLikePixels(int w, int h, bool grain = false) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  std::mt19937 rng(7);
  for (int y = 0; y < h; ++y) {
    const double fy = static_cast<double>(y) / h;
    for (int x = 0; x < w; ++x) {
      const double fx = static_cast<double>(x) / w;
      const double hill = 0.55 + 0.08 * std::sin(fx * 7.0) + 0.05 * std::sin(fx * 19.0 + 1.3);
      double r, g, b;
      if (fy < hill) {  // sky
        r = 90 + 110 * fy;
        g = 140 + 80 * fy;
        b = 230 - 40 * fy;
        const double cloud = std::sin(fx * 23 + fy * 11) * std::sin(fx * 9 - fy * 31);
        if (cloud > 0.6) r = g = b = 200 + 50 * (cloud - 0.6);
      } else {  // grass and fields
        const double t = (fy - hill) / (1 - hill);
        r = 60 + 50 * std::sin(fx * 31 + t * 13) + 30 * t;
        g = 120 + 40 * std::sin(fx * 17 - t * 29) - 30 * t;
        b = 40 + 20 * std::cos(fx * 41 + t * 7);
      }
      int noise = static_cast<int>(rng() % 7) - 3;
      int nr = noise, ng = noise, nb = noise;
      if (grain) {
        const double leaves = 28 * std::sin(x * 0.9 + 3 * std::sin(y * 0.21)) * std::cos(y * 0.7 + 2 * std::sin(x * 0.13));
        noise = static_cast<int>(leaves) + static_cast<int>(rng() % 33) - 16;
        nr = noise + static_cast<int>(rng() % 9) - 4;
        ng = noise + static_cast<int>(rng() % 9) - 4;
        nb = noise + static_cast<int>(rng() % 9) - 4;
      }
      uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = static_cast<uint8_t>(std::clamp(static_cast<int>(b) + nb, 0, 255));
      p[1] = static_cast<uint8_t>(std::clamp(static_cast<int>(g) + ng, 0, 255));
      p[2] = static_cast<uint8_t>(std::clamp(static_cast<int>(r) + nr, 0, 255));
      p[3] = 0;
    }
  }
  return px;
}

// Smooth gradients across the screen with noise of up to 12 either way, the same on the three
// channels (brightness noise, as a video frame or a dim photograph has): the filtered residues
// are wide, yet recur in short strings, which only a general matcher finds. Deterministic.
std::vector<uint8_t> noisyGradientPixels(int w, int h) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  std::mt19937 rng(12);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int noise = static_cast<int>(rng() % 25) - 12;
      const int r = 40 + 150 * x / w, g = 60 + 120 * y / h, b = 200 - 100 * (x + y) / (w + h);
      uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = static_cast<uint8_t>(std::clamp(b + noise, 0, 255));
      p[1] = static_cast<uint8_t>(std::clamp(g + noise, 0, 255));
      p[2] = static_cast<uint8_t>(std::clamp(r + noise, 0, 255));
      p[3] = 0;
    }
  }
  return px;
}

// A flat desktop colour behind the text scene's windows.
std::vector<uint8_t> flatPixels(int w, int h) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < px.size(); i += 4) px[i] = 84, px[i + 1] = 58, px[i + 2] = 46, px[i + 3] = 0;
  return px;
}

// Draws the scene's picture into a pixmap and makes it the root window's background.
bool paintRoot(XConnection& x, int w, int h, Scene scene = Scene::kPhotoLike) {
  const std::vector<uint8_t> px = scene == Scene::kText       ? flatPixels(w, h)
                                  : scene == Scene::kGradient ? noisyGradientPixels(w, h)
                                                              : photoLikePixels(w, h, scene == Scene::kNoisyPhoto);
  const xcb_pixmap_t pixmap = xcb_generate_id(x.c);
  xcb_create_pixmap(x.c, x.screen->root_depth, pixmap, x.screen->root, static_cast<uint16_t>(w),
                    static_cast<uint16_t>(h));
  const xcb_gcontext_t gc = xcb_generate_id(x.c);
  xcb_create_gc(x.c, gc, pixmap, 0, nullptr);
  const size_t maxBytes = static_cast<size_t>(xcb_get_maximum_request_length(x.c)) * 4 - 64;
  const size_t stride = static_cast<size_t>(w) * 4;
  const int band = static_cast<int>(std::clamp<size_t>(maxBytes / stride, 1, 128));
  for (int y = 0; y < h; y += band) {
    const int rows = std::min(band, h - y);
    xcb_put_image(x.c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, static_cast<uint16_t>(w), static_cast<uint16_t>(rows), 0,
                  static_cast<int16_t>(y), 0, x.screen->root_depth, static_cast<uint32_t>(rows * stride),
                  px.data() + static_cast<size_t>(y) * stride);
  }
  xcb_change_window_attributes(x.c, x.screen->root, XCB_CW_BACK_PIXMAP, &pixmap);
  xcb_clear_area(x.c, 0, x.screen->root, 0, 0, 0, 0);
  xcb_free_gc(x.c, gc);
  xcb_free_pixmap(x.c, pixmap);  // the root window keeps the background it was given
  auto* sync = xcb_get_input_focus_reply(x.c, xcb_get_input_focus(x.c), nullptr);
  std::free(sync);
  return !xcb_connection_has_error(x.c);
}

// Top-level windows the window manager has taken on (_NET_CLIENT_LIST).
int clientCount(XConnection& x) {
  static xcb_atom_t clientList = atom(x.c, "_NET_CLIENT_LIST");
  auto* r = xcb_get_property_reply(
      x.c, xcb_get_property(x.c, 0, x.screen->root, clientList, XCB_ATOM_WINDOW, 0, 4096), nullptr);
  int n = r != nullptr ? xcb_get_property_value_length(r) / 4 : 0;
  std::free(r);
  return n;
}

bool waitForClients(XConnection& x, int want, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (clientCount(x) < want) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool waitForClientsAtMost(XConnection& x, int want, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (clientCount(x) > want) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A plain titled 320x200 top-level window with this process as its owner.
void createWindow(XConnection& x, int index) {
  const xcb_window_t w = xcb_generate_id(x.c);
  const uint32_t values[] = {x.screen->white_pixel};
  xcb_create_window(x.c, XCB_COPY_FROM_PARENT, w, x.screen->root, static_cast<int16_t>(40 + (index * 37) % 1200),
                    static_cast<int16_t>(60 + (index * 23) % 600), 320, 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    x.screen->root_visual, XCB_CW_BACK_PIXEL, values);
  const std::string title = "bench window " + std::to_string(index);
  static const xcb_atom_t netName = atom(x.c, "_NET_WM_NAME");
  static const xcb_atom_t utf8 = atom(x.c, "UTF8_STRING");
  static const xcb_atom_t netPid = atom(x.c, "_NET_WM_PID");
  xcb_change_property(x.c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<uint32_t>(title.size()), title.data());
  xcb_change_property(x.c, XCB_PROP_MODE_REPLACE, w, netName, utf8, 8, static_cast<uint32_t>(title.size()),
                      title.data());
  const uint32_t pid = static_cast<uint32_t>(getpid());
  xcb_change_property(x.c, XCB_PROP_MODE_REPLACE, w, netPid, XCB_ATOM_CARDINAL, 32, 1, &pid);
  xcb_map_window(x.c, w);
  xcb_flush(x.c);
}

int processCount() {
  int n = 0;
  DIR* d = opendir("/proc");
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] >= '1' && e->d_name[0] <= '9') ++n;
  }
  closedir(d);
  return n;
}

// Idle `sleep` processes that die with this program; started and ended by their IDs.
class Sleepers {
 public:
  ~Sleepers() { shrinkTo(0); }
  void add(int n) {
    for (int i = 0; i < n; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0), dup2(null, 1), dup2(null, 2);
        execl("/bin/sleep", "sleep", "3600", static_cast<char*>(nullptr));
        _exit(127);
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  void shrinkTo(size_t n) {
    while (pids_.size() > n) {
      kill(pids_.back(), SIGKILL);
      while (waitpid(pids_.back(), nullptr, 0) < 0 && errno == EINTR) {
      }
      pids_.pop_back();
    }
  }
  size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

long fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

std::string sizeNote(long ours, long ref) {
  if (ours < 0 || ref <= 0) return "";
  return fmt("file %.0f KiB", ours / 1024.0) + fmt(" vs %.0f KiB", ref / 1024.0) +
         fmt(" (x%.2f)", static_cast<double>(ours) / static_cast<double>(ref));
}

// ---------------------------------------------------------------------------------------------
// One run on one desktop size

class SizeRun {
 public:
  SizeRun(const Options& options, int w, int h) : options_(options), counts_(countsFor(options.quick)), w_(w), h_(h) {}

  // Builds the desktop, measures, and returns the table; fails only when the desktop or the
  // plugin cannot be started at all.
  std::optional<Table> run() {
    if (!setUp()) return std::nullopt;
    table_.title = std::to_string(w_) + "x" + std::to_string(h_) + (options_.quick ? " (quick run: few samples)" : "");
    if (options_.runs("calls")) overhead();
    if (options_.runs("screenshots")) screenshots();
    // Before input: typing characters outside the keyboard map changes the map, which keeps the
    // window manager busy re-reading its key bindings for a while.
    if (options_.runs("listings")) listings();
    if (options_.runs("input")) input();
    if (options_.runs("memory")) {
      memory(options_.plugin, "");
      if (!options_.baseline.empty()) memory(options_.baseline, " [baseline build]");
    }
    return table_;
  }

  ~SizeRun() {
    if (plugin_ != nullptr) (void)plugin_->Close(Context::Background());
    plugin_.reset();
    sleepers_.shrinkTo(0);
    xterms_.clear();
    x_.reset();
    if (desktop_ != nullptr) desktop_->Stop();
  }

 private:
  bool setUp() {
    const auto started = Clock::now();
    outDir_ = options_.keepDir;
    if (outDir_.empty()) {
      char tmpl[] = "/tmp/talvane-bench-XXXXXX";
      if (mkdtemp(tmpl) == nullptr) {
        std::fprintf(stderr, "plugin_bench: cannot make a temporary directory: %s\n", std::strerror(errno));
        return false;
      }
      outDir_ = tmpl;
    } else {
      mkdir(outDir_.c_str(), 0700);
    }

    talvane::host::PrivateDesktopOptions desktopOptions;
    desktopOptions.width = w_;
    desktopOptions.height = h_;
    auto desktop = PrivateDesktop::Start(Context::Background(), desktopOptions);
    if (!desktop.ok()) {
      std::fprintf(stderr, "plugin_bench: no desktop: %s\n", desktop.error().Message().c_str());
      return false;
    }
    desktop_ = std::move(*desktop);
    // The reference tools are children of this process: they find the desktop through it.
    for (const auto& [name, value] : desktop_->Env()) {
      if (value) setenv(name.c_str(), value->c_str(), 1); else unsetenv(name.c_str());
    }
    if (!desktop_->HasWindowManager()) std::fprintf(stderr, "plugin_bench: %s\n", desktop_->WindowManagerNote().c_str());

    x_ = std::make_unique<XConnection>();
    x_->c = xcb_connect(desktop_->Display().c_str(), nullptr);
    if (xcb_connection_has_error(x_->c)) {
      std::fprintf(stderr, "plugin_bench: cannot connect to %s\n", desktop_->Display().c_str());
      return false;
    }
    x_->screen = xcb_setup_roots_iterator(xcb_get_setup(x_->c)).data;
    progress("painting the background at " + std::to_string(w_) + "x" + std::to_string(h_));
    if (!paintRoot(*x_, w_, h_)) std::fprintf(stderr, "plugin_bench: painting the background failed\n");

    // Text windows: four xterms full of listings, and one that swallows what is typed.
    const std::string listing[] = {"ls -l /usr/bin | head -400", "cat /etc/services", "ls -lR /usr/include | head -500",
                                   "dpkg -l | head -300"};
    for (int i = 0; i < 4; ++i) {
      startXterm({"-geometry", "110x42+" + std::to_string(60 + i * (w_ / 5)) + "+" + std::to_string(40 + i * 90),
                  "-title", "listing " + std::to_string(i), "-e", "sh", "-c", listing[i] + "; exec sleep 100000"});
    }
    startXterm({"-geometry", "80x10+" + std::to_string(w_ / 2) + "+" + std::to_string(h_ - 260), "-title",
                "talvane-bench-input", "-e", "sh", "-c", "exec cat > /dev/null"});
    if (desktop_->HasWindowManager() && !waitForClients(*x_, 5, 20s)) {
      std::fprintf(stderr, "plugin_bench: only %d of 5 xterms appeared\n", clientCount(*x_));
    }
    std::this_thread::sleep_for(500ms);  // let them draw their text

    auto plugin = startPlugin();
    if (!plugin) return false;
    plugin_ = std::move(*plugin);
    progress(fmt("desktop ready in %.1f s", elapsedMs(started) / 1000));
    return true;
  }

  // The plugin (or another build of it) on this desktop, started and loaded as a host does.
  std::optional<std::unique_ptr<HostedPlugin>> startPlugin(const std::string& binary = "") {
    talvane::host::PluginOptions pluginOptions;
    pluginOptions.binary = binary.empty() ? options_.plugin : binary;
    pluginOptions.env = desktop_->Env();
    auto plugin = HostedPlugin::Start(Context::Background(), pluginOptions);
    if (!plugin.ok()) {
      std::fprintf(stderr, "plugin_bench: cannot start %s: %s\n", options_.plugin.c_str(),
                   plugin.error().Message().c_str());
      return std::nullopt;
    }
    auto loaded = (*plugin)->Load(Context::Background(),
                                  object({{"output_dir", outDir_}, {"allow_process_termination", false}}));
    if (!loaded.ok()) {
      std::fprintf(stderr, "plugin_bench: load failed: %s\n", loaded.error().Message().c_str());
      return std::nullopt;
    }
    return std::move(*plugin);
  }

  void startXterm(std::vector<std::string> args) {
    talvane::host::ChildOptions child;
    child.argv = {"xterm"};
    child.argv.insert(child.argv.end(), args.begin(), args.end());
    child.env = desktop_->Env();
    auto started = talvane::host::ChildProcess::Start(child);
    if (started.ok()) xterms_.push_back(std::move(*started));
    else std::fprintf(stderr, "plugin_bench: xterm: %s\n", started.error().Message().c_str());
  }

  // 1. Tool-call overhead; with --baseline, the other build's figures in the rows below ours,
  // measured in turn with ours on the same desktop.
  void overhead() {
    progress("tool-call overhead");
    table_.section("1. tool-call overhead (request to reply)");
    std::unique_ptr<HostedPlugin> baseline;
    if (!options_.baseline.empty()) {
      auto started = startPlugin(options_.baseline);
      if (started) baseline = std::move(*started);
      else table_.lines.push_back("- the baseline build did not start");
    }
    const Samples xdotool = timeCommand({"xdotool", "getmouselocation"}, counts_.processes);
    auto rows = [&](HostedPlugin& plugin, const std::string& tag) {
      const Samples position = timeTool(plugin, "mouse_position", {}, counts_.calls, 5);
      Row& r = table_.add({"mouse_position" + tag, position, "xdotool getmouselocation", xdotool, "", ""});
      if (position.ok() && xdotool.ok()) r.target = judge(median(position) / median(xdotool), 0.015);
      const Samples wait = timeTool(plugin, "wait", object({{"milliseconds", 0}}), counts_.calls, 5);
      Row& w = table_.add({"wait 0 ms" + tag, wait, "xdotool getmouselocation", xdotool, "", ""});
      if (wait.ok() && xdotool.ok()) w.target = judge(median(wait) / median(xdotool), 0.01);
    };
    auto inFlight = [&](HostedPlugin& plugin, std::string& error) {
      return callsPerSecond(8, counts_.flight, [&] {
        ToolCall call{&plugin, {}};
        return call.run("mouse_position", {}).has_value();
      }, error);
    };
    rows(*plugin_, "");
    if (baseline) rows(*baseline, " [baseline build]");

    std::string error, baselineError;
    const double ours = inFlight(*plugin_, error);
    const double before = baseline ? inFlight(*baseline, baselineError) : NAN;
    std::string refError;
    const double theirs = callsPerSecond(8, std::max(16, counts_.processes), [&] {
      return runOnce({"xdotool", "getmouselocation"}, refError).has_value();
    }, refError);
    table_.lines.push_back(fmt("- calls per second with 8 in flight: mouse_position %.0f", ours) +
                           fmt(", xdotool getmouselocation %.0f", theirs) + fmt(" (x%.0f)", ours / theirs) +
                           (error.empty() ? "" : " [" + error + "]"));
    if (baseline) {
      table_.lines.push_back("- calls per second with 8 in flight, baseline build: mouse_position " + fmt("%.0f", before) +
                             fmt("; this build x%.2f of it", ours / before) +
                             (baselineError.empty() ? "" : " [" + baselineError + "]"));
      (void)baseline->Close(Context::Background());
    }
  }

  // 2. Screenshots of the main display, PNG and JPEG, against scrot, Pillow and import; on the
  // photo-like desktop first (with the first calls), then on a noise-heavy photograph, a noisy
  // gradient and a screen of text, each beside the references taken on that same scene.
  void screenshots() {
    progress("screenshots");
    table_.section("2. screenshot of the whole screen, file written");
    const std::string ourPng = outDir_ + "/talvane.png", ourJpg = outDir_ + "/talvane.jpg";
    const Samples first = timeTool(*plugin_, "screenshot", object({{"path", ourPng}}), 1, 0);
    const Samples firstJpg =
        timeTool(*plugin_, "screenshot", object({{"path", ourJpg}, {"format", "jpeg"}, {"quality", 90}}), 1, 0);
    if (!options_.baseline.empty()) {
      auto baseline = startPlugin(options_.baseline);
      if (baseline) {
        firstBaseline_ = timeTool(**baseline, "screenshot", object({{"path", ourPng}}), 1, 0);
        (void)(*baseline)->Close(Context::Background());
      }
    }
    screenshotsOf(Scene::kPhotoLike, &first, &firstJpg);

    progress("screenshots of a noise-heavy photo");
    paintRoot(*x_, w_, h_, Scene::kNoisyPhoto);
    screenshotsOf(Scene::kNoisyPhoto, nullptr, nullptr);

    progress("screenshots of a noisy gradient");
    paintRoot(*x_, w_, h_, Scene::kGradient);
    screenshotsOf(Scene::kGradient, nullptr, nullptr);

    progress("screenshots of a text-heavy desktop");
    paintRoot(*x_, w_, h_, Scene::kText);
    const size_t before = xterms_.size();
    startTextWindows();
    screenshotsOf(Scene::kText, nullptr, nullptr);
    // The later groups count windows from the photo-like desktop's five.
    while (xterms_.size() > before) xterms_.pop_back();
    paintRoot(*x_, w_, h_, Scene::kPhotoLike);
    if (desktop_->HasWindowManager()) waitForClientsAtMost(*x_, static_cast<int>(before), 20s);
  }

  // Terminals tiled over the whole screen, full of listings, and a document (a licence text) in
  // a tall window with a larger font.
  void startTextWindows() {
    const std::string listing[] = {"ls -l /usr/lib/x86_64-linux-gnu | head -300", "cat /etc/services",
                                   "ls -lR /usr/include | head -400", "dpkg -l | head -300", "env; cat /proc/cpuinfo",
                                   "ls -la /usr/share/doc | head -300"};
    const int columns = 3, rows = 2;
    const int cellW = w_ * 2 / (3 * columns), cellH = h_ / rows;
    int made = 0;
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < columns; ++c) {
        const int cols = std::max(40, cellW / 6 - 2), lines = std::max(10, cellH / 13 - 3);
        startXterm({"-geometry", std::to_string(cols) + "x" + std::to_string(lines) + "+" + std::to_string(c * cellW) +
                                     "+" + std::to_string(r * cellH),
                    "-title", "text " + std::to_string(made), "-e", "sh", "-c",
                    listing[made % 6] + "; exec sleep 100000"});
        ++made;
      }
    }
    const int docCols = std::max(40, (w_ - columns * cellW) / 9 - 2), docLines = std::max(10, h_ / 19 - 3);
    startXterm({"-fa", "DejaVu Serif", "-fs", "12", "-bg", "white", "-fg", "black", "-geometry",
                std::to_string(docCols) + "x" + std::to_string(docLines) + "+" + std::to_string(columns * cellW) + "+0",
                "-title", "document", "-e", "sh", "-c",
                "fold -s -w " + std::to_string(docCols) + " /usr/share/common-licenses/GPL-3 | head -400; exec sleep 100000"});
    if (desktop_->HasWindowManager()) waitForClients(*x_, clientCount(*x_) + made + 1, 20s);
    std::this_thread::sleep_for(800ms);  // let them draw their text
  }

  void screenshotsOf(Scene scene, const Samples* first, const Samples* firstJpg) {
    const std::string tag = sceneName(scene);
    const std::string ourPng = outDir_ + "/talvane.png", ourJpg = outDir_ + "/talvane.jpg";
    const std::string scrotPng = outDir_ + "/scrot.png", scrotJpg = outDir_ + "/scrot.jpg";
    const std::string importPng = outDir_ + "/import.png";
    const std::string pillowPng = outDir_ + "/pillow.png", pillowJpg = outDir_ + "/pillow.jpg";
    auto remove = [](const std::string& path) { return [path] { std::remove(path.c_str()); }; };

    const Samples png = timeTool(*plugin_, "screenshot", object({{"path", ourPng}}), counts_.shots, 1);
    const long pngSize = fileSize(ourPng);
    const Samples jpg = timeTool(*plugin_, "screenshot",
                                 object({{"path", ourJpg}, {"format", "jpeg"}, {"quality", 90}}), counts_.shots, 1);
    const long jpgSize = fileSize(ourJpg);
    keep(ourPng, scene, "talvane.png");

    const Samples scrot = timeCommand({"scrot", scrotPng}, counts_.refShots, 1, remove(scrotPng));
    const long scrotSize = fileSize(scrotPng);
    keep(scrotPng, scene, "scrot.png");
    const Samples scrotJ = timeCommand({"scrot", "-q", "90", scrotJpg}, counts_.refShots, 1, remove(scrotJpg));
    const long scrotJSize = fileSize(scrotJpg);
    const Samples pillow = timePillow(pillowPng, "", counts_.refShots);
    const long pillowSize = fileSize(pillowPng);
    const Samples pillowJ = timePillow(pillowJpg, "quality=90", counts_.refShots);
    const long pillowJSize = fileSize(pillowJpg);

    if (first != nullptr) {
      Row& f = table_.add({"PNG, first call" + tag, *first, "scrot (PNG)", scrot, "", ""});
      if (first->ok() && scrot.ok()) f.target = judge(median(*first) / median(scrot), 0.25);
      if (firstBaseline_.ok()) {
        Row& b = table_.add({"PNG, first call [baseline build]", firstBaseline_, "scrot (PNG)", scrot, "", ""});
        if (scrot.ok()) b.target = judge(median(firstBaseline_) / median(scrot), 0.25);
      }
    }
    Row& p = table_.add({"PNG, repeated" + tag, png, "scrot (PNG)", scrot, sizeNote(pngSize, scrotSize), ""});
    if (png.ok() && scrot.ok()) {
      const double timeTarget = scene == Scene::kNoisyPhoto ? 0.10 : (scene == Scene::kGradient ? 0.06 : 0.05);
      p.target = judge(median(png) / median(scrot), timeTarget);
      // Photographs within a tenth of libpng's file, text no larger.
      const double sizeTarget = scene == Scene::kText ? 1.0 : 1.10;
      if (pngSize > 0 && scrotSize > 0) p.target += "; size " + judge(double(pngSize) / double(scrotSize), sizeTarget);
    }
    table_.add({"PNG, repeated" + tag, png, "Pillow grab + save level 1", pillow, sizeNote(pngSize, pillowSize), ""});
    if (scene == Scene::kPhotoLike) {
      const Samples import = timeCommand({"import", "-window", "root", importPng}, counts_.importShots, 0);
      table_.add({"PNG, repeated", png, "import -window root (PNG)", import, sizeNote(pngSize, fileSize(importPng)), ""});
    }
    if (firstJpg != nullptr) table_.add({"JPEG q90, first call" + tag, *firstJpg, "scrot -q 90 (JPEG)", scrotJ, "", ""});
    Row& j = table_.add({"JPEG q90, repeated" + tag, jpg, "scrot -q 90 (JPEG)", scrotJ, sizeNote(jpgSize, scrotJSize), ""});
    // Half of the 0.090 measured before bands: the JPEG target.
    if (jpg.ok() && scrotJ.ok()) j.target = judge(median(jpg) / median(scrotJ), 0.045);
    table_.add({"JPEG q90, repeated" + tag, jpg, "Pillow grab + save q90", pillowJ, sizeNote(jpgSize, pillowJSize), ""});
  }

  // With --keep, a copy of the last file of each kind per scene, to compare them afterwards.
  void keep(const std::string& path, Scene scene, const std::string& name) {
    if (options_.keepDir.empty()) return;
    const char* label = scene == Scene::kPhotoLike    ? "photo-like"
                        : scene == Scene::kNoisyPhoto ? "noisy-photo"
                        : scene == Scene::kGradient   ? "noisy-gradient"
                                                      : "text";
    std::ifstream in(path, std::ios::binary);
    std::ofstream out(options_.keepDir + "/" + std::to_string(w_) + "x" + std::to_string(h_) + "-" + label + "-" + name,
                      std::ios::binary);
    out << in.rdbuf();
  }

  // Pillow in one warm Python process: a grab and a save before the clock starts, then `n` timed
  // ones, each printed by the script; `options` are the save call's keyword arguments
  // (compress_level=1 for PNG unless given).
  Samples timePillow(const std::string& path, const std::string& options, int n) {
    Samples s;
    const std::string python = pillowPython();
    if (python.empty()) {
      s.error = "Python 3 with Pillow (python3-pil) is not installed";
      return s;
    }
    const std::string saveOptions = options.empty() ? "compress_level=1" : options;
    const std::string script =
        "import sys,time\nfrom PIL import ImageGrab\n"
        "for i in range(" + std::to_string(n + 1) + "):\n"
        "  t=time.perf_counter()\n"
        "  ImageGrab.grab().save(sys.argv[1]," + saveOptions + ")\n"
        "  print((time.perf_counter()-t)*1000,flush=True) if i else None\n";
    const std::string command = python + " -c '" + script + "' '" + path + "' 2>/dev/null";
    struct rusage before {}, after {};
    getrusage(RUSAGE_CHILDREN, &before);
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
      s.error = "cannot start " + python;
      return s;
    }
    char line[128];
    while (std::fgets(line, sizeof line, pipe) != nullptr) s.ms.push_back(std::atof(line));
    const int status = pclose(pipe);
    getrusage(RUSAGE_CHILDREN, &after);
    if (status != 0 || static_cast<int>(s.ms.size()) != n) {
      s.error = "the Pillow script failed";
      s.ms.clear();
      return s;
    }
    // Processor time of the whole Python run (start-up and the untimed first round included),
    // spread over the timed rounds: an upper bound.
    const auto cpu = [](const struct rusage& u) {
      return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
    };
    s.cpuMs = (cpu(after) - cpu(before)) / n;
    return s;
  }

  // The first of python3 on PATH and Debian's /usr/bin/python3 that can import Pillow's
  // ImageGrab; empty when neither can.
  std::string pillowPython() {
    if (pillowPython_) return *pillowPython_;
    pillowPython_ = "";
    for (const std::string candidate : {"python3", "/usr/bin/python3"}) {
      std::string error;
      if (runOnce({candidate, "-c", "from PIL import ImageGrab"}, error)) {
        pillowPython_ = candidate;
        break;
      }
    }
    return *pillowPython_;
  }

  // 3. Input, against xdotool with its pauses set to the plugin's own.
  void input() {
    progress("input");
    table_.section("3. input (xdotool pauses set to the plugin's)");
    // Keys and text go to the xterm that swallows them.
    runOnce({"wmctrl", "-a", "talvane-bench-input"}, scratchError_);
    const int cx = w_ / 2 + 200, cy = h_ - 200;  // inside that xterm

    int flip = 0;
    auto nextPoint = [&] {
      flip ^= 1;
      return std::pair<int, int>{flip ? 300 : 900, flip ? 200 : 500};
    };
    Samples move;
    {
      ToolCall call{plugin_.get(), {}};
      double cpuAtStart = NAN;
      for (int i = -2; i < counts_.moves; ++i) {
        if (i == 0) cpuAtStart = cpuOf(plugin_->Pid());
        auto [x, y] = nextPoint();
        const auto start = Clock::now();
        if (!call.run("mouse_move", object({{"x", x}, {"y", y}}))) {
          move.error = call.error;
          break;
        }
        if (i >= 0) move.ms.push_back(elapsedMs(start));
      }
      move.cpuMs = (cpuOf(plugin_->Pid()) - cpuAtStart) / counts_.moves;
    }
    const Samples xmove = timeCommand({"xdotool", "mousemove", "300", "200"}, counts_.processes);
    table_.add({"mouse_move (warp)", move, "xdotool mousemove", xmove, "", ""});

    const Samples click = timeTool(*plugin_, "mouse_click", object({{"x", cx}, {"y", cy}, {"button", "left"}}),
                                   counts_.moves);
    const Samples xclick = timeCommand(
        {"xdotool", "mousemove", std::to_string(cx), std::to_string(cy), "click", "1"}, counts_.processes);
    table_.add({"mouse_click (move, 5 ms press)", click, "xdotool mousemove click 1", xclick, "", ""});

    const Samples key = timeTool(*plugin_, "key_press", object({{"key", "a"}, {"modifiers", Json::Array{"shift"}}}),
                                 counts_.keys);
    const Samples xkey = timeCommand({"xdotool", "key", "--delay", "13", "shift+a"}, counts_.keys);
    table_.add({"key_press shift+a (3 ms hold, 10 ms settle)", key, "xdotool key --delay 13", xkey, "", ""});

    const std::string ascii =
        "The quick brown fox jumps over the lazy dog; PACK MY BOX WITH FIVE DOZEN LIQUOR JUGS 0123456789 ok.";
    const Samples typed = timeTool(*plugin_, "type_text", object({{"text", ascii}}), counts_.typing, 1);
    const Samples xtyped = timeCommand({"xdotool", "type", "--delay", "5", ascii}, counts_.typing);
    table_.add({"type_text 100 ASCII", typed, "xdotool type --delay 5", xtyped, "", ""});

    const std::string other = "éèàüößçñøåæ€жщшλπ漢字あ";  // 20 characters outside ASCII
    const Samples typedU = timeTool(*plugin_, "type_text", object({{"text", other}}), counts_.typing, 1);
    const Samples xtypedU = timeCommand({"xdotool", "type", "--delay", "12", other}, counts_.typing);
    table_.add({"type_text 20 non-ASCII", typedU, "xdotool type --delay 12", xtypedU, "", ""});
  }

  // 4. Window and process listing as windows and processes grow.
  void listings() {
    progress("windows and processes");
    table_.section("4. list_windows / list_processes (W client windows, P processes)");
    const int base = processCount();
    for (int windows : counts_.windowCounts) {
      // The window manager lists a new window a moment after it is mapped: count once, then wait.
      for (int missing = windows - clientCount(*x_); missing > 0; --missing) createWindow(*x_, windowsMade_++);
      const auto asked = Clock::now();
      if (!waitForClients(*x_, windows, 90s)) {
        table_.lines.push_back("- only " + std::to_string(clientCount(*x_)) + " of " + std::to_string(windows) +
                               " client windows appeared");
      }
      progress(std::to_string(clientCount(*x_)) + " client windows listed by the window manager" +
               fmt(" after %.1f s", elapsedMs(asked) / 1000));
      for (int target : counts_.processCounts) {
        const int want = std::max(target, base);
        if (processCount() < want) sleepers_.add(want - processCount());
        std::this_thread::sleep_for(100ms);
        const std::string point =
            " W=" + std::to_string(clientCount(*x_)) + " P=" + std::to_string(processCount());
        const Samples lw = timeTool(*plugin_, "list_windows", object({{"limit", 200}}), counts_.listings);
        const Samples wm = timeCommand({"wmctrl", "-lp"}, counts_.listings);
        Row& r = table_.add({"list_windows" + point, lw, "wmctrl -lp", wm, "", ""});
        if (windows == 50 && target == 500 && lw.ok() && wm.ok()) r.target = judge(median(lw) / median(wm), 0.25);
        if (windows == 50 && lw.ok()) windowsAt50_.push_back({processCount(), median(lw)});
        if (target == counts_.processCounts.front() && lw.ok()) windowsAtBase_.push_back({windows, median(lw)});
        const Samples lp = timeTool(*plugin_, "list_processes", object({{"limit", 500}}), counts_.listings);
        const Samples ps = timeCommand({"ps", "-e"}, counts_.listings);
        table_.add({"list_processes (first 500)" + point, lp, "ps -e", ps, "", ""});
      }
      sleepers_.shrinkTo(0);
    }
    if (windowsAtBase_.size() >= 2) {
      const auto& [w0, t0] = windowsAtBase_.front();
      const auto& [w1, t1] = windowsAtBase_.back();
      table_.lines.push_back(fmt("- list_windows growth with windows (fewest processes): %.3f ms", t0) +
                             " at " + std::to_string(w0) + fmt(" -> %.3f ms", t1) + " at " + std::to_string(w1) +
                             fmt(" windows (%.3f ms per window)", (t1 - t0) / (w1 - w0)));
    }
    if (windowsAt50_.size() >= 2) {
      const auto& [p0, t0] = windowsAt50_.front();
      const auto& [p1, t1] = windowsAt50_.back();
      table_.lines.push_back(fmt("- list_windows growth with processes (50 windows): %.3f ms", t0) + " at " +
                             std::to_string(p0) + fmt(" -> %.3f ms", t1) + " at " + std::to_string(p1) +
                             fmt(" processes (%.4f ms per process)", (t1 - t0) / (p1 - p0)));
    }
  }

  // 5. Resident memory: idle after load, after mixed calls, during a full-screen capture; of
  // `binary`, whose lines carry `tag`.
  void memory(const std::string& binary, const std::string& tag) {
    progress("memory" + tag);
    // A plugin of its own, so the readings hold nothing left over from the other groups.
    auto fresh = startPlugin(binary);
    if (!fresh) {
      table_.lines.push_back("- memory" + tag + ": the plugin did not start");
      return;
    }
    std::this_thread::sleep_for(200ms);
    const Memory idle = memoryOf((*fresh)->Pid());
    const pid_t pid = (*fresh)->Pid();
    ToolCall call{fresh->get(), {}};
    const std::vector<std::pair<std::string, Json::Object>> mix = {
        {"mouse_position", {}},
        {"wait", object({{"milliseconds", 0}})},
        {"screen_info", {}},
        {"status", {}},
        {"pixel_color", object({{"x", 10}, {"y", 10}})},
        {"mouse_move", object({{"x", 400}, {"y", 300}})},
        {"list_windows", object({{"limit", 200}})},
        {"list_processes", object({{"limit", 50}})},
        {"active_window", {}},
        {"screenshot", object({{"mode", "region"}, {"x", 0}, {"y", 0}, {"width", 320}, {"height", 200},
                               {"path", outDir_ + "/region.png"}})},
    };
    int failures = 0;
    for (int i = 0; i < counts_.mixed; ++i) {
      const auto& [tool, args] = mix[static_cast<size_t>(i) % mix.size()];
      if (!call.run(tool, args)) ++failures;
    }
    const Memory afterMixed = memoryOf(pid);

    // The peak is reset first, so the reading belongs to this capture alone.
    resetPeak(pid);
    const Memory before = memoryOf(pid);
    const bool captured = call.run("screenshot", object({{"path", outDir_ + "/memory.png"}})).has_value();
    const Memory during = memoryOf(pid);
    std::this_thread::sleep_for(300ms);
    const Memory after = memoryOf(pid);
    const double frame = static_cast<double>(w_) * h_ * 4;

    auto& l = table_.lines;
    l.push_back("- memory of the plugin process" + tag + " (VmRSS; peak VmHWM):");
    // The load prepares the first screenshot (kept connection, shared-memory segment, pixel
    // buffer, encoder buffers), so an idle plugin holds about two frames more than its own 8 MiB.
    const double idleLimit = 8.0 + 2.5 * frame / (1024.0 * 1024.0);
    l.push_back("  - idle after load: " + mib(idle.rss) + " (" + mib(idle.shared) +
                " of it the segment shared with the X server), peak " + mib(idle.peak) + "; " +
                judge(idle.rss / (1024.0 * 1024.0), idleLimit) + " MiB (8 MiB and 2.5 frames for the prepared capture)");
    l.push_back("  - after " + std::to_string(counts_.mixed) + " mixed calls (" + std::to_string(failures) +
                " failed): " + mib(afterMixed.rss) + ", peak " + mib(afterMixed.peak));
    if (captured) {
      const double added = (during.peak - before.rss) / frame;
      l.push_back("  - PNG capture at " + std::to_string(w_) + "x" + std::to_string(h_) + ": before " +
                  mib(before.rss) + ", peak " + mib(during.peak) + fmt(" (+%.1f frame buffers of ", added) +
                  mib(frame) + "), after " + mib(after.rss) + fmt(" (+%.1f frames kept); ", (after.rss - before.rss) / frame) +
                  judge(added, 2.0) + " frames");
    } else {
      l.push_back("  - full-screen capture: unavailable: " + call.error);
    }
    (void)(*fresh)->Close(Context::Background());
  }

  const Options& options_;
  const Counts counts_;
  const int w_, h_;
  std::string outDir_;
  Table table_;
  std::unique_ptr<PrivateDesktop> desktop_;
  std::unique_ptr<XConnection> x_;
  std::vector<std::unique_ptr<talvane::host::ChildProcess>> xterms_;
  std::unique_ptr<HostedPlugin> plugin_;
  Sleepers sleepers_;
  int windowsMade_ = 0;
  std::vector<std::pair<int, double>> windowsAt50_, windowsAtBase_;
  std::string scratchError_;
  std::optional<std::string> pillowPython_;
  Samples firstBaseline_;  // the baseline build's first PNG screenshot, with --baseline
};

bool parseSize(const std::string& text, std::pair<int, int>& out) {
  int w = 0, h = 0;
  char x = 0;
  std::istringstream in(text);
  if (!(in >> w >> x >> h) || x != 'x' || w < 320 || h < 240 || w > 8192 || h > 8192) return false;
  out = {w, h};
  return true;
}

int usage() {
  std::fprintf(stderr,
               "usage: plugin_bench [--quick] [--sizes WxH[,WxH...]] [--plugin PATH] [--keep DIR]\n"
               "                    [--groups calls,screenshots,listings,input,memory] [--baseline PATH]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      options.quick = true;
    } else if ((arg == "--sizes" || arg == "--plugin" || arg == "--keep" || arg == "--groups" || arg == "--baseline") &&
               i + 1 < argc) {
      const std::string value = argv[++i];
      if (arg == "--plugin") options.plugin = value;
      if (arg == "--keep") options.keepDir = value;
      if (arg == "--baseline") options.baseline = value;
      if (arg == "--groups") {
        options.groups.clear();
        std::istringstream list(value);
        std::string item;
        while (std::getline(list, item, ',')) {
          if (item != "calls" && item != "screenshots" && item != "listings" && item != "input" && item != "memory") {
            return usage();
          }
          options.groups.push_back(item);
        }
      }
      if (arg == "--sizes") {
        std::istringstream list(value);
        std::string item;
        while (std::getline(list, item, ',')) {
          std::pair<int, int> size;
          if (!parseSize(item, size)) return usage();
          options.sizes.push_back(size);
        }
      }
    } else {
      return usage();
    }
  }
  if (options.sizes.empty()) {
    options.sizes = options.quick ? std::vector<std::pair<int, int>>{{1920, 1080}}
                                  : std::vector<std::pair<int, int>>{{1920, 1080}, {3840, 2160}};
  }
  talvane::support::IgnoreSigpipe();

  std::printf("# talvane against the tools people use instead\n");
  std::printf("plugin %s, %u cores, load average at start: ", options.plugin.c_str(),
              std::thread::hardware_concurrency());
  std::ifstream load("/proc/loadavg");
  std::string loadavg;
  std::getline(load, loadavg);
  std::printf("%s\n", loadavg.c_str());

  int failed = 0;
  for (const auto& [w, h] : options.sizes) {
    SizeRun run(options, w, h);
    auto table = run.run();
    if (!table) {
      ++failed;
      continue;
    }
    printTable(*table);
  }
  return failed == 0 ? 0 : 1;
}
