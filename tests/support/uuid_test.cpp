// Version 4 UUIDs, random and in sequence: canonical shape, version and variant bits, and no repeats.
#include "support/uuid.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <utility>
#include <set>

namespace talvane::support {
namespace {

// Each UUID is 36 lower-case characters in groups 8-4-4-4-12 with version 4 and the RFC 4122 variant.
// The same holds for a sequence's IDs, and two sequences share none.
TEST(UUID, ShapeVersionVariantAndUniqueness) {
  static const std::regex kShape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  UUIDSequence first;
  UUIDSequence second;
  const std::pair<const char*, std::function<std::string()>> kSources[] = {
      {"NewUUIDv4", [] { return NewUUIDv4(); }},
      {"two sequences", [&, turn = 0]() mutable { return ++turn % 2 == 0 ? first.Next() : second.Next(); }},
  };
  for (const auto& [name, next] : kSources) {
    SCOPED_TRACE(name);
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
      std::string id = next();
      ASSERT_TRUE(std::regex_match(id, kShape)) << id;
      seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
  }
}

}  // namespace
}  // namespace talvane::support
