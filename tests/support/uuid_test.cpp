// Version 4 UUIDs: canonical shape, version and variant bits, and no repeats.
#include "support/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace talvane::support {
namespace {

// Each UUID is 36 lower-case characters in groups 8-4-4-4-12 with version 4 and the RFC 4122 variant.
TEST(UUID, ShapeVersionVariantAndUniqueness) {
  static const std::regex kShape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = NewUUIDv4();
    ASSERT_TRUE(std::regex_match(id, kShape)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace talvane::support
