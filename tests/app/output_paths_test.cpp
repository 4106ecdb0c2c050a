// Tests of path cleaning, home expansion, safe segments and new output file paths.
#include "talvane/app/output_paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "app/test_env.h"

namespace talvane::app {
namespace {

using testing::ChdirGuard;
using testing::EnvGuard;
using testing::ScratchDir;
namespace fs = std::filesystem;

// cleanPath normalises purely lexically, like the path cleaning of the Go standard library.
TEST(CleanPath, NormalisesLexically) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "."},           {".", "."},          {"./", "."},          {"/", "/"},
      {"//a//b/", "/a/b"}, {"a/./b/.", "a/b"},  {"a/b/../c", "a/c"},  {"a/..", "."},
      {"/../x", "/x"},     {"/..", "/"},        {"../a/..", ".."},    {"../../a", "../../a"},
      {"a/../../b", "../b"}, {"abc/def/../../..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

// expandHome expands "~" and "~/" (or "~\") with HOME and cleans every result.
TEST(ExpandHome, ExpandsTildeAndCleans) {
  EnvGuard env;
  env.Set("HOME", "/home/u");
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"~", "/home/u"},         {" ~ ", "/home/u"},   {"~/a/../b", "/home/u/b"}, {"~\\a\\b", "/home/u/a/b"},
      {"~/", "/home/u"},        {" ./x/ ", "x"},      {"~user/x", "~user/x"},    {"", "."},
      {"/abs//p/", "/abs/p"},   {"a/~/b", "a/~/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(expandHome(c.in), c.want) << c.in;

  // Without a home directory the tilde stays a plain path element.
  env.Set("HOME", "");
  EXPECT_EQ(expandHome("~/a"), "~/a");
  EXPECT_EQ(expandHome("~"), "~");
}

// sanitizePathSegment keeps A-Z a-z 0-9 . _ - and replaces every other character (or invalid byte) by one "_".
TEST(SanitizePathSegment, ReplacesPerCharacter) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"Team Room #1", "Team_Room__1"}, {"é", "_"},        {"   ", "instance"}, {"", "instance"},
      {"../x", ".._x"},                 {"日本", "__"},    {"a\xff\xfe" "b", "a__b"},
      {" a-b_c.D9 ", "a-b_c.D9"},       {"a b/c", "a_b_c"},
      // Only the dots that would name the folder itself or its parent change.
      {".", "_"},                       {" .. ", "__"},    {"...", "..."}, {".a", ".a"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizePathSegment(c.in), c.want) << c.in;
}

class OutputPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("HOME", scratch / "home");
    out = scratch / "out";
  }
  std::string Resolve(const std::string& requested, const std::string& ext = ".png") {
    auto path = outputPath(out, requested, "desktop", ext);
    EXPECT_TRUE(path.ok()) << (path.ok() ? "" : path.error().Message());
    return path.ok() ? *path : "";
  }
  ScratchDir scratch;
  EnvGuard env;
  std::string out;
};

// A requested name is put under the directory, gets the extension only when it has none, and its parents exist.
TEST_F(OutputPathTest, ResolvesRequestedNames) {
  EXPECT_EQ(Resolve("shot"), out + "/shot.png");
  EXPECT_EQ(Resolve("shot.jpeg"), out + "/shot.jpeg");
  EXPECT_EQ(Resolve(" shot.tar.gz ", ".jpg"), out + "/shot.tar.gz");
  EXPECT_EQ(Resolve(scratch / "abs/a"), scratch.path() + "/abs/a.png");
  EXPECT_EQ(Resolve("~/a"), scratch.path() + "/home/a.png");
  EXPECT_EQ(Resolve("dotted.dir/x"), out + "/dotted.dir/x.png");
  EXPECT_EQ(Resolve("sub/dir/x"), out + "/sub/dir/x.png");

  EXPECT_TRUE(fs::is_directory(out + "/sub/dir"));
  EXPECT_TRUE(fs::is_directory(scratch / "home"));
  EXPECT_FALSE(fs::exists(out + "/sub/dir/x.png"));  // only the directories are made
  struct stat st {};
  ASSERT_EQ(::stat((out + "/sub/dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0755u & ~0022u);
}

// An empty request names the file from the prefix and the local time with truncated milliseconds.
TEST_F(OutputPathTest, NamesFromLocalTimeWhenNothingRequested) {
  auto stamp = [] {
    std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y%m%d", &local);
    return std::string(buf);
  };
  const std::string before = stamp();
  const std::string path = Resolve("  ");
  const std::string after = stamp();
  const std::string name = fs::path(path).filename();
  EXPECT_THAT(name, ::testing::MatchesRegex("desktop-[0-9]{8}-[0-9]{6}\\.[0-9]{3}\\.png"));
  const std::string day = name.substr(8, 8);
  EXPECT_TRUE(day == before || day == after) << name;
  EXPECT_EQ(fs::path(path).parent_path(), out);
}

// A relative directory is made absolute against the working directory.
TEST_F(OutputPathTest, RelativeDirectoryBecomesAbsolute) {
  ChdirGuard cwd(scratch.path());
  auto path = outputPath("rel/../shots", "x", "desktop", ".png");
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, fs::current_path().string() + "/shots/x.png");
  EXPECT_TRUE(fs::is_directory(scratch / "shots"));
}

// A directory that cannot be created is reported with the failing path and the system's reason.
TEST_F(OutputPathTest, ReportsUncreatableDirectory) {
  std::ofstream(scratch / "file") << "x";
  auto path = outputPath(scratch / "file", "sub/x", "desktop", ".png");
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error().Message(), "mkdir " + (scratch / "file") + ": not a directory");
}

}  // namespace
}  // namespace talvane::app
