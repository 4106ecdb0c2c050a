// Lenient readers of tool arguments and configuration values: strings, integers, booleans and string lists.
#include "talvane/app/arguments.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "support/json.h"
#include "talvane/app/text.h"

namespace talvane::app {
namespace {

// The value under `key`, or nullptr when it is missing or null.
const support::Json* present(const support::Json::Object& args, std::string_view key) {
  auto it = args.find(std::string(key));
  if (it == args.end() || it->second.IsNull()) return nullptr;
  return &it->second;
}

}  // namespace

std::string stringValue(const support::Json::Object& args, std::string_view key, std::string_view def) {
  const support::Json* v = present(args, key);
  if (!v) return std::string(def);
  std::string text = trimSpace(support::DefaultText(*v));
  if (text.empty()) return std::string(def);
  return text;
}

int64_t intValue(const support::Json::Object& args, std::string_view key, int64_t def) {
  const support::Json* v = present(args, key);
  if (!v) return def;
  if (v->IsNumber()) {
    // Every wire number is a double (large integer literals only keep their
    // digits alongside), so convert the double the way a 64-bit float-to-int
    // conversion does on x86: toward zero, and INT64_MIN when out of range.
    const double d = v->AsDouble();
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(std::trunc(d));
  }
  if (v->IsString()) {
    const std::string text = trimSpace(v->AsString());
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    if (digits.empty()) return def;
    for (char c : digits)
      if (c < '0' || c > '9') return def;
    // Accumulate as a magnitude so INT64_MIN parses.
    uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return def;
    const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                    : uint64_t(std::numeric_limits<int64_t>::max());
    if (magnitude > limit) return def;
    return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  }
  return def;
}

bool boolValue(const support::Json::Object& args, std::string_view key, bool def) {
  const support::Json* v = present(args, key);
  if (!v) return def;
  if (v->IsBool()) return v->AsBool();
  if (!v->IsString()) return def;
  const std::string text = trimSpace(v->AsString());
  for (const char* word : {"1", "t", "T", "TRUE", "true", "True"})
    if (text == word) return true;
  for (const char* word : {"0", "f", "F", "FALSE", "false", "False"})
    if (text == word) return false;
  return def;
}

support::Result<std::vector<std::string>> stringSliceValue(const support::Json::Object& args, std::string_view key) {
  const support::Json* v = present(args, key);
  if (!v) return std::vector<std::string>{};
  if (!v->IsArray()) return support::Error::New(std::string(key) + " must be an array of strings");
  std::vector<std::string> out;
  for (const support::Json& item : v->AsArray()) {
    std::string text = trimSpace(support::DefaultText(item));
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

std::pair<int64_t, bool> optionalInt(const support::Json::Object& args, std::string_view key) {
  if (!present(args, key)) return {0, false};
  return {intValue(args, key, 0), true};
}

}  // namespace talvane::app
