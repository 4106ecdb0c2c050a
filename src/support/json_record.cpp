// Member lookup of the record reader: an exact key first, else a key equal ignoring ASCII letter case.
#include "support/json_record.h"

namespace talvane::support::json_detail {

namespace {

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

const Json* FindMember(const Json::Object& object, std::string_view key) {
  if (auto it = object.find(std::string(key)); it != object.end()) return &it->second;
  for (const auto& [name, value] : object) {
    if (EqualFoldASCII(name, key)) return &value;
  }
  return nullptr;
}

}  // namespace talvane::support::json_detail
