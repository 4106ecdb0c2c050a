// The portal's screenshot URIs turned into local file paths: schemes, hosts, percent escapes, and what is refused.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "talvane/wayland/portal_capture.h"

namespace talvane::wayland {
namespace {

// Only local file URIs name a file the portal wrote for us; a NUL or a broken escape is refused.
TEST(PortalTest, FilePathsFromURIs) {
  struct Case {
    const char* uri;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"file:///tmp/Screenshot.png", "/tmp/Screenshot.png"},
      {"FILE:///tmp/a.png", "/tmp/a.png"},
      {"file://localhost/home/u/Bilder/Bildschirmfoto%20vom%202024.png", "/home/u/Bilder/Bildschirmfoto vom 2024.png"},
      {"file:///tmp/%E5%B1%8F%E5%B9%95.png", "/tmp/\xe5\xb1\x8f\xe5\xb9\x95.png"},
      {"file://otherhost/tmp/a.png", std::nullopt},
      {"https://example.com/a.png", std::nullopt},
      {"file:/tmp/a.png", std::nullopt},
      {"file:///tmp/bad%2", std::nullopt},
      {"file:///tmp/bad%zz", std::nullopt},
      {"file:///tmp/nul%00.png", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(filePathFromURI(c.uri), c.want);
  }
}

}  // namespace
}  // namespace talvane::wayland
