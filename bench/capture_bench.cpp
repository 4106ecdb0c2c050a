// Measures repeated 1920x1080 screen captures (kept segment, new segment, core request, fresh connection), the pixel conversion against a copy, and a JPEG's capture and encode from an RGBA copy against rows read in place.
//
// Starts its own Xvfb with one 1920x1080 screen (or uses the display named by
// TALVANE_BENCH_DISPLAY) and captures it through the backend's screen source.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "talvane/app/capture_image.h"
#include "talvane/image/image.h"
#include "talvane/x11/pixel_format.h"
#include "talvane/x11/screen_source.h"

namespace {

using talvane::x11::ScreenSource;
using talvane::x11::SharedMemoryUse;

constexpr int kWidth = 1920, kHeight = 1080;

// A private Xvfb for the run; killed when the program ends.
struct BenchServer {
  pid_t pid = -1;
  std::string display;

  bool Start() {
    for (int attempt = 0; attempt < 10; ++attempt) {
      int fds[2];
      if (::pipe(fds) != 0) return false;
      const int number = 6000 + (::getpid() + attempt * 7919) % 3000;
      const std::string n = ":" + std::to_string(number), fd = std::to_string(fds[1]);
      pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(fds[0]);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execlp("Xvfb", "Xvfb", n.c_str(), "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten",
                 "tcp", "-noreset", nullptr);
        ::_exit(127);
      }
      ::close(fds[1]);
      std::string got;
      pollfd p{fds[0], POLLIN, 0};
      while (got.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
        char buf[16];
        const ssize_t r = ::read(fds[0], buf, sizeof buf);
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
      }
      ::close(fds[0]);
      if (got.find('\n') != std::string::npos) {
        display = ":" + std::to_string(std::atoi(got.c_str()));
        return true;
      }
      Stop();
    }
    return false;
  }

  void Stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
};

void captureWith(benchmark::State& state, SharedMemoryUse use) {
  ScreenSource source(use);
  for (auto _ : state) {
    auto image = source.Capture({0, 0, kWidth, kHeight});
    if (!image.ok()) {
      state.SkipWithError(image.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(image->pixels.data());
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kWidth} * kHeight * 4);
}

// The normal case: one connection and one shared-memory segment kept between captures.
void BM_CaptureKeptSegment(benchmark::State& state) { captureWith(state, SharedMemoryUse::kKeep); }
// A new shared-memory segment for every capture, on a kept connection.
void BM_CaptureNewSegment(benchmark::State& state) { captureWith(state, SharedMemoryUse::kPerCall); }
// The core GetImage request: the pixels travel through the socket.
void BM_CaptureCoreRequest(benchmark::State& state) { captureWith(state, SharedMemoryUse::kNever); }

// Nothing kept: a new connection and a new segment for every capture.
void BM_CaptureNewConnectionAndSegment(benchmark::State& state) {
  for (auto _ : state) {
    ScreenSource source;
    auto image = source.Capture({0, 0, kWidth, kHeight});
    if (!image.ok()) {
      state.SkipWithError(image.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(image->pixels.data());
  }
}

// The parts of a capture that happen in this process.
void BM_AllocateImage(benchmark::State& state) {
  for (auto _ : state) {
    auto image = talvane::app::allocateImage(kWidth, kHeight);
    benchmark::DoNotOptimize(image->pixels.data());
  }
}

void BM_ConvertBgrxToRgba(benchmark::State& state) {
  std::vector<uint8_t> src(size_t{kWidth} * kHeight * 4, 0x5a), dst(src.size());
  for (auto _ : state) {
    talvane::x11::convertBgrxToRgba(src.data(), dst.data(), size_t{kWidth} * kHeight);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(src.size()));
}

void BM_CopySameSize(benchmark::State& state) {
  std::vector<uint8_t> src(size_t{kWidth} * kHeight * 4, 0x5a), dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(src.size()));
}

// A JPEG at quality 90 as the screenshot tool made it before: the capture converted into an
// RGBA copy, then encoded. Paint the screen first (TALVANE_BENCH_DISPLAY) for figures that mean
// something: a blank screen encodes in no time.
// Both JPEG measures share one source, kept across repetitions, so neither pays for a fresh
// connection and segment.
ScreenSource& jpegSource() {
  static ScreenSource* source = new ScreenSource;
  return *source;
}

void BM_JpegFromRgbaCopy(benchmark::State& state) {
  ScreenSource& source = jpegSource();
  for (auto _ : state) {
    auto image = source.Capture({0, 0, kWidth, kHeight});
    if (!image.ok()) {
      state.SkipWithError(image.error().Message().c_str());
      return;
    }
    auto jpeg = talvane::image::EncodeImage(*image, talvane::image::ImageFormat::kJPEG, 90);
    talvane::app::keepImageBuffer(std::move(*image));
    if (!jpeg.ok()) {
      state.SkipWithError(jpeg.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(jpeg->data());
  }
}

// The same JPEG from the segment's BGRX rows in place, encoded band by band as they arrive.
void BM_JpegFromRowsInPlace(benchmark::State& state) {
  ScreenSource& source = jpegSource();
  for (auto _ : state) {
    auto rows = source.CaptureRows({0, 0, kWidth, kHeight});
    if (!rows) {
      state.SkipWithError("no rows in place");
      return;
    }
    auto jpeg = talvane::image::EncodeRows(*rows, talvane::image::ImageFormat::kJPEG, 90);
    if (!jpeg.ok()) {
      state.SkipWithError(jpeg.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(jpeg->data());
  }
}

BENCHMARK(BM_CaptureKeptSegment)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureNewSegment)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureCoreRequest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureNewConnectionAndSegment)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllocateImage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertBgrxToRgba)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopySameSize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegFromRgbaCopy)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_JpegFromRowsInPlace)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  BenchServer server;
  if (const char* given = std::getenv("TALVANE_BENCH_DISPLAY"); given && *given) {
    ::setenv("DISPLAY", given, 1);
  } else {
    if (!server.Start()) {
      std::fprintf(stderr, "capture_bench: Xvfb did not start\n");
      return 1;
    }
    ::setenv("DISPLAY", server.display.c_str(), 1);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  server.Stop();
  return 0;
}
