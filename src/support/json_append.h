// Appending JSON text to a string: values and strings as WriteJson writes them, and records field by field.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "support/error.h"
#include "support/json.h"
#include "support/json_record.h"

namespace talvane::support {

// WriteJson's compact text of `value` appended to `out`. On failure `out` holds a part of it.
Status AppendJson(std::string& out, const Json& value);

// `text` as a JSON string, quotes and escapes as WriteJson writes them, appended to `out`.
void AppendJsonText(std::string& out, std::string_view text);

// Appends the compact text of `value`, the same as EncodeJson(value) gives: a record is written
// field by field, so that its Json members (a call's params, a reply's result) are written where
// they are instead of being copied into a tree first. On failure `out` holds a part of it.
template <class T>
Status AppendCompactJson(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, Json>) {
    return AppendJson(out, value);
  } else if constexpr (json_detail::IsOptional<T>::value) {
    if (!value) {
      out += "null";
      return {};
    }
    return AppendCompactJson(out, *value);
  } else if constexpr (IsJsonRecord<T>) {
    Status result;
    bool first = true;
    out.push_back('{');
    std::apply(
        [&](const auto&... field) {
          (
              [&] {
                const auto& member = value.*(field.member);
                if (result || (field.omit == Omit::kEmpty && IsEmptyValue(member))) return;
                if (!first) out.push_back(',');
                first = false;
                AppendJsonText(out, field.key);
                out.push_back(':');
                result = AppendCompactJson(out, member);
              }(),
              ...);
        },
        JsonRecord<T>::kFields);
    out.push_back('}');
    return result;
  } else {
    return AppendJson(out, ToJson(value));
  }
}

}  // namespace talvane::support
