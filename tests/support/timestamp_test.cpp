// RFC 3339 timestamps: reading with fractions and offsets, writing the shortest fraction, and bad input.
#include "support/timestamp.h"

#include <gtest/gtest.h>

namespace talvane::support {
namespace {

// Texts read and write back unchanged (in their shortest form) and land on the right instant.
TEST(Timestamp, RoundTrip) {
  // Each case pairs an input with the text the formatter gives back and the instant it names,
  // split into whole Unix seconds and a nanosecond remainder.
  struct Case {
    const char* in;
    const char* out;
    int64_t unixSeconds;
    int32_t nanos;
  };
  // The +05:30 case lands 19800 seconds (five and a half hours) before the same wall-clock time
  // read as UTC, 1797395777 - 1797375977. Before 1970 the seconds go down to -1 while nanos stay
  // at 999999999, never negative. A tenth fraction digit is cut, not rounded.
  const Case kCases[] = {
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", 0, 0},
      {"2026-12-16T04:36:17.123456789+05:30", "2026-12-16T04:36:17.123456789+05:30", 1797375977, 123456789},
      {"2026-12-16T04:36:17.120000000Z", "2026-12-16T04:36:17.12Z", 1797395777, 120000000},
      {"2024-02-29T23:59:59.5-01:00", "2024-02-29T23:59:59.5-01:00", 1709254799, 500000000},
      {"1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59.999999999Z", -1, 999999999},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", -62135596800, 0},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z", 253402300799, 0},
      {"2000-01-01T00:00:00.1234567891Z", "2000-01-01T00:00:00.123456789Z", 946684800, 123456789},
  };
  for (const Case& c : kCases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.ok()) << c.in << ": " << t.error().Message();
    EXPECT_EQ(t->unixSeconds, c.unixSeconds) << c.in;
    EXPECT_EQ(t->nanos, c.nanos) << c.in;
    // Formatting writes back the input's own offset and drops trailing zeros of the fraction, so
    // .120000000 becomes .12.
    EXPECT_EQ(FormatRFC3339Nano(*t), c.out);
  }
  // The default value is year one, not the Unix epoch: it formats like the -62135596800 case.
  EXPECT_TRUE(Timestamp{}.IsZero());
  EXPECT_EQ(FormatRFC3339Nano(Timestamp{}), "0001-01-01T00:00:00Z");
}

// Malformed or out-of-range texts fail with a parse error.
TEST(Timestamp, Errors) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Syntax failures quote the input, the layout and the unread remainder against the element that
  // failed. Range failures on an otherwise well-formed text use a shorter message. 2023-02-29
  // fails while 2024-02-29 parses, and hour 24, second 60 and offset hour 24 are all refused.
  const Case kCases[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2026-12-16 04:36:17Z", R"(parsing time "2026-12-16 04:36:17Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 04:36:17Z" as "T")"},
      {"2026-12-16T04:36:17", R"(parsing time "2026-12-16T04:36:17" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2026-12-16T04:36:17.Z", R"(parsing time "2026-12-16T04:36:17.Z" as "2006-01-02T15:04:05Z07:00": cannot parse "Z" as "Z07:00")"},
      {"2026-12-16T04:36:17+0100", R"(parsing time "2026-12-16T04:36:17+0100" as "2006-01-02T15:04:05Z07:00": cannot parse "00" as ":")"},
      {"2026-12-16T04:36:17Zjunk", R"(parsing time "2026-12-16T04:36:17Zjunk" as "2006-01-02T15:04:05Z07:00": cannot parse "junk" as "")"},
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"2026-13-01T00:00:00Z", R"(parsing time "2026-13-01T00:00:00Z": month out of range)"},
      {"2026-01-01T24:00:00Z", R"(parsing time "2026-01-01T24:00:00Z": hour out of range)"},
      {"2026-01-01T00:00:60Z", R"(parsing time "2026-01-01T00:00:60Z": second out of range)"},
      {"2026-01-01T00:00:00+24:00", R"(parsing time "2026-01-01T00:00:00+24:00": time zone offset hour out of range)"},
  };
  for (const Case& c : kCases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_FALSE(t.ok()) << c.in;
    EXPECT_EQ(t.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace talvane::support
