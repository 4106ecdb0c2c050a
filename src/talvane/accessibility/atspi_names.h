// AT-SPI's role and state numbers and the names toolkits report for them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvane::accessibility {

// The role number whose name (as GetRoleName reports it, e.g. "push button") equals `name`
// ignoring ASCII case; none for a name outside the table.
std::optional<uint32_t> RoleNumber(std::string_view name);

inline constexpr uint32_t kStateFocused = 12;
inline constexpr uint32_t kStateShowing = 25;

// The names of the states set in GetState's bit set (two 32-bit words), in state order:
// "enabled", "focusable", "has tooltip", ...
std::vector<std::string> StateNames(const std::vector<uint32_t>& bits);

// Whether state number `state` is set in the bit set.
bool HasState(const std::vector<uint32_t>& bits, uint32_t state);

}  // namespace talvane::accessibility
