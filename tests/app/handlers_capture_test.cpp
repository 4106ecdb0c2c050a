// Tests of the screenshot and pixel_color tools and of image saving, against the recording fake backend.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "handler_fixture.h"
#include "talvane/app/save_image.h"
#include "talvane/image/image.h"

namespace talvane::app::testing {
namespace {

using support::Json;
namespace fs = std::filesystem;

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool IsPNG(const std::vector<uint8_t>& b) { return b.size() > 8 && b[0] == 0x89 && b[1] == 'P' && b[2] == 'N'; }
bool IsJPEG(const std::vector<uint8_t>& b) { return b.size() > 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF; }

// A frame whose image varies from pixel to pixel, so encodings at different qualities differ.
captureFrame GradientFrame(int64_t id, int64_t w, int64_t h) {
  image::RgbaImage img{w, h, std::vector<uint8_t>(static_cast<size_t>(w * h * 4))};
  for (size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<uint8_t>((i * 37) % 251);
  return captureFrame{id, rect{0, 0, w, h}, std::move(img)};
}

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class CaptureTools : public HandlerTest {
 protected:
  void TwoDisplays(int64_t w, int64_t h) {
    fake_->SetDisplays({displayInfo{0, true, rect{0, 0, w, h}, 1, "fake"},
                        displayInfo{1, false, rect{w, 0, w, h}, 1, "fake"}});
  }
};

// The mode is lowered and passed on with the display and rectangle; one frame is written to exactly the resolved path.
TEST_F(CaptureTools, WritesOneFileForOneFrame) {
  struct Case {
    const char* name;
    Json::Object args;
    const char* wantCapture;
    const char* wantFile;  // "" : the generated desktop-<time>.png name
  };
  const Case cases[] = {
      {"region_in_capitals", {{"mode", "REGION"}, {"x", -5}, {"y", 7}, {"width", 100}, {"height", 50}, {"path", "r"}},
       "Capture(region,0,-5,7,100,50)", "r.png"},
      {"display_without_suffix", {{"mode", "display"}, {"display_id", 1}, {"path", "one.png"}},
       "Capture(display,1,0,0,0,0)", "one.png"},
      {"main_with_generated_name", {}, "Capture(main,0,0,0,0,0)", ""},
  };
  TwoDisplays(16, 8);
  size_t files = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->ClearCalls();
    auto data = Data(app_->screenshot(Bg(), c.args));
    EXPECT_EQ(Calls(), (std::vector<std::string>{c.wantCapture}));
    ASSERT_EQ(data["count"], Json(1));
    const Json& entry = data["screenshots"].AsArray().at(0);
    const std::string path = entry.Find("path")->AsString();
    if (*c.wantFile) {
      EXPECT_EQ(path, dir_ + "/" + c.wantFile);
    } else {
      EXPECT_EQ(fs::path(path).parent_path(), fs::path(dir_));
      EXPECT_EQ(fs::path(path).filename().string().rfind("desktop-", 0), 0u) << path;
      EXPECT_EQ(fs::path(path).extension(), ".png");
    }
    EXPECT_TRUE(IsPNG(ReadFile(path)));
    EXPECT_EQ(FilesIn(dir_).size(), ++files);
  }
}

// Several frames get one file each, named after their display, with an entry per frame in capture order.
TEST_F(CaptureTools, AllDisplaysWriteSuffixedFiles) {
  TwoDisplays(16, 8);
  auto data = Data(app_->screenshot(Bg(), {{"mode", "all"}, {"path", "out.png"}}));
  EXPECT_EQ(Compact(Json(data)),
            R"({"count":2,"screenshots":[)"
            R"({"bounds":{"x":0,"y":0,"width":16,"height":8},"display_id":0,"format":"png","height":8,"path":")" +
                dir_ + R"(/out-display-0.png","width":16},)"
                R"({"bounds":{"x":16,"y":0,"width":16,"height":8},"display_id":1,"format":"png","height":8,"path":")" +
                dir_ + R"(/out-display-1.png","width":16}]})");
  auto decoded = image::DecodePNG(ReadFile(dir_ + "/out-display-1.png"));
  ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
  EXPECT_EQ(decoded->width, 16);
  EXPECT_EQ(decoded->height, 8);
  EXPECT_EQ(FilesIn(dir_), (std::vector<std::string>{"out-display-0.png", "out-display-1.png"}));
}

// Argument and frame errors, with what was captured and that no file was written.
TEST_F(CaptureTools, RejectsBadRequestsAndFrames) {
  struct Case {
    const char* name;
    Json::Object args;
    std::optional<std::vector<captureFrame>> frames;
    const char* wantErr;
    bool wantCaptured;
  };
  const Case cases[] = {
      {"region_height_zero", {{"mode", "region"}, {"width", 10}, {"height", 0}}, std::nullopt,
       "width and height are required and must be positive for region screenshots", false},
      {"region_negative_width", {{"mode", " Region "}, {"width", -1}, {"height", 5}}, std::nullopt,
       "width and height are required and must be positive for region screenshots", false},
      {"unknown_mode", {{"mode", "window"}}, std::nullopt, "unsupported capture mode \"window\"", true},
      {"no_frames", {}, std::vector<captureFrame>{}, "desktop backend returned no screenshot frames", true},
      {"frame_without_image", {}, std::vector<captureFrame>{GradientFrame(0, 2, 2), captureFrame{1, {}, std::nullopt}},
       "desktop backend returned an empty screenshot frame", true},
      {"frame_zero_wide", {}, std::vector<captureFrame>{captureFrame{0, {}, image::RgbaImage{0, 4, {}}}},
       "desktop backend returned an invalid screenshot frame", true},
      // The capture comes first: a bad format or path still captures, then fails without a file.
      {"format_jpg", {{"format", "jpg"}}, std::nullopt, "format must be png or jpeg", true},
      {"path_under_a_file", {{"path", "blocker/x.png"}}, std::nullopt, nullptr, true},
  };
  std::ofstream(dir_ + "/blocker") << "not a directory";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->SetFrames(c.frames);
    fake_->ClearCalls();
    std::string err = Err(app_->screenshot(Bg(), c.args));
    if (c.wantErr) EXPECT_EQ(err, c.wantErr);
    else EXPECT_NE(err.find("blocker"), std::string::npos) << err;
    EXPECT_EQ(fake_->CallsOf("Capture").size(), c.wantCaptured ? 1u : 0u);
    EXPECT_EQ(FilesIn(dir_), (std::vector<std::string>{"blocker"}));
  }
}

// The pixel limit counts all frames together; a total equal to the limit passes.
TEST_F(CaptureTools, PixelLimitCoversTheWholeCall) {
  TwoDisplays(30, 20);  // 1200 pixels together
  Load({{"max_screenshot_pixels", 1199}});
  EXPECT_EQ(Err(app_->screenshot(Bg(), {{"mode", "all"}})),
            "screenshot contains 1200 pixels, exceeding configured limit 1199");
  EXPECT_TRUE(FilesIn(dir_).empty());
  Load({{"max_screenshot_pixels", 1200}});
  EXPECT_EQ(Data(app_->screenshot(Bg(), {{"mode", "all"}}))["count"], Json(2));
}

// A region larger than the limit is refused before the backend is asked for it, with the same
// message as the check after a capture, also when width x height overflows.
TEST_F(CaptureTools, OversizedRegionIsRefusedBeforeCapturing) {
  struct Case {
    const char* name;
    int64_t width, height;
    const char* want;
  };
  const Case cases[] = {
      {"forty_gigabytes", 100000, 100000, "screenshot contains 10000000000 pixels, exceeding configured limit 100000000"},
      {"overflowing", 4000000000000, 4000000000000,
       "screenshot contains 9223372036854775807 pixels, exceeding configured limit 100000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->ClearCalls();
    EXPECT_EQ(Err(app_->screenshot(Bg(), {{"mode", "region"}, {"width", c.width}, {"height", c.height}})), c.want);
    EXPECT_TRUE(fake_->CallsOf("Capture").empty());
  }
  Load({{"max_screenshot_pixels", 5000}});
  EXPECT_EQ(Data(app_->screenshot(Bg(), {{"mode", "region"}, {"width", 100}, {"height", 50}}))["count"], Json(1));
  EXPECT_EQ(Err(app_->screenshot(Bg(), {{"mode", "region"}, {"width", 100}, {"height", 51}})),
            "screenshot contains 5100 pixels, exceeding configured limit 5000");
}

// Two full-HD displays exceed a four-million-pixel limit; the message names the sum and the limit.
TEST_F(CaptureTools, TwoFullHDDisplaysOverFourMillion) {
  TwoDisplays(1920, 1080);
  Load({{"max_screenshot_pixels", 4000000}});
  EXPECT_EQ(Err(app_->screenshot(Bg(), {{"mode", "all"}, {"path", "big.png"}})),
            "screenshot contains 4147200 pixels, exceeding configured limit 4000000");
  EXPECT_TRUE(FilesIn(dir_).empty());
}

// The format decides the content and the default extension; an explicit extension stays even when it does not match.
TEST_F(CaptureTools, FormatChoosesEncodingAndExtension) {
  struct Case {
    const char* name;
    Json::Object args;
    const char* wantFile;
    const char* wantFormat;
    bool wantJPEG;
  };
  const Case cases[] = {
      {"jpeg_in_capitals", {{"format", "JPEG"}, {"path", "a"}}, "a.jpg", "jpeg", true},
      {"png_into_jpeg_name", {{"format", "png"}, {"path", "b.jpeg"}}, "b.jpeg", "png", false},
      {"jpeg_into_png_name", {{"format", " jpeg"}, {"path", "c.png"}}, "c.png", "jpeg", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = Data(app_->screenshot(Bg(), c.args));
    const Json& entry = data["screenshots"].AsArray().at(0);
    EXPECT_EQ(*entry.Find("path"), Json(dir_ + "/" + c.wantFile));
    EXPECT_EQ(*entry.Find("format"), Json(c.wantFormat));
    auto bytes = ReadFile(dir_ + "/" + c.wantFile);
    EXPECT_EQ(IsJPEG(bytes), c.wantJPEG);
    EXPECT_EQ(IsPNG(bytes), !c.wantJPEG);
  }
}

// JPEG quality is clamped to 1..100 before it reaches the encoder; PNG ignores it.
TEST_F(CaptureTools, QualityIsClampedOnTheWayToTheEncoder) {
  fake_->SetFrames(std::vector<captureFrame>{GradientFrame(0, 32, 32)});
  auto shoot = [&](const char* name, const char* format, Json quality) {
    Data(app_->screenshot(Bg(), {{"format", format}, {"quality", quality}, {"path", name}}));
    return ReadFile(dir_ + "/" + name);
  };
  const auto q0 = shoot("q0.jpg", "jpeg", 0), q1 = shoot("q1.jpg", "jpeg", 1);
  const auto q100 = shoot("q100.jpg", "jpeg", 100), q150 = shoot("q150.jpg", "jpeg", 150);
  ASSERT_TRUE(IsJPEG(q1));
  EXPECT_EQ(q0, q1);
  EXPECT_EQ(q150, q100);
  EXPECT_NE(q1, q100);
  EXPECT_EQ(shoot("p1.png", "png", 1), shoot("p100.png", "png", 100));
}

// Frames of rows in place (what the X backend hands over for JPEG) are written in either format
// and decode to their pixels; rows whose wait fails end the call with that error and leave no file.
TEST_F(CaptureTools, FramesOfRowsInPlaceAreWritten) {
  const captureFrame gradient = GradientFrame(0, 40, 24);
  const image::RgbaImage& want = *gradient.Image;
  std::vector<uint8_t> bgrx(want.pixels.size());
  for (size_t i = 0; i < bgrx.size(); i += 4) {
    bgrx[i] = want.pixels[i + 2];
    bgrx[i + 1] = want.pixels[i + 1];
    bgrx[i + 2] = want.pixels[i];
    bgrx[i + 3] = 0;
  }
  auto rowsFrame = [&](bool arrives) {
    auto rows = std::make_shared<image::PixelRows>(image::PixelRows{40, 24, bgrx.data(), 160, image::PixelOrder::kBGRX, {}});
    if (!arrives) {
      rows->awaitRows = [](int64_t) -> support::Status { return support::Error::New("read screen image: gone"); };
    }
    return captureFrame{0, rect{0, 0, 40, 24}, std::nullopt, rows};
  };
  fake_->SetFrames(std::vector<captureFrame>{rowsFrame(true)});
  auto data = Data(app_->screenshot(Bg(), {{"format", "jpeg"}, {"path", "r.jpg"}}));
  const Json& entry = data["screenshots"].AsArray().at(0);
  EXPECT_EQ(*entry.Find("width"), Json(40));
  EXPECT_EQ(*entry.Find("height"), Json(24));
  auto jpeg = image::DecodeJPEG(ReadFile(dir_ + "/r.jpg"));
  ASSERT_TRUE(jpeg.ok()) << jpeg.error().Message();
  EXPECT_EQ(jpeg->width, 40);
  Data(app_->screenshot(Bg(), {{"format", "png"}, {"path", "r.png"}}));
  auto png = image::DecodePNG(ReadFile(dir_ + "/r.png"));
  ASSERT_TRUE(png.ok()) << png.error().Message();
  image::RgbaImage opaque = want;
  for (size_t i = 3; i < opaque.pixels.size(); i += 4) opaque.pixels[i] = 255;
  EXPECT_TRUE(png->pixels == opaque.pixels);

  fake_->SetFrames(std::vector<captureFrame>{rowsFrame(false)});
  EXPECT_EQ(Err(app_->screenshot(Bg(), {{"format", "jpeg"}, {"path", "gone.jpg"}})), "read screen image: gone");
  EXPECT_EQ(FilesIn(dir_), (std::vector<std::string>{"r.jpg", "r.png"}));
}

// A frame that fails to encode ends the call; files of earlier frames stay, the failed one leaves nothing.
TEST_F(CaptureTools, SaveFailureKeepsEarlierFilesAndLeavesNoPartialFile) {
  captureFrame broken{1, rect{0, 0, 4, 4}, image::RgbaImage{4, 4, {}}};  // no pixel bytes: the encoder refuses it
  fake_->SetFrames(std::vector<captureFrame>{GradientFrame(0, 4, 4), broken});
  EXPECT_NE(Err(app_->screenshot(Bg(), {{"mode", "all"}, {"path", "s.png"}})), "");
  EXPECT_EQ(FilesIn(dir_), (std::vector<std::string>{"s-display-0.png"}));
}

// saveImage reports the system's error for an unusable path, replaces an existing file, and creates with 0600.
TEST(SaveImage, OpenErrorsReplacementAndMode) {
  char tmpl[] = "/tmp/talvane-save-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const auto img = GradientFrame(0, 3, 2).Image.value();

  auto err = saveImage(dir + "/missing/x.png", img, "png", 90);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "open " + dir + "/missing/x.png: no such file or directory");

  const std::string old = dir + "/old.png";
  std::ofstream(old) << std::string(100000, 'z');
  const mode_t mask = ::umask(022);
  EXPECT_FALSE(saveImage(old, img, "png", 90).has_value());
  EXPECT_FALSE(saveImage(dir + "/new.jpg", img, "jpeg", 50).has_value());
  ::umask(mask);
  auto bytes = ReadFile(old);
  EXPECT_TRUE(IsPNG(bytes));
  EXPECT_LT(bytes.size(), 1000u);
  auto decoded = image::DecodePNG(bytes);  // the file is exactly the encoding, with no allocated tail
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->pixels, img.pixels);
  // The replaced file is held open only until a background thread closes it.
  bool replacedStillOpen = true;
  for (int tries = 0; replacedStillOpen && tries < 500; ++tries) {
    replacedStillOpen = false;
    for (const auto& link : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (fs::read_symlink(link.path(), ec).string() == old + " (deleted)") replacedStillOpen = true;
    }
    if (replacedStillOpen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(replacedStillOpen);
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/new.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a screenshot may show secrets: only its owner reads it";
  EXPECT_TRUE(IsJPEG(ReadFile(dir + "/new.jpg")));

  auto onDir = saveImage(dir, img, "png", 90);
  ASSERT_TRUE(onDir.has_value());
  EXPECT_EQ(onDir->Message(), "open " + dir + ": is a directory");
  EXPECT_EQ(FilesIn(dir), (std::vector<std::string>{"new.jpg", "old.png"}));  // no file of its own left behind
  fs::remove_all(dir);
}

// A failed save leaves an existing file exactly as it was (content and mode) and adds no file;
// a successful one replaces the content and keeps the mode.
TEST(SaveImage, FailureKeepsAnExistingFile) {
  char tmpl[] = "/tmp/talvane-save-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string kept = dir + "/kept.png";
  std::ofstream(kept) << "precious";
  ASSERT_EQ(::chmod(kept.c_str(), 0604), 0);

  const image::RgbaImage broken{4, 4, {}};  // no pixel bytes: the encoder refuses it
  for (const char* format : {"png", "jpeg"}) {
    SCOPED_TRACE(format);
    EXPECT_TRUE(saveImage(kept, broken, format, 90).has_value());
    auto bytes = ReadFile(kept);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "precious");
    EXPECT_EQ(FilesIn(dir), (std::vector<std::string>{"kept.png"}));
  }

  EXPECT_FALSE(saveImage(kept, GradientFrame(0, 3, 2).Image.value(), "png", 90).has_value());
  EXPECT_TRUE(IsPNG(ReadFile(kept)));
  struct stat st {};
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0604u);
  EXPECT_EQ(FilesIn(dir), (std::vector<std::string>{"kept.png"}));
  fs::remove_all(dir);
}

// suffixedPath inserts a safe suffix before the extension of the last path element only.
TEST(SuffixedPath, InsertsBeforeTheExtension) {
  struct Case {
    const char* path;
    const char* suffix;
    int64_t index;
    const char* want;
  };
  const Case cases[] = {
      {"/out/shot.png", "display-1", 0, "/out/shot-display-1.png"},
      {"/out/shot.tar.gz", "display-0", 0, "/out/shot.tar-display-0.gz"},
      {"/out.d/shot", "display-2", 0, "/out.d/shot-display-2"},
      {"/out/shot.png", "", 2, "/out/shot-3.png"},
      {"/out/shot.png", "display--1", 0, "/out/shot-display--1.png"},
      {"/out/shot.png", "a b/c", 0, "/out/shot-a_b_c.png"},
  };
  for (const Case& c : cases) EXPECT_EQ(suffixedPath(c.path, c.suffix, c.index), c.want) << c.path;
}

// Looking at the screen does not change the desktop: a read-only session captures, saves and reads pixels.
TEST_F(CaptureTools, WorksInReadOnlySession) {
  Load({{"read_only", true}});
  EXPECT_EQ(Data(app_->screenshot(Bg(), {{"path", "ro.png"}}))["count"], Json(1));
  EXPECT_TRUE(IsPNG(ReadFile(dir_ + "/ro.png")));
  Data(app_->pixelColor(Bg(), {{"x", 1}, {"y", 1}}));
}

// A read-only session writes nothing outside its output directory: a path that leads out of it,
// lexically or through a link inside it, is refused before anything is captured or created; paths
// inside it, also in new folders, still work. Other sessions keep writing where they are told.
TEST_F(CaptureTools, ReadOnlyPathsStayInTheOutputDirectory) {
  const fs::path outside = fs::path(dir_).parent_path() / (fs::path(dir_).filename().string() + "-outside");
  fs::create_directories(outside);
  fs::create_symlink(outside, fs::path(dir_) / "link");
  Load({{"read_only", true}});
  const std::string escape = "../" + fs::path(dir_).filename().string() + "-escape/.bashrc";
  const std::string refusedTail =
      " resolves outside the output directory \"" + dir_ +
      "\", the only place this instance writes because it was opened with read_only=true";
  const std::pair<std::string, std::string> refused[] = {
      {escape, "path \"" + escape + "\"" + refusedTail},
      {outside.string() + "/abs.png", "path \"" + outside.string() + "/abs.png\"" + refusedTail},
      {"link/through.png", "path \"link/through.png\"" + refusedTail},
      {".", "path \".\"" + refusedTail},  // names the folder beside it: <dir>.png
  };
  for (const auto& [path, want] : refused) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Err(app_->screenshot(Bg(), {{"path", path}})), want);
    EXPECT_TRUE(Calls().empty()) << "captured before refusing";
  }
  EXPECT_FALSE(fs::exists(fs::path(dir_).parent_path() / (fs::path(dir_).filename().string() + "-escape")));
  EXPECT_TRUE(fs::is_empty(outside));

  auto data = Data(app_->screenshot(Bg(), {{"path", "sub/dir/../in"}}));
  EXPECT_EQ(data["screenshots"].AsArray().at(0).Find("path")->AsString(), dir_ + "/sub/in.png");
  Load({});
  Data(app_->screenshot(Bg(), {{"path", outside.string() + "/abs.png"}}));
  EXPECT_TRUE(IsPNG(ReadFile(outside.string() + "/abs.png")));
  fs::remove_all(outside);
}

// pixel_color reads with display -1 unless one is named, reports the coordinates used, and passes backend errors.
TEST_F(CaptureTools, PixelColor) {
  fake_->SetPixel("#a0b1c2");
  EXPECT_EQ(Compact(Json(Data(app_->pixelColor(Bg(), {{"y", "12"}})))), R"({"color":"#a0b1c2","x":0,"y":12})");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"PixelColor(0,12,-1)"}));
  TwoDisplays(8, 8);
  EXPECT_EQ(Err(app_->pixelColor(Bg(), {{"x", 1}, {"y", 1}, {"display_id", 9}})), "display 9 was not found");
}

}  // namespace
}  // namespace talvane::app::testing
