// Points in time as RFC 3339 text with nanoseconds and a zone offset.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.h"

namespace talvane::support {

// A point in time together with the zone offset it was written in, so a
// carried value is written back as it came.
struct Timestamp {
  int64_t unixSeconds = -62135596800;  // 0001-01-01T00:00:00Z, the zero time
  int32_t nanos = 0;                   // 0 .. 999'999'999
  int32_t offsetSeconds = 0;           // east of UTC

  bool IsZero() const { return unixSeconds == -62135596800 && nanos == 0; }
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// Reads "2006-01-02T15:04:05.999999999Z07:00" (fraction optional, "Z" or ±hh:mm).
Result<Timestamp> ParseRFC3339(std::string_view text);
// Writes the shortest fraction (none when zero) and "Z" for offset 0.
std::string FormatRFC3339Nano(const Timestamp& t);

}  // namespace talvane::support
