// Measures PNG and JPEG encoding of a 1080p desktop-like image against libpng's default settings, PNG bands compressed in parallel, and PNG of screenshots read from files.
#include <benchmark/benchmark.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "talvane/image/encoders.h"
#include "talvane/image/image.h"

namespace {

using talvane::image::ImageFormat;
using talvane::image::RgbaImage;

// A desktop as screenshots see it: a gradient wallpaper, overlapping windows with title bars and
// rows of text drawn from a small font, and a panel. Deterministic.
RgbaImage syntheticDesktop(int w, int h) {
  RgbaImage img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  auto set = [&](int x, int y, uint8_t r, uint8_t g, uint8_t b) {
    uint8_t* p = &img.pixels[(static_cast<size_t>(y) * w + x) * 4];
    p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
  };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      set(x, y, static_cast<uint8_t>(20 + y * 60 / h), static_cast<uint8_t>(40 + x * 80 / w),
          static_cast<uint8_t>(90 + (x + y) * 100 / (w + h)));
    }
  }
  std::mt19937 rng(42);
  std::vector<std::vector<uint8_t>> glyphs(48, std::vector<uint8_t>(66));
  for (auto& g : glyphs) {
    for (auto& dot : g) {
      const unsigned r = rng() % 10;
      dot = r < 6 ? 250 : (r < 8 ? 40 : static_cast<uint8_t>(120 + rng() % 4 * 30));
    }
  }
  struct Window { int x, y, w, h; };
  for (const Window& win : {Window{100, 80, 900, 650}, Window{700, 300, 1000, 600}, Window{300, 500, 700, 450}}) {
    for (int y = win.y; y < std::min(win.y + win.h, h); ++y) {
      for (int x = win.x; x < std::min(win.x + win.w, w); ++x) {
        if (y < win.y + 28) set(x, y, 60, 63, 70); else set(x, y, 250, 250, 250);
      }
    }
    for (int line = win.y + 40; line + 12 < std::min(win.y + win.h, h); line += 18) {
      for (int x = win.x + 10; x + 8 < std::min(win.x + win.w - 10, w);) {
        const int word = 2 + static_cast<int>(rng() % 9);
        for (int c = 0; c < word && x + 8 < std::min(win.x + win.w - 10, w); ++c, x += 8) {
          const auto& g = glyphs[rng() % glyphs.size()];
          for (int gy = 0; gy < 11; ++gy) {
            for (int gx = 0; gx < 6; ++gx) set(x + gx, line + gy, g[gy * 6 + gx], g[gy * 6 + gx], g[gy * 6 + gx]);
          }
        }
        x += 8;
      }
    }
  }
  for (int y = h - 40; y < h; ++y) {
    for (int x = 0; x < w; ++x) set(x, y, 35, 35, 40);
  }
  return img;
}

const RgbaImage& desktop() {
  static const RgbaImage img = syntheticDesktop(1920, 1080);
  return img;
}

// A photograph as a wallpaper: smooth colour fields with sensor noise, which leaves few zero
// bytes after filtering (the case the encoder's faster level is for). Deterministic.
const RgbaImage& photo() {
  static const RgbaImage img = [] {
    const int w = 1920, h = 1080;
    RgbaImage out{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
    std::mt19937 rng(7);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const double fx = static_cast<double>(x) / w, fy = static_cast<double>(y) / h;
        const int noise = static_cast<int>(rng() % 7) - 3;
        uint8_t* p = &out.pixels[(static_cast<size_t>(y) * w + x) * 4];
        p[0] = static_cast<uint8_t>(std::clamp(static_cast<int>(90 + 110 * fy + 40 * std::sin(fx * 23)) + noise, 0, 255));
        p[1] = static_cast<uint8_t>(std::clamp(static_cast<int>(120 + 60 * std::sin(fx * 17 - fy * 29)) + noise, 0, 255));
        p[2] = static_cast<uint8_t>(std::clamp(static_cast<int>(150 + 60 * std::cos(fx * 5 + fy * 3)) + noise, 0, 255));
        p[3] = 255;
      }
    }
    return out;
  }();
  return img;
}

// Times `encode` (returning an encoded image or an error) and reports the size of its output.
template <class Encode>
void timeEncoder(benchmark::State& state, Encode&& encode) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = encode();
    if (!out.ok()) {
      state.SkipWithError(out.error().Message().c_str());
      return;
    }
    bytes = out->size();
    benchmark::DoNotOptimize(out->data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void encodeWithTalvane(benchmark::State& state, ImageFormat format) {
  timeEncoder(state, [&] { return talvane::image::EncodeImage(desktop(), format, 90); });
}

// PNG with the rows split into bands compressed on as many threads (one band: a single core).
void encodePNGInBands(benchmark::State& state, const RgbaImage& (*image)()) {
  const int bands = static_cast<int>(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = talvane::image::EncodePNGStriped(image(), bands);
    if (!out.ok()) {
      state.SkipWithError(out.error().Message().c_str());
      return;
    }
    bytes = out->size();
    benchmark::DoNotOptimize(out->data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

// libpng's simplified writer: flags 0 keeps its defaults (zlib level 6, adaptive filters);
// PNG_IMAGE_FLAG_FAST is libpng's own speed setting.
void encodeWithLibpng(benchmark::State& state, png_uint_32 flags) {
  size_t bytes = 0;
  std::vector<uint8_t> out(static_cast<size_t>(1920) * 1080 * 5);
  for (auto _ : state) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = 1920;
    png.height = 1080;
    png.format = PNG_FORMAT_RGBA;
    png.flags = flags;
    png_alloc_size_t size = out.size();
    if (!png_image_write_to_memory(&png, out.data(), &size, 0, desktop().pixels.data(), 0, nullptr)) {
      state.SkipWithError(png.message);
      return;
    }
    bytes = size;
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

// PNG of a screenshot read from a file (decoded once), in the default bands and in one band.
void encodePNGFile(benchmark::State& state, const RgbaImage* image) {
  const int bands = static_cast<int>(state.range(0));
  timeEncoder(state, [&] {
    return bands == 0 ? talvane::image::EncodeImage(*image, ImageFormat::kPNG, 0)
                      : talvane::image::EncodePNGStriped(*image, bands);
  });
}

// TALVANE_IMAGE_BENCH_FILES: PNG files separated by ':' (plugin_bench --keep writes the scenes'
// screenshots), each measured as encodePNGFile/<name>/0 (default bands) and /1 (one band).
void registerFiles() {
  const char* list = std::getenv("TALVANE_IMAGE_BENCH_FILES");
  if (list == nullptr) return;
  std::string rest = list;
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string path = rest.substr(0, colon);
    rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto image = talvane::image::DecodePNG(bytes);
    if (!image.ok()) {
      std::fprintf(stderr, "image_bench: %s: %s\n", path.c_str(), image.error().Message().c_str());
      continue;
    }
    const std::string name = path.substr(path.find_last_of('/') + 1);
    benchmark::RegisterBenchmark(("encodePNGFile/" + name).c_str(), encodePNGFile, new RgbaImage(std::move(*image)))
        ->Arg(0)
        ->Arg(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
}

// Wall-clock time throughout: the banded encoder's work is spread over threads that CPU time of
// the calling thread would not see.
BENCHMARK_CAPTURE(encodeWithTalvane, png_talvane, ImageFormat::kPNG)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(encodePNGInBands, desktop, desktop)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(encodePNGInBands, photo, photo)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(encodeWithLibpng, png_libpng_default, 0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(encodeWithLibpng, png_libpng_fast, PNG_IMAGE_FLAG_FAST)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(encodeWithTalvane, jpeg_q90_talvane, ImageFormat::kJPEG)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each run's wall-clock time and size so the comparison with libpng's default can be printed.
class ComparingReporter : public benchmark::ConsoleReporter {
 public:
  struct Figures { double ms = 0, bytes = 0; };
  std::map<std::string, Figures> figures;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      Figures f;
      f.ms = run.GetAdjustedRealTime();  // in the run's unit: milliseconds
      if (auto it = run.counters.find("bytes"); it != run.counters.end()) f.bytes = it->second.value;
      figures[run.benchmark_name()] = f;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  registerFiles();
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ComparingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto& f = reporter.figures;
  const auto ref = f.find("encodeWithLibpng/png_libpng_default");
  if (ref == f.end() || ref->second.ms <= 0 || ref->second.bytes <= 0) return 0;
  std::printf("\nagainst libpng defaults (%.1f ms, %.0f bytes), 1920x1080 desktop:\n", ref->second.ms,
              ref->second.bytes);
  for (const auto& [name, fig] : f) {
    if (name == ref->first) continue;
    std::printf("  %-40s %6.1f ms  time x%.2f  size x%.2f\n", name.c_str(), fig.ms, fig.ms / ref->second.ms,
                fig.bytes / ref->second.bytes);
  }
  return 0;
}
