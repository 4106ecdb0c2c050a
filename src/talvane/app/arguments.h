// Lenient readers of tool arguments and configuration values: strings, integers, booleans and string lists.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.h"
#include "support/json.h"
#include "talvane/app/text.h"

namespace talvane::app {

// None of these fail on a bad value: a missing, null, wrong-kind or unparsable
// value gives the default. A key is missing or null alike.

// The value's default text form, trimmed of Unicode white space; `def` when
// that is empty.
std::string stringValue(const support::Json::Object& args, std::string_view key, std::string_view def);

// A number truncated toward zero (outside the int64 range: INT64_MIN); a text
// that is strictly "[+-]digits" within range after trimming; else `def`.
int64_t intValue(const support::Json::Object& args, std::string_view key, int64_t def);

// A boolean; a trimmed text among 1 t T TRUE true True / 0 f F FALSE false
// False; else `def` (numbers are not booleans).
bool boolValue(const support::Json::Object& args, std::string_view key, bool def);

// An array's elements as trimmed default text forms, empty ones dropped;
// missing or null gives an empty list; any other value fails with
// "<key> must be an array of strings".
support::Result<std::vector<std::string>> stringSliceValue(const support::Json::Object& args, std::string_view key);

// (intValue(args, key, 0), true) when the key holds a non-null value, else (0, false).
std::pair<int64_t, bool> optionalInt(const support::Json::Object& args, std::string_view key);

}  // namespace talvane::app
