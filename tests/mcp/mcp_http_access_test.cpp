// Unit tests of who may use the HTTP endpoint: bearer tokens, Host and Origin headers, token files and header values in base64.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "talvane_mcp/http_access.h"

namespace talvane::mcp {
namespace {

using ::testing::HasSubstr;

TEST(HttpAccessTest, BearerTokensHostsAndOrigins) {
  const std::string token = "0123456789abcdef0123";
  const std::pair<const char*, bool> kBearers[] = {
      {"Bearer 0123456789abcdef0123", true},  {"bearer 0123456789abcdef0123", true},
      {"Bearer  0123456789abcdef0123 ", true}, {"Bearer 0123456789abcdef012", false},
      {"Bearer 0123456789abcdef01234", false}, {"Basic 0123456789abcdef0123", false},
      {"0123456789abcdef0123", false},         {"Bearer ", false},
      {"", false},
  };
  for (const auto& [header, ok] : kBearers) EXPECT_EQ(BearerMatches(header, token), ok) << header;
  EXPECT_FALSE(BearerMatches("Bearer ", ""));

  const std::pair<const char*, bool> kHosts[] = {
      {"127.0.0.1:8080", true}, {"localhost:8080", true},   {"LOCALHOST", true},
      {"[::1]:8080", true},     {"127.1.2.3", true},        {"evil.example:8080", false},
      {"127.0.0.1.evil.example", false}, {"[::2]:80", false}, {"[::1", false}, {"", false},
  };
  for (const auto& [host, ok] : kHosts) EXPECT_EQ(LoopbackHostHeader(host), ok) << host;

  const auto allowed = AllowedOrigins({"https://App.Example"}, 8080);
  EXPECT_TRUE(OriginAllowed("http://127.0.0.1:8080", allowed));
  EXPECT_TRUE(OriginAllowed("http://localhost:8080", allowed));
  EXPECT_TRUE(OriginAllowed("https://app.example", allowed));
  EXPECT_FALSE(OriginAllowed("http://localhost:8081", allowed));
  EXPECT_FALSE(OriginAllowed("http://evil.example", allowed));
  EXPECT_FALSE(OriginAllowed("null", allowed));
}

TEST(HttpAccessTest, HeaderValuesInBase64) {
  EXPECT_EQ(DecodeHeaderValue("status"), "status");
  EXPECT_EQ(DecodeHeaderValue("=?base64?SGVsbG8sIOS4lueVjA==?="), "Hello, 世界");
  EXPECT_EQ(DecodeHeaderValue("=?base64?IHBhZGRlZCA=?="), " padded ");
  EXPECT_EQ(DecodeHeaderValue("=?base64?PT9iYXNlNjQ/bGl0ZXJhbD89?="), "=?base64?literal?=");
  EXPECT_EQ(DecodeHeaderValue("=?base64?not base64?="), std::nullopt);
  EXPECT_EQ(DecodeHeaderValue("=?base64?abc?="), std::nullopt);
  EXPECT_EQ(DecodeHeaderValue("=?base64?a=bc?="), std::nullopt);
}

// A token file must be private and hold one word; a created one is private and new each time.
TEST(HttpAccessTest, TokenFiles) {
  const auto dir = std::filesystem::temp_directory_path() / ("talvane-token-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto write = [&](const char* name, const std::string& text, mode_t mode) {
    const std::string path = (dir / name).string();
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  };
  auto good = ReadTokenFile(write("good", "  s3cret-token-of-enough-length\n", 0600));
  ASSERT_TRUE(good.ok()) << good.error().Message();
  EXPECT_EQ(*good, "s3cret-token-of-enough-length");
  const std::pair<std::string, const char*> kBad[] = {
      {write("shared", "s3cret-token-of-enough-length", 0644), "may be read by others"},
      {write("short", "abc", 0600), "at least 16 characters"},
      {write("two", "s3cret-token one-more-word", 0600), "one word"},
      {(dir / "missing").string(), "cannot read the token file"},
      {dir.string(), "regular file"},
  };
  for (const auto& [path, want] : kBad) {
    auto bad = ReadTokenFile(path);
    ASSERT_FALSE(bad.ok()) << path;
    EXPECT_THAT(bad.error().Message(), HasSubstr(want));
  }

  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  auto first = CreateTokenFile();
  auto second = CreateTokenFile();
  ::unsetenv("XDG_RUNTIME_DIR");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->token.size(), 64u);
  EXPECT_NE(first->token, second->token);
  struct stat info {};
  ASSERT_EQ(::stat(first->path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "talvane-mcp").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  auto reread = ReadTokenFile(second->path);
  ASSERT_TRUE(reread.ok()) << reread.error().Message();
  EXPECT_EQ(*reread, second->token);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace talvane::mcp
