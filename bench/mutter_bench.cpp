// On a private headless mutter at 1280x800: screenshots from the kept screen cast stream against the desktop portal and against a fresh stream per shot, same run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "gnome/mutter_session.h"
#include "support/context.h"
#include "talvane/image/image.h"
#include "talvane/platform/robot_backend.h"
#include "talvane/wayland/portal_capture.h"

namespace {

using Clock = std::chrono::steady_clock;
using talvane::support::Context;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

template <class F>
std::vector<double> timeRuns(int runs, F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    if (!f()) return {};
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return ms;
}

// One main-display screenshot through `backend`, encoded as PNG as the tool does.
bool shot(talvane::app::desktopBackend& backend) {
  auto frames = backend.Capture(Context::Background(), {"main", 0, {}});
  if (!frames.ok()) {
    std::fprintf(stderr, "capture: %s\n", frames.error().Message().c_str());
    return false;
  }
  return talvane::image::EncodeImage(*(*frames)[0].Image, talvane::image::ImageFormat::kPNG, 0).ok();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  using namespace talvane::testing;
  auto mutter = MutterSession::Start(1280, 800);
  if (!mutter) return 1;
  mutter->UseInThisProcess();
  mutter->StartReceiver("bench", {"--maximized"});

  auto backend = talvane::platform::NewRobotBackend();
  if (!shot(*backend)) return 1;  // the stream is opened once, as by a plugin's first screenshot
  const auto kept = timeRuns(runs, [&] { return shot(*backend); });
  // What the stream's being kept saves: a new RemoteDesktop session, stream and first frame per shot.
  const auto fresh = timeRuns(std::max(1, runs / 4), [&] {
    auto once = talvane::platform::NewRobotBackend();
    return shot(*once);
  });
  std::printf("screenshot 1280x800 PNG: kept stream %.1f ms (median of %d), fresh stream per shot %.1f ms "
              "(median of %zu), ratio %.3f\n",
              median(kept), runs, median(fresh), fresh.size(), median(kept) / median(fresh));
  // talvane's own portal screenshot on the same session, where a portal answers there.
  const auto start = Clock::now();
  auto portal = talvane::wayland::portalScreenshot(Context::Background(), std::chrono::seconds(10));
  if (portal.ok()) {
    const auto portalRuns = timeRuns(std::max(1, runs / 4), [&] {
      auto p = talvane::wayland::portalScreenshot(Context::Background(), std::chrono::seconds(10));
      return p.ok() && talvane::image::EncodeImage(*p, talvane::image::ImageFormat::kPNG, 0).ok();
    });
    std::printf("portal screenshot %.1f ms (median of %zu), kept stream ratio %.3f\n", median(portalRuns),
                portalRuns.size(), median(kept) / median(portalRuns));
  } else {
    std::printf("portal screenshot: not measured, it failed after %.1f ms: %s\n",
                std::chrono::duration<double, std::milli>(Clock::now() - start).count(),
                portal.error().Message().c_str());
  }
  return 0;
}
