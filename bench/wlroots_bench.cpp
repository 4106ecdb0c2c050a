// On a private headless sway at 1920x1080: screenshots through screencopy against grim, and typing against wtype, same run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/context.h"
#include "talvane/image/image.h"
#include "talvane/platform/robot_backend.h"
#include "wayland/sway_session.h"

namespace {

using Clock = std::chrono::steady_clock;
using talvane::support::Context;

// The element at size/2 after sorting: the sixth smallest of 10 runs. An empty vector gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Milliseconds per call. The first false return discards the times gathered so far and gives an
// empty vector.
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

// 1,000 characters of several scripts and emoji, in a repeating but varied order.
std::string mixedText() {
  const std::vector<std::string> pieces{"Hello ", "мир ", "你好世界 ", "café ", "😀 ", "Ελληνικά ", "✓ ", "日本語 ",
                                        "abc123 ", "שלום "};
  std::string text;
  size_t chars = 0, i = 0;
  // Counts characters by UTF-8 lead byte: 0xF0 and above starts 4 bytes, 0xE0 starts 3, 0xC0
  // starts 2, anything else 1. It stops at exactly 1,000 characters, so the last piece may be cut
  // short; "😀 " is 2 characters in 5 bytes.
  while (chars < 1000) {
    const std::string& p = pieces[i++ % pieces.size()];
    for (size_t k = 0; k < p.size() && chars < 1000;) {
      size_t len = 1;
      const unsigned char c = static_cast<unsigned char>(p[k]);
      if (c >= 0xF0) len = 4; else if (c >= 0xE0) len = 3; else if (c >= 0xC0) len = 2;
      text += p.substr(k, len);
      k += len;
      ++chars;
    }
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  using namespace talvane::testing;
  // Any failure to set up the session ends the program with status 1.
  if (!dropRootForWayland()) return 1;
  auto sway = SwaySession::Start(1920, 1080);
  if (!sway) return 1;
  sway->UseInThisProcess();
  auto backend = talvane::platform::NewRobotBackend();
  Receiver r = sway->StartReceiver("bench");
  // Something on the screen besides the background.
  (void)backend->TypeText(Context::Background(), "screen content ✓", 0);
  // 18 bytes: 15 ASCII bytes plus the 3-byte "✓".
  r.WaitForBytes(18);

  const std::string shot = sway->dir() + "/shot.png";
  auto talvaneShot = timeRuns(runs, [&] {
    // Talvane's time covers both the capture and the PNG encoding of the first frame, against
    // grim, which writes a PNG file.
    auto frames = backend->Capture(Context::Background(), {"main", 0, {}});
    if (!frames.ok()) {
      std::fprintf(stderr, "capture: %s\n", frames.error().Message().c_str());
      return false;
    }
    auto png = talvane::image::EncodeImage(*(*frames)[0].Image, talvane::image::ImageFormat::kPNG, 0);
    return png.ok();
  });
  auto grimShot = timeRuns(runs, [&] { return sway->Run({"grim", shot}).status == 0; });
  std::printf("screenshot 1920x1080 PNG, %d runs: talvane screencopy %.1f ms, grim %.1f ms, ratio %.2f\n", runs,
              median(talvaneShot), median(grimShot), median(talvaneShot) / median(grimShot));

  const std::string text = mixedText();
  std::string expected = text;
  std::vector<double> talvaneType, wtypeType;
  int wrongTalvane = 0, wrongWtype = 0;
  // A third as many typing runs as screenshot runs, at least one: 10 give 3.
  const int typeRuns = std::max(1, runs / 3);
  for (int i = 0; i < typeRuns; ++i) {
    // Each run types into its own receiver under its own app_id, which is killed afterwards, so
    // each text is compared against a receiver that started empty.
    Receiver t = sway->StartReceiver("type-t" + std::to_string(i));
    auto start = Clock::now();
    // A returned error ends the program with status 1, as a non-zero wtype status does below.
    if (backend->TypeText(Context::Background(), text, 0)) return 1;
    talvaneType.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // A run counts as wrong if its bytes differ from the expected text in any way; these totals
    // count runs, not characters.
    wrongTalvane += t.WaitForBytes(expected.size()) == expected ? 0 : 1;
    sway->Msg({"[app_id=type-t" + std::to_string(i) + "]", "kill"});

    Receiver w = sway->StartReceiver("type-w" + std::to_string(i));
    start = Clock::now();
    if (sway->Run({"wtype", text}).status != 0) return 1;
    wtypeType.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    wrongWtype += w.WaitForBytes(expected.size()) == expected ? 0 : 1;
    sway->Msg({"[app_id=type-w" + std::to_string(i) + "]", "kill"});
  }
  std::printf("type_text 1000 mixed-script characters, %d runs: talvane %.1f ms (%d runs wrong), wtype %.1f ms "
              "(%d runs wrong), ratio %.2f\n",
              typeRuns, median(talvaneType), wrongTalvane, median(wtypeType), wrongWtype,
              median(talvaneType) / median(wtypeType));
  return 0;
}
