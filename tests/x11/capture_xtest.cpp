// Tests captures, pixel reads and the pointer position against a private Xvfb: exact pixels, both image paths, kept resources.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "app/test_env.h"
#include "support/context.h"
#include "talvane/app/capture_image.h"
#include "talvane/platform/robot_backend.h"
#include "talvane/x11/display.h"
#include "talvane/x11/screen_source.h"
#include "x11/screen_painter.h"
#include "x11/xserver.h"

namespace talvane::x11 {
namespace {

using app::testing::EnvGuard;
using testing::PixelAt;
using testing::Rgba;
using testing::ScreenPainter;
using testing::XServer;
using namespace std::chrono_literals;

constexpr uint32_t kRed = 0xff0000, kGreen = 0x00ff00, kBlue = 0x0000ff, kBlack = 0x000000;

support::Context Bg() { return support::Context::Background(); }

// A 320x240 desktop: red, with a green 30x40 rectangle at (10, 20), a blue 5x5 one at (100, 100)
// and a black 4x4 one at (200, 200).
class CaptureXTest : public ::testing::Test {
 protected:
  void SetUp() override { StartServer({}); }

  void StartServer(testing::XServerOptions options) {
    options.screens = {{320, 240}};
    server_ = XServer::Start(options);
    ASSERT_TRUE(server_);
    env_.Set("DISPLAY", server_->display());
    SharedInput::Process().ResetForTesting();  // a new server: the process settles on it anew
    env_.Unset("XDG_SESSION_TYPE");
    // The painter's windows live as long as its connection.
    painter_.reset();
    painter_ = std::make_unique<ScreenPainter>(server_->display());
    ASSERT_TRUE(painter_->ok());
    painter_->Root(kRed);
    painter_->Rect(10, 20, 30, 40, kGreen);
    painter_->Rect(100, 100, 5, 5, kBlue);
    painter_->Rect(200, 200, 4, 4, kBlack);
  }

  std::unique_ptr<XServer> server_;
  std::unique_ptr<ScreenPainter> painter_;
  EnvGuard env_;
};

// The main display's frame and regions reaching past the desktop's edges: exact RGBA pixels,
// opaque black outside, bounds as requested.
TEST_F(CaptureXTest, FramesHoldTheScreensPixels) {
  auto backend = platform::NewRobotBackend();
  auto main = backend->Capture(Bg(), {"main", 0, {}});
  ASSERT_TRUE(main.ok()) << main.error().Message();
  ASSERT_EQ(main->size(), 1u);
  const app::captureFrame& frame = main->front();
  EXPECT_EQ(frame.DisplayID, 0);
  EXPECT_EQ(frame.Bounds.Width, 320);
  EXPECT_EQ(frame.Bounds.Height, 240);
  ASSERT_TRUE(frame.Image);
  ASSERT_EQ(frame.Image->width, 320);
  ASSERT_EQ(frame.Image->height, 240);
  EXPECT_EQ(PixelAt(*frame.Image, 0, 0), Rgba(kRed));
  EXPECT_EQ(PixelAt(*frame.Image, 10, 20), Rgba(kGreen));
  EXPECT_EQ(PixelAt(*frame.Image, 39, 59), Rgba(kGreen));
  EXPECT_EQ(PixelAt(*frame.Image, 40, 60), Rgba(kRed));
  EXPECT_EQ(PixelAt(*frame.Image, 102, 102), Rgba(kBlue));
  EXPECT_EQ(PixelAt(*frame.Image, 319, 239), Rgba(kRed));

  auto left = backend->Capture(Bg(), {"region", 0, {-50, 10, 100, 20}});
  ASSERT_TRUE(left.ok()) << left.error().Message();
  const app::captureFrame& l = left->front();
  EXPECT_EQ(l.DisplayID, -1);
  EXPECT_EQ(l.Bounds.X, -50);
  ASSERT_EQ(l.Image->width, 100);
  ASSERT_EQ(l.Image->height, 20);
  for (int x = 0; x < 50; ++x) ASSERT_EQ(PixelAt(*l.Image, x, 5), Rgba(kBlack)) << x;
  EXPECT_EQ(PixelAt(*l.Image, 50, 0), Rgba(kRed));     // screen (0, 10)
  EXPECT_EQ(PixelAt(*l.Image, 60, 10), Rgba(kGreen));  // screen (10, 20)

  auto corner = backend->Capture(Bg(), {"region", 0, {300, 230, 40, 20}});
  ASSERT_TRUE(corner.ok()) << corner.error().Message();
  const image::RgbaImage& c = *corner->front().Image;
  EXPECT_EQ(PixelAt(c, 19, 9), Rgba(kRed));
  EXPECT_EQ(PixelAt(c, 20, 9), Rgba(kBlack));
  EXPECT_EQ(PixelAt(c, 0, 10), Rgba(kBlack));

  auto outside = backend->Capture(Bg(), {"region", 0, {5000, -9000, 8, 8}});
  ASSERT_TRUE(outside.ok()) << outside.error().Message();
  EXPECT_EQ(PixelAt(*outside->front().Image, 7, 7), Rgba(kBlack));

  // Too large to hold: an error, not a fault and not an allocation attempt.
  auto huge = backend->Capture(Bg(), {"region", 0, {0, 0, 4000000000, 4000000000}});
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().Message(), "capture of 4000000000x4000000000 pixels is too large for this machine's memory");
}

// Pixel colours in lower-case "#rrggbb"; a display ID must exist but does not change the point;
// a point off the screen is an error that says so.
TEST_F(CaptureXTest, PixelColours) {
  auto backend = platform::NewRobotBackend();
  struct Case {
    int64_t x, y, displayID;
    std::string want;
  };
  for (const Case& c : {Case{0, 0, -1, "#ff0000"}, Case{10, 20, -1, "#00ff00"}, Case{10, 20, 0, "#00ff00"},
                        Case{104, 104, -1, "#0000ff"}, Case{201, 201, -1, "#000000"}}) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    auto color = backend->PixelColor(Bg(), c.x, c.y, c.displayID);
    ASSERT_TRUE(color.ok()) << color.error().Message();
    EXPECT_EQ(*color, c.want);
  }
  auto missing = backend->PixelColor(Bg(), 0, 0, 5);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "display 5 was not found");
  auto off = backend->PixelColor(Bg(), 320, 0, -1);
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error().Message(), "pixel 320,0 is outside the screen (320x240)");
}

// The shared-memory path and the core request read the same pixels; each says which it took.
TEST_F(CaptureXTest, SharedMemoryAndCoreRequestAgree) {
  ScreenSource shm(SharedMemoryUse::kKeep);
  ScreenSource core(SharedMemoryUse::kNever);
  const app::rect area{5, 15, 120, 100};
  auto a = shm.Capture(area);
  auto b = core.Capture(area);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ(shm.LastImageRequest(), ImageRequest::kSharedMemory);
  EXPECT_EQ(core.LastImageRequest(), ImageRequest::kCore);
  EXPECT_TRUE(a->pixels == b->pixels);
  EXPECT_EQ(PixelAt(*a, 5, 5), Rgba(kGreen));  // screen (10, 20)
  EXPECT_EQ(PixelAt(*a, 0, 0), Rgba(kRed));
}

// `rows` (BGRX) as RGBA, once they have all arrived.
image::RgbaImage rgbaOf(const image::PixelRows& rows) {
  image::RgbaImage out{rows.width, rows.height, {}};
  for (int64_t y = 0; y < rows.height; ++y) {
    for (int64_t x = 0; x < rows.width; ++x) {
      const uint8_t* px = rows.data + static_cast<size_t>(y) * rows.stride + static_cast<size_t>(x) * 4;
      out.pixels.insert(out.pixels.end(), {px[2], px[1], px[0], 255});
    }
  }
  return out;
}

// Rows in place hold the screen's pixels once awaited, as the core request reads them; rows let
// go of unread leave the kept connection fit for the next capture; while rows are held another
// capture still works, on a connection of its own.
TEST_F(CaptureXTest, RowsInPlaceHoldTheScreensPixels) {
  ScreenSource core(SharedMemoryUse::kNever);
  ScreenSource source;
  for (const app::rect& area : {app::rect{5, 15, 120, 100}, app::rect{0, 0, 320, 240}, app::rect{319, 239, 1, 1}}) {
    SCOPED_TRACE(std::to_string(area.X) + "," + std::to_string(area.Y) + " " + std::to_string(area.Width) + "x" +
                 std::to_string(area.Height));
    auto want = core.Capture(area);
    ASSERT_TRUE(want.ok()) << want.error().Message();
    // Let go of before any row was waited for: its replies must not be taken for the next one's.
    ASSERT_TRUE(source.CaptureRows(area));
    auto rows = source.CaptureRows(area);
    ASSERT_TRUE(rows);
    EXPECT_EQ(source.LastImageRequest(), ImageRequest::kSharedMemory);
    EXPECT_EQ(rows->order, image::PixelOrder::kBGRX);
    ASSERT_EQ(rows->width, area.Width);
    ASSERT_EQ(rows->height, area.Height);
    auto other = source.Capture(area);  // the kept connection is the rows' meanwhile
    ASSERT_TRUE(other.ok()) << other.error().Message();
    EXPECT_TRUE(other->pixels == want->pixels);
    ASSERT_FALSE(rows->awaitRows(area.Height));
    EXPECT_TRUE(rgbaOf(*rows).pixels == want->pixels);
  }
  auto rows = source.CaptureRows({0, 0, 320, 240});
  ASSERT_TRUE(rows);
  rows.reset();
  auto after = source.Capture({0, 0, 320, 240});
  ASSERT_TRUE(after.ok()) << after.error().Message();
  EXPECT_EQ(PixelAt(*after, 10, 20), Rgba(kGreen));
}

// Where the rows cannot be had in place the answer is null and Capture does the work: an area
// reaching off the root window, shared memory not kept, or a server without it.
TEST_F(CaptureXTest, RowsInPlaceOnlyWhereTheSegmentHoldsThemAll) {
  ScreenSource source;
  for (const app::rect& area : {app::rect{-1, 0, 10, 10}, app::rect{0, -1, 10, 10}, app::rect{311, 0, 10, 10},
                                app::rect{0, 231, 10, 10}, app::rect{0, 0, 0, 10}}) {
    EXPECT_FALSE(source.CaptureRows(area)) << area.X << "," << area.Y << " " << area.Width << "x" << area.Height;
  }
  ScreenSource perCall(SharedMemoryUse::kPerCall), never(SharedMemoryUse::kNever);
  EXPECT_FALSE(perCall.CaptureRows({0, 0, 10, 10}));
  EXPECT_FALSE(never.CaptureRows({0, 0, 10, 10}));
  StartServer({.sharedMemory = false});
  ScreenSource withoutShm;
  EXPECT_FALSE(withoutShm.CaptureRows({0, 0, 10, 10}));
  ASSERT_TRUE(withoutShm.Capture({0, 0, 10, 10}).ok());
}

// A JPEG request to the backend gets the rows in place for one frame and images for "all"; the
// JPEG encoded from them decodes, by libjpeg, to the desktop's colours within JPEG's error.
TEST_F(CaptureXTest, JpegCapturesEncodeTheRowsInPlace) {
  auto backend = platform::NewRobotBackend();
  app::captureRequest request{"main", 0, {}};
  request.RowsInPlace = true;
  auto main = backend->Capture(Bg(), request);
  ASSERT_TRUE(main.ok()) << main.error().Message();
  ASSERT_EQ(main->size(), 1u);
  ASSERT_TRUE(main->front().Rows);
  EXPECT_FALSE(main->front().Image);
  auto jpeg = image::EncodeRows(*main->front().Rows, image::ImageFormat::kJPEG, 90);
  ASSERT_TRUE(jpeg.ok()) << jpeg.error().Message();
  auto decoded = image::DecodeJPEG(*jpeg);
  ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
  ASSERT_EQ(decoded->width, 320);
  ASSERT_EQ(decoded->height, 240);
  struct Point { int x, y; uint32_t rgb; };
  for (const Point& p : {Point{0, 0, kRed}, Point{25, 40, kGreen}, Point{319, 239, kRed}}) {
    const std::vector<uint8_t> got = PixelAt(*decoded, p.x, p.y), want = Rgba(p.rgb);
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(got[ch], want[ch], 12) << p.x << "," << p.y << " channel " << ch;
  }
  // Over the whole picture, against the core request's pixels: the small squares' edges ring,
  // but on average a channel is off by little.
  ScreenSource core(SharedMemoryUse::kNever);
  auto screen = core.Capture({0, 0, 320, 240});
  ASSERT_TRUE(screen.ok()) << screen.error().Message();
  double error = 0;
  for (size_t i = 0; i < screen->pixels.size(); ++i) {
    if (i % 4 != 3) error += std::abs(int{screen->pixels[i]} - int{decoded->pixels[i]});
  }
  EXPECT_LT(error / (320.0 * 240 * 3), 2.0);
  main->clear();  // the rows go before the backend

  request.Mode = "all";
  auto all = backend->Capture(Bg(), request);
  ASSERT_TRUE(all.ok()) << all.error().Message();
  ASSERT_TRUE(all->front().Image);
  EXPECT_FALSE(all->front().Rows);
}

// A server without MIT-SHM is read with the core request, pixels unchanged.
TEST_F(CaptureXTest, ServerWithoutSharedMemoryUsesTheCoreRequest) {
  StartServer({.sharedMemory = false});
  ScreenSource source;
  auto image = source.Capture({0, 0, 320, 240});
  ASSERT_TRUE(image.ok()) << image.error().Message();
  EXPECT_EQ(source.LastImageRequest(), ImageRequest::kCore);
  EXPECT_EQ(PixelAt(*image, 12, 22), Rgba(kGreen));
  auto backend = platform::NewRobotBackend();
  auto frames = backend->Capture(Bg(), {"main", 0, {}});
  ASSERT_TRUE(frames.ok()) << frames.error().Message();
  EXPECT_EQ(PixelAt(*frames->front().Image, 102, 102), Rgba(kBlue));
}

// A capture reuses the pixel buffer handed back after the last one of the same size, and none
// of the old picture shows through: what lies off the screen is opaque black again.
TEST_F(CaptureXTest, AReusedPixelBufferShowsNothingOfTheLastCapture) {
  // A buffer another test kept would be preferred to this one's: it is taken out of the way.
  if (const size_t kept = app::keptImageBytes()) (void)app::captureImage(static_cast<int64_t>(kept / 4), 1);
  auto backend = platform::NewRobotBackend();
  auto full = backend->Capture(Bg(), {"main", 0, {}});
  ASSERT_TRUE(full.ok()) << full.error().Message();
  const uint8_t* buffer = full->front().Image->pixels.data();
  app::keepImageBuffer(std::move(*full->front().Image));
  EXPECT_EQ(app::keptImageBytes(), size_t{320} * 240 * 4);

  auto shifted = backend->Capture(Bg(), {"region", 0, {-50, 100, 320, 240}});
  ASSERT_TRUE(shifted.ok()) << shifted.error().Message();
  const image::RgbaImage& s = *shifted->front().Image;
  EXPECT_EQ(s.pixels.data(), buffer);  // the same buffer, filled anew
  EXPECT_EQ(app::keptImageBytes(), 0u);
  // The desktop's colour at a screen point (see the fixture), opaque black off the screen.
  auto desktop = [](int sx, int sy) {
    auto in = [&](int x, int y, int w, int h) { return sx >= x && sx < x + w && sy >= y && sy < y + h; };
    if (sx < 0 || sy < 0 || sx >= 320 || sy >= 240) return kBlack;
    if (in(10, 20, 30, 40)) return kGreen;
    if (in(100, 100, 5, 5)) return kBlue;
    if (in(200, 200, 4, 4)) return kBlack;
    return kRed;
  };
  for (int y = 0; y < 240; ++y) {
    for (int x = 0; x < 320; ++x) ASSERT_EQ(PixelAt(s, x, y), Rgba(desktop(x - 50, y + 100))) << x << "," << y;
  }
}

// The System V segments this process created, from the kernel's table.
struct Segment {
  int64_t size;
};
std::vector<Segment> ownSegments() {
  std::ifstream in("/proc/sysvipc/shm");
  std::string line;
  std::getline(in, line);  // header
  std::vector<Segment> out;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key, id, perms;
    int64_t size = 0, cpid = 0;
    fields >> key >> id >> perms >> size >> cpid;
    if (cpid == ::getpid()) out.push_back({size});
  }
  return out;
}

size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// One segment is kept and grown to the largest capture; when the source ends, the connection
// and the segment go with it.
TEST_F(CaptureXTest, KeepsOneSegmentAndLeaksNothing) {
  ASSERT_TRUE(ownSegments().empty());
  const size_t fdsBefore = openDescriptors();
  {
    ScreenSource source;
    for (const app::rect& area : {app::rect{0, 0, 100, 100}, app::rect{0, 0, 300, 200}, app::rect{0, 0, 50, 50},
                                  app::rect{0, 0, 300, 200}}) {
      ASSERT_TRUE(source.Capture(area).ok());
      const auto segments = ownSegments();
      ASSERT_EQ(segments.size(), 1u);
      EXPECT_GE(segments[0].size, area.Width * area.Height * 4);
    }
    EXPECT_EQ(ownSegments()[0].size, 300 * 200 * 4);
    EXPECT_EQ(openDescriptors(), fdsBefore + 1);  // the one kept connection
  }
  // The server lets go of its attachment when it processes the detach; then the kernel frees it.
  for (int i = 0; i < 200 && !ownSegments().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ownSegments().empty());
  EXPECT_EQ(openDescriptors(), fdsBefore);
}

// A repeated capture after the screen changed size shows the new size: the kept connection to
// the old server is noticed as broken and replaced.
TEST_F(CaptureXTest, ANewScreenSizeShowsAtTheNextCall) {
  auto backend = platform::NewRobotBackend();
  auto before = backend->Capture(Bg(), {"main", 0, {}});
  ASSERT_TRUE(before.ok()) << before.error().Message();
  EXPECT_EQ(before->front().Image->width, 320);

  const int number = server_->number();
  painter_.reset();
  server_.reset();
  testing::XServerOptions options;
  options.displayNumber = number;
  options.screens = {{400, 300}};
  server_ = XServer::Start(options);
  ASSERT_TRUE(server_);

  auto after = backend->Capture(Bg(), {"main", 0, {}});
  ASSERT_TRUE(after.ok()) << after.error().Message();
  EXPECT_EQ(after->front().Bounds.Width, 400);
  EXPECT_EQ(after->front().Image->width, 400);
  EXPECT_EQ(after->front().Image->height, 300);
}

// The pointer position comes from the input connection, in root-window coordinates.
TEST_F(CaptureXTest, CursorReadsThePointer) {
  SharedInput::Process().ResetForTesting();
  ASSERT_EQ(server_->Run({"xdotool", "mousemove", "12", "34"}).status, 0);
  auto backend = platform::NewRobotBackend();
  auto at = backend->Cursor(Bg());
  ASSERT_TRUE(at.ok()) << at.error().Message();
  EXPECT_EQ(at->X, 12);
  EXPECT_EQ(at->Y, 34);
  SharedInput::Process().ResetForTesting();
}

}  // namespace
}  // namespace talvane::x11
