// The JSON value model of the wire: maps written in key byte order, records written in field order.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/error.h"

namespace talvane::support {

// A JSON value. Objects come in two flavours that differ only in how they are
// written: an Object (a map; members written in ascending byte order of their
// keys) and a Record (members written in the order they were added; made by the
// record codec so a record's fields keep their declared order inside maps).
// Numbers read from text are doubles, except integer literals beyond 2^53
// (where doubles lose digits) that fit 64 bits: those are kept exact, with the
// same AsDouble() value, so that the record codec reads 64-bit fields such as
// sequence numbers without loss. Untyped values (a map read by the record
// codec: configurations, tool arguments) hold every number as a double, as the
// wire defines them. Integers put in by code are kept exact (64-bit signed or
// unsigned) so they are written without loss.
class Json {
 public:
  using Array = std::vector<Json>;
  using Object = std::map<std::string, Json>;
  using Members = std::vector<std::pair<std::string, Json>>;

  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

  Json() = default;
  // Copying and destroying walk the tree without recursion, so a value nested
  // as deep as the reader allows cannot exhaust a thread's stack.
  Json(const Json& other);
  Json(Json&& other) noexcept = default;
  Json& operator=(const Json& other);
  // Safe also when `other` lies inside this value.
  Json& operator=(Json&& other) noexcept;
  ~Json();
  Json(std::nullptr_t) {}                                   // NOLINT
  Json(bool b) : v_(b) {}                                   // NOLINT
  Json(int i) : v_(static_cast<int64_t>(i)) {}              // NOLINT
  Json(long i) : v_(static_cast<int64_t>(i)) {}             // NOLINT
  Json(long long i) : v_(static_cast<int64_t>(i)) {}        // NOLINT
  Json(unsigned u) : v_(static_cast<int64_t>(u)) {}         // NOLINT
  Json(unsigned long u) : v_(static_cast<uint64_t>(u)) {}   // NOLINT
  Json(unsigned long long u) : v_(static_cast<uint64_t>(u)) {}  // NOLINT
  Json(double d) : v_(d) {}                                 // NOLINT
  Json(const char* s) : v_(std::string(s)) {}               // NOLINT
  Json(std::string s) : v_(std::move(s)) {}                 // NOLINT
  Json(std::string_view s) : v_(std::string(s)) {}          // NOLINT
  Json(Array a) : v_(std::move(a)) {}                       // NOLINT
  Json(Object o) : v_(std::move(o)) {}                      // NOLINT

  static Json MakeRecord(Members members) {
    Json j;
    j.v_ = std::move(members);
    return j;
  }
  static Json MakeObject() { return Json(Object{}); }
  static Json MakeArray() { return Json(Array{}); }

  Type type() const;
  bool IsNull() const { return v_.index() == 0; }
  bool IsBool() const { return v_.index() == 1; }
  bool IsNumber() const { return v_.index() >= 2 && v_.index() <= 4; }
  bool IsString() const { return v_.index() == 5; }
  bool IsArray() const { return v_.index() == 6; }
  // True for both maps and records.
  bool IsObject() const { return v_.index() == 7 || v_.index() == 8; }
  bool IsRecord() const { return v_.index() == 8; }
  // True for a number held as an exact 64-bit integer (for parsed numbers,
  // only integer literals beyond 2^53).
  bool IsExactInteger() const { return v_.index() == 3 || v_.index() == 4; }

  bool AsBool() const { return std::get<1>(v_); }
  // Any number as a double.
  double AsDouble() const;
  const std::string& AsString() const { return std::get<5>(v_); }
  const Array& AsArray() const { return std::get<6>(v_); }
  Array& AsArray() { return std::get<6>(v_); }
  // A map's members (a record is converted to a map first by ToObject).
  const Object& AsObject() const { return std::get<7>(v_); }
  Object& AsObject() { return std::get<7>(v_); }
  const Members& AsRecord() const { return std::get<8>(v_); }
  // The raw number forms, for the writer.
  const double* DoubleIf() const { return std::get_if<2>(&v_); }
  const int64_t* Int64If() const { return std::get_if<3>(&v_); }
  const uint64_t* Uint64If() const { return std::get_if<4>(&v_); }

  // Turns every exactly held integer in this value, nested ones included,
  // into its double: the form of numbers in untyped values.
  void NumbersToDoubles();

  // Members of a map or record, as a map (a record's later duplicates win).
  Object ToObject() const;
  // The member `key` of a map or record, or nullptr (also for non-objects).
  const Json* Find(std::string_view key) const;
  // Number of members or elements; 0 for scalars.
  size_t size() const;
  bool empty() const { return size() == 0; }

  // Structural equality; numbers compare by value, a record equals a map with
  // the same members.
  friend bool operator==(const Json& a, const Json& b);
  friend bool operator!=(const Json& a, const Json& b) { return !(a == b); }

 private:
  // This value with containers left empty (scalars copied whole).
  static Json ShallowCopy(const Json& from);
  // Moves the non-empty containers among this value's children into `out`.
  void MoveOutNestedContainers(std::vector<Json>& out);

  std::variant<std::monostate, bool, double, int64_t, uint64_t, std::string, Array, Object, Members> v_;
};

using JsonObject = Json::Object;

// Parses exactly one JSON value; white space may surround it, anything else
// after it is an error. Numbers become doubles, invalid UTF-8 inside strings
// becomes U+FFFD, a repeated key keeps its last value, nesting is limited.
// Error texts follow the "invalid character 'x' looking for beginning of value"
// style of common JSON readers.
Result<Json> ParseJson(std::string_view text);

enum class JsonStyle { kCompact, kIndented };

// Writes the value: maps in key byte order, records in member order, strings
// with the wire escapes, numbers in the shortest round-trip form. Indented
// output uses two spaces per level and no trailing line break. Fails only for
// a number that is not finite.
Result<std::string> WriteJson(const Json& value, JsonStyle style = JsonStyle::kCompact);

// The shortest form of a double in the wire notation: 3, 0.1, 1e-7, 1e+21.
// Precondition: finite.
std::string FormatJsonNumber(double d);

// The default text form of a value where text is expected (%v): strings as they
// are, true/false, "<nil>" for null, numbers in %g-like shortest form (1e+06,
// 0.5, 123456), arrays and objects in a bracketed notation ([a b], map[k:v]).
std::string DefaultText(const Json& value);

// A text in double quotes with backslash escapes for quotes, backslashes and
// non-printable characters (Go's %q).
std::string QuoteText(std::string_view text);

// Number of Unicode code points; each byte that is not valid UTF-8 counts as one.
size_t CountCharacters(std::string_view text);

}  // namespace talvane::support
