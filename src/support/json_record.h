// Records declared once as a field table that drives both JSON writing (field order, omission rules) and lenient reading.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "support/error.h"
#include "support/json.h"
#include "support/timestamp.h"

namespace talvane::support {

// How a field is left out when written.
enum class Omit {
  kNever,  // always written, also when empty
  kEmpty,  // left out when empty: "", false, 0, an empty list or map, a null
           // Json, an absent optional (a present optional is always written)
};

template <class C, class M>
struct JsonField {
  std::string_view key;
  M C::*member;
  Omit omit;
};

template <class C, class M>
constexpr JsonField<C, M> Field(std::string_view key, M C::*member, Omit omit = Omit::kNever) {
  return JsonField<C, M>{key, member, omit};
}

// Specialise for each record:
//   template <> struct JsonRecord<Point> {
//     static constexpr std::string_view kName = "point";
//     static constexpr auto kFields = std::make_tuple(Field("x", &Point::X), Field("y", &Point::Y));
//   };
template <class T>
struct JsonRecord;

template <class T>
concept IsJsonRecord = requires { JsonRecord<T>::kFields; };

namespace json_detail {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, int64_t>) return "int64";
  else if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
  else if constexpr (std::is_same_v<T, double>) return "float64";
  else if constexpr (std::is_same_v<T, Json::Object>) return "map[string]interface {}";
  else if constexpr (std::is_same_v<T, Timestamp>) return "time.Time";
  else if constexpr (IsVector<T>::value) return "[]" + TypeName<typename T::value_type>();
  else if constexpr (IsOptional<T>::value) return TypeName<typename T::value_type>();
  else if constexpr (IsJsonRecord<T>) return std::string(JsonRecord<T>::kName);
  else return "value";
}

inline const char* JsonKindWord(const Json& j) {
  switch (j.type()) {
    case Json::Type::kNull: return "null";
    case Json::Type::kBool: return "bool";
    case Json::Type::kNumber: return "number";
    case Json::Type::kString: return "string";
    case Json::Type::kArray: return "array";
    case Json::Type::kObject: return "object";
  }
  return "value";
}

template <class T>
Error TypeError(const Json& j, std::string_view field) {
  std::string msg = "json: cannot unmarshal ";
  msg += JsonKindWord(j);
  msg += " into ";
  if (!field.empty()) {
    msg += "field ";
    msg.append(field);
    msg += " of type ";
  } else {
    msg += "value of type ";
  }
  msg += TypeName<T>();
  return Error::New(std::move(msg));
}

bool EqualFoldASCII(std::string_view a, std::string_view b);
// The member matching `key`: the exact key first, else one equal ignoring case.
const Json* FindMember(const Json::Object& object, std::string_view key);

}  // namespace json_detail

// ---- writing -------------------------------------------------------------

template <class T>
Json ToJson(const T& value);

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else if constexpr (std::is_same_v<T, Json>) return v.IsNull();
  else if constexpr (std::is_same_v<T, Json::Object>) return v.empty();
  else if constexpr (json_detail::IsVector<T>::value) return v.empty();
  else if constexpr (json_detail::IsOptional<T>::value) return !v.has_value();
  else return false;  // records and timestamps are never empty
}

template <class T>
Json ToJson(const T& value) {
  if constexpr (std::is_same_v<T, Json>) {
    return value;
  } else if constexpr (std::is_same_v<T, Json::Object>) {
    return Json(value);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                       std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t> ||
                       std::is_same_v<T, double>) {
    return Json(value);
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    return Json(FormatRFC3339Nano(value));
  } else if constexpr (json_detail::IsVector<T>::value) {
    Json::Array out;
    out.reserve(value.size());
    for (const auto& item : value) out.push_back(ToJson(item));
    return Json(std::move(out));
  } else if constexpr (json_detail::IsOptional<T>::value) {
    return value ? ToJson(*value) : Json();
  } else {
    static_assert(IsJsonRecord<T>, "no JSON form for this type");
    Json::Members members;
    std::apply(
        [&](const auto&... field) {
          (
              [&] {
                const auto& member = value.*(field.member);
                if (field.omit == Omit::kEmpty && IsEmptyValue(member)) return;
                members.emplace_back(std::string(field.key), ToJson(member));
              }(),
              ...);
        },
        JsonRecord<T>::kFields);
    return Json::MakeRecord(std::move(members));
  }
}

// ---- reading -------------------------------------------------------------

// Reads `j` into `out` under the wire's reading rules: member names match
// ignoring letter case with an exact match first, unknown members are ignored,
// null leaves a member as it is (an absent optional, a null Json), and a
// member of the wrong JSON type fails the whole value. Integer fields take
// exact integers; a map (Json::Object) is untyped and holds every number as a
// double, while a Json field carries the value as read, so that a record read
// from it later still gets its integers exact. `field` names the member for
// error texts.
template <class T>
Status FromJson(const Json& j, T& out, std::string_view field = {});

template <class T>
Status FromJson(const Json& j, T& out, std::string_view field) {
  using json_detail::TypeError;
  if constexpr (std::is_same_v<T, Json>) {
    out = j;
    return {};
  } else if constexpr (json_detail::IsOptional<T>::value) {
    if (j.IsNull()) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    if (auto err = FromJson(j, inner, field)) return err;
    out = std::move(inner);
    return {};
  } else {
    if (j.IsNull()) {
      if constexpr (json_detail::IsVector<T>::value || std::is_same_v<T, Json::Object>) out = T{};
      return {};
    }
    if constexpr (std::is_same_v<T, std::string>) {
      if (!j.IsString()) return TypeError<T>(j, field);
      out = j.AsString();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!j.IsBool()) return TypeError<T>(j, field);
      out = j.AsBool();
    } else if constexpr (std::is_same_v<T, double>) {
      if (!j.IsNumber()) return TypeError<T>(j, field);
      out = j.AsDouble();
    } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
      if (!j.IsNumber()) return TypeError<T>(j, field);
      if (const int64_t* i = j.Int64If()) {
        if (std::is_same_v<T, uint64_t> && *i < 0) return TypeError<T>(j, field);
        out = static_cast<T>(*i);
      } else if (const uint64_t* u = j.Uint64If()) {
        if (std::is_same_v<T, int64_t> && *u > uint64_t(INT64_MAX)) return TypeError<T>(j, field);
        out = static_cast<T>(*u);
      } else {
        double d = j.AsDouble();
        bool fits = std::is_same_v<T, int64_t> ? (d >= -9223372036854775808.0 && d < 9223372036854775808.0)
                                               : (d >= 0 && d < 18446744073709551616.0);
        if (std::trunc(d) != d || !fits) return TypeError<T>(j, field);
        out = static_cast<T>(d);
      }
    } else if constexpr (std::is_same_v<T, Timestamp>) {
      if (!j.IsString()) return TypeError<T>(j, field);
      auto parsed = ParseRFC3339(j.AsString());
      if (!parsed) return parsed.error();
      out = *parsed;
    } else if constexpr (std::is_same_v<T, Json::Object>) {
      if (!j.IsObject()) return TypeError<T>(j, field);
      // An untyped value: its numbers are doubles, also the integer literals
      // the reader kept exact for typed fields.
      out = j.ToObject();
      for (auto& [key, value] : out) value.NumbersToDoubles();
    } else if constexpr (json_detail::IsVector<T>::value) {
      if (!j.IsArray()) return TypeError<T>(j, field);
      T items;
      items.reserve(j.AsArray().size());
      for (const Json& element : j.AsArray()) {
        typename T::value_type item{};
        if (auto err = FromJson(element, item, field)) return err;
        items.push_back(std::move(item));
      }
      out = std::move(items);
    } else {
      static_assert(IsJsonRecord<T>, "no JSON form for this type");
      if (!j.IsObject()) return TypeError<T>(j, field);
      // A map is read in place; only a record is converted (a copy) first.
      Json::Object converted;
      if (j.IsRecord()) converted = j.ToObject();
      const Json::Object& object = j.IsRecord() ? converted : j.AsObject();
      Status result;
      std::apply(
          [&](const auto&... f) {
            (
                [&] {
                  if (result) return;
                  if (const Json* member = json_detail::FindMember(object, f.key)) {
                    std::string path = std::string(JsonRecord<T>::kName) + "." + std::string(f.key);
                    result = FromJson(*member, out.*(f.member), path);
                  }
                }(),
                ...);
          },
          JsonRecord<T>::kFields);
      return result;
    }
    return {};
  }
}

// Encodes a record (or any supported value) as compact JSON text.
template <class T>
Result<std::string> EncodeJson(const T& value, JsonStyle style = JsonStyle::kCompact) {
  return WriteJson(ToJson(value), style);
}

// Parses `text` and reads it into a new T. A top-level null gives an empty T.
template <class T>
Result<T> DecodeJson(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed) return parsed.error();
  T out{};
  if (auto err = FromJson(*parsed, out)) return *err;
  return out;
}

}  // namespace talvane::support
