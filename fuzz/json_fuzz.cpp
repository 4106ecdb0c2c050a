// Fuzzes the JSON reader and writer: whatever reads must write, read back equal, and write the same text again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/json.h"

using talvane::support::CountCharacters;
using talvane::support::DefaultText;
using talvane::support::Json;
using talvane::support::JsonStyle;
using talvane::support::ParseJson;
using talvane::support::QuoteText;
using talvane::support::WriteJson;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)QuoteText(text);
  (void)CountCharacters(text);
  auto parsed = ParseJson(text);
  if (!parsed.ok()) return 0;
  (void)DefaultText(*parsed);

  auto compact = WriteJson(*parsed);
  if (!compact.ok()) __builtin_trap();  // a parsed value is always writable
  auto again = ParseJson(*compact);
  if (!again.ok() || !(*again == *parsed)) __builtin_trap();
  auto compactAgain = WriteJson(*again);
  if (!compactAgain.ok() || *compactAgain != *compact) __builtin_trap();

  auto indented = WriteJson(*parsed, JsonStyle::kIndented);
  if (!indented.ok()) __builtin_trap();
  auto fromIndented = ParseJson(*indented);
  if (!fromIndented.ok() || !(*fromIndented == *parsed)) __builtin_trap();

  Json copy = *parsed;
  if (!(copy == *parsed)) __builtin_trap();
  return 0;
}
