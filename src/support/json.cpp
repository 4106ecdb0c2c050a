// The JSON value model, a strict non-recursive reader, the wire writer and the default and quoted text forms.
#include "support/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <type_traits>

#include "support/json_append.h"
#include "support/utf8.h"

namespace talvane::support {

// ---- the value ---------------------------------------------------------------

Json::Type Json::type() const {
  // Maps the alternative index to a type: 2, 3 and 4 are the three number forms, 6 is the array,
  // and 7 and 8 (map and record) both report kObject, so callers use IsRecord to tell those two
  // apart.
  switch (v_.index()) {
    case 0: return Type::kNull;
    case 1: return Type::kBool;
    case 2:
    case 3:
    case 4: return Type::kNumber;
    case 5: return Type::kString;
    case 6: return Type::kArray;
    default: return Type::kObject;
  }
}

// Precondition: the value is a number; anything else reaches std::get<4> and throws
// std::bad_variant_access. Integers past 2^53 may round, e.g. 9007199254740993 comes back as
// 9007199254740992.
double Json::AsDouble() const {
  if (const double* d = DoubleIf()) return *d;
  if (const int64_t* i = Int64If()) return static_cast<double>(*i);
  return static_cast<double>(std::get<4>(v_));
}

// Returns a map copy; a record is folded member by member with insert_or_assign, so a repeated key
// keeps its last value, and a non-object gives an empty map.
Json::Object Json::ToObject() const {
  if (const Object* o = std::get_if<7>(&v_)) return *o;
  Object out;
  if (const Members* m = std::get_if<8>(&v_)) {
    for (const auto& [key, value] : *m) out.insert_or_assign(key, value);
  }
  return out;
}

// Map lookup builds a std::string from the key for find; any value that is neither a map nor a
// record gives nullptr.
const Json* Json::Find(std::string_view key) const {
  if (const Object* o = std::get_if<7>(&v_)) {
    auto it = o->find(std::string(key));
    return it == o->end() ? nullptr : &it->second;
  }
  if (const Members* m = std::get_if<8>(&v_)) {
    // The last of repeated keys wins, as in ToObject.
    for (auto it = m->rbegin(); it != m->rend(); ++it) {
      if (it->first == key) return &it->second;
    }
  }
  return nullptr;
}

// Counts direct children only, each of a record's repeated keys included; scalars report 0.
size_t Json::size() const {
  switch (v_.index()) {
    case 6: return std::get<6>(v_).size();
    case 7: return std::get<7>(v_).size();
    case 8: return std::get<8>(v_).size();
    default: return 0;
  }
}

// Replaces each number for which IsExactInteger holds by its double value, leaving other values
// and the structure as they are; integers above 2^53 may round.
void Json::NumbersToDoubles() {
  // Walked with a queue of containers, not recursion, like copying.
  std::vector<Json*> todo{this};
  while (!todo.empty()) {
    Json* at = todo.back();
    todo.pop_back();
    if (at->IsExactInteger()) {
      at->v_.emplace<2>(at->AsDouble());
    } else if (Array* a = std::get_if<6>(&at->v_)) {
      for (Json& item : *a) todo.push_back(&item);
    } else if (Object* o = std::get_if<7>(&at->v_)) {
      for (auto& [key, item] : *o) todo.push_back(&item);
    } else if (Members* m = std::get_if<8>(&at->v_)) {
      for (auto& [key, item] : *m) todo.push_back(&item);
    }
  }
}

static_assert(std::is_nothrow_move_constructible_v<Json>,
              "vectors of values must move, never copy, their elements when they grow");

// A scalar is copied whole, but a container gets only its kind, left empty; the copy constructor
// fills the children itself.
Json Json::ShallowCopy(const Json& from) {
  Json out;
  switch (from.v_.index()) {
    case 0: break;
    case 1: out.v_.emplace<1>(std::get<1>(from.v_)); break;
    case 2: out.v_.emplace<2>(std::get<2>(from.v_)); break;
    case 3: out.v_.emplace<3>(std::get<3>(from.v_)); break;
    case 4: out.v_.emplace<4>(std::get<4>(from.v_)); break;
    case 5: out.v_.emplace<5>(std::get<5>(from.v_)); break;
    case 6: out.v_.emplace<6>(); break;
    case 7: out.v_.emplace<7>(); break;
    default: out.v_.emplace<8>(); break;
  }
  return out;
}

// v_ starts as the shallow copy, so a container begins empty; the children are then filled from a
// work list, so the call stack stays one level deep however deep the tree is.
Json::Json(const Json& other) : v_(ShallowCopy(other).v_) {
  // Each container is filled with shallow copies of its children; the
  // children that are containers are queued to be filled in turn.
  std::vector<std::pair<const Json*, Json*>> todo;
  if (other.v_.index() >= 6) todo.emplace_back(&other, this);
  while (!todo.empty()) {
    auto [from, to] = todo.back();
    todo.pop_back();
    if (const Array* src = std::get_if<6>(&from->v_)) {
      Array& dst = std::get<6>(to->v_);
      // After the reserve, the pushes below cannot reallocate, and pointers into dst are queued
      // only once every element is in place.
      dst.reserve(src->size());
      for (const Json& item : *src) dst.push_back(ShallowCopy(item));
      for (size_t k = 0; k < src->size(); ++k) {
        if ((*src)[k].v_.index() >= 6) todo.emplace_back(&(*src)[k], &dst[k]);
      }
    } else if (const Object* src = std::get_if<7>(&from->v_)) {
      Object& dst = std::get<7>(to->v_);
      for (const auto& [key, item] : *src) {
        // Keys arrive in the source's own order, so end() is passed as the insertion hint.
        auto it = dst.emplace_hint(dst.end(), key, ShallowCopy(item));
        if (item.v_.index() >= 6) todo.emplace_back(&item, &it->second);
      }
    } else {
      const Members& members = std::get<8>(from->v_);
      Members& dst = std::get<8>(to->v_);
      dst.reserve(members.size());
      for (const auto& [key, item] : members) dst.emplace_back(key, ShallowCopy(item));
      for (size_t k = 0; k < members.size(); ++k) {
        if (members[k].second.v_.index() >= 6) todo.emplace_back(&members[k].second, &dst[k].second);
      }
    }
  }
}

// The full copy is built before the old value is released, so assigning from one of this value's
// own descendants still copies intact data.
Json& Json::operator=(const Json& other) {
  if (this != &other) {
    Json copy(other);
    v_ = std::move(copy.v_);
  }
  return *this;
}

Json& Json::operator=(Json&& other) noexcept {
  if (this != &other) {
    // Take the value out first: `other` may be part of what this value holds.
    auto taken = std::move(other.v_);
    v_ = std::move(taken);
  }
  return *this;
}

// Moves each non-empty container child into `out`, leaving scalars and empty containers where they
// are; the destructor uses this to hand whole subtrees to its work list.
void Json::MoveOutNestedContainers(std::vector<Json>& out) {
  const auto take = [&out](Json& child) {
    if (child.v_.index() >= 6 && !child.empty()) out.push_back(std::move(child));
  };
  if (Array* a = std::get_if<6>(&v_)) {
    for (Json& child : *a) take(child);
  } else if (Object* o = std::get_if<7>(&v_)) {
    for (auto& [key, child] : *o) take(child);
  } else if (Members* m = std::get_if<8>(&v_)) {
    for (auto& [key, child] : *m) take(child);
  }
}

// Scalars and empty containers have nothing nested to free, so they return at once.
Json::~Json() {
  if (v_.index() < 6 || empty()) return;
  // Flatten the tree so no destructor runs more than one level deep.
  std::vector<Json> pending;
  MoveOutNestedContainers(pending);
  // Each popped value gives up its own container children before it goes out of scope at the end
  // of the iteration, so a chain of 100000 nested arrays is freed one level at a time from this
  // loop.
  while (!pending.empty()) {
    Json next = std::move(pending.back());
    pending.pop_back();
    next.MoveOutNestedContainers(pending);
  }
}

namespace {

// 2^63 and 2^64 as doubles, both exact: the first values that no longer fit int64 and uint64
// respectively.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// Fractions and out-of-range values are rejected before the cast, since converting a double
// outside the int64 range is undefined; 2^63 as a double matches no int64, even though INT64_MAX
// converts to it.
bool DoubleEqualsInt(double d, int64_t i) {
  if (std::trunc(d) != d || d < -kTwo63 || d >= kTwo63) return false;
  return static_cast<int64_t>(d) == i;
}

// Negative values and anything from 2^64 up never match an unsigned value.
bool DoubleEqualsUint(double d, uint64_t u) {
  if (std::trunc(d) != d || d < 0 || d >= kTwo64) return false;
  return static_cast<uint64_t>(d) == u;
}

// Numbers compare by their mathematical value, across the three forms.
bool NumbersEqual(const Json& a, const Json& b) {
  // Both arguments must be numbers: when b is neither a double nor an int64 it must be the
  // unsigned form, so Uint64If is dereferenced without a check.
  if (const double* da = a.DoubleIf()) {
    if (const double* db = b.DoubleIf()) return *da == *db;
    if (const int64_t* ib = b.Int64If()) return DoubleEqualsInt(*da, *ib);
    return DoubleEqualsUint(*da, *b.Uint64If());
  }
  // With a double only on the right, the arguments are swapped so the branch above handles it.
  if (b.DoubleIf()) return NumbersEqual(b, a);
  if (const int64_t* ia = a.Int64If()) {
    if (const int64_t* ib = b.Int64If()) return *ia == *ib;
    // A negative int64 never equals an unsigned value: -1 is not 18446744073709551615, although
    // the cast alone would make them equal.
    return *ia >= 0 && static_cast<uint64_t>(*ia) == *b.Uint64If();
  }
  const uint64_t ua = *a.Uint64If();
  if (const int64_t* ib = b.Int64If()) return *ib >= 0 && static_cast<uint64_t>(*ib) == ua;
  return ua == *b.Uint64If();
}

}  // namespace

namespace {

// The members of a map or record by key (a record's later duplicates win).
std::map<std::string_view, const Json*> MemberView(const Json& v) {
  // Records insert with [], so a later duplicate overwrites an earlier one. The string_views point
  // into v, which must outlive the returned map.
  std::map<std::string_view, const Json*> view;
  if (v.IsRecord()) {
    for (const auto& [key, value] : v.AsRecord()) view[key] = &value;
  } else {
    for (const auto& [key, value] : v.AsObject()) view.emplace(key, &value);
  }
  return view;
}

}  // namespace

// Numbers are equal by value across forms (int 1 equals double 1.0), records match maps or records
// by their collapsed key sets, and arrays match element by element in order.
bool operator==(const Json& a, const Json& b) {
  // Compares level by level with an explicit list of pairs still to compare.
  std::vector<std::pair<const Json*, const Json*>> todo{{&a, &b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    // Tested before the type check: both sides report kNumber, but their stored forms may differ.
    if (x->IsNumber() && y->IsNumber()) {
      if (!NumbersEqual(*x, *y)) return false;
      continue;
    }
    if (x->type() != y->type()) return false;
    switch (x->type()) {
      case Json::Type::kNull: break;
      case Json::Type::kBool:
        if (x->AsBool() != y->AsBool()) return false;
        break;
      case Json::Type::kString:
        if (x->AsString() != y->AsString()) return false;
        break;
      case Json::Type::kArray: {
        const Json::Array& xa = x->AsArray();
        const Json::Array& ya = y->AsArray();
        if (xa.size() != ya.size()) return false;
        for (size_t k = 0; k < xa.size(); ++k) todo.emplace_back(&xa[k], &ya[k]);
        break;
      }
      case Json::Type::kObject: {
        // Two maps are walked in step, so a key mismatch at any position means the key sets
        // differ.
        if (!x->IsRecord() && !y->IsRecord()) {
          const Json::Object& xo = x->AsObject();
          const Json::Object& yo = y->AsObject();
          if (xo.size() != yo.size()) return false;
          for (auto xi = xo.begin(), yi = yo.begin(); xi != xo.end(); ++xi, ++yi) {
            if (xi->first != yi->first) return false;
            todo.emplace_back(&xi->second, &yi->second);
          }
          break;
        }
        // At least one side is a record here, so both sides become sorted key views; the record
        // {"a":1,"a":2} equals the map {"a":2}, and member order does not matter.
        const auto xv = MemberView(*x);
        const auto yv = MemberView(*y);
        if (xv.size() != yv.size()) return false;
        for (auto xi = xv.begin(), yi = yv.begin(); xi != xv.end(); ++xi, ++yi) {
          if (xi->first != yi->first) return false;
          todo.emplace_back(xi->second, yi->second);
        }
        break;
      }
      case Json::Type::kNumber: break;  // handled above
    }
  }
  return true;
}

// ---- shared text helpers -------------------------------------------------------

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the low 16 bits as four lowercase hex digits, most significant first: '<' (0x3C) gives
// "003c".
void AppendHex4(std::string& out, unsigned value) {
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

// A byte as the reader's error texts show it: 'x', '\n', '\''.
std::string QuoteChar(unsigned char c) {
  // The two quote characters get fixed forms because QuoteText would put a backslash before the
  // double quote: ' becomes '\'' and " becomes '"'.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  AppendRune(rune, c);  // a byte past ASCII is shown as the Latin-1 character of that value
  std::string quoted = QuoteText(rune);  // "x": swap the double quotes for single ones
  quoted.front() = '\'';
  quoted.back() = '\'';
  return quoted;
}

}  // namespace

// ---- reading -------------------------------------------------------------------

namespace {

// At most this many containers may be open at once. The check runs before another one opens, so
// the 10001st nested bracket fails even when its container would be empty.
constexpr size_t kMaxDepth = 10000;

// Reads one JSON text with an explicit stack of open containers instead of recursion; it builds
// only arrays and maps, never records.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<Json> Parse();

 private:
  // One open container, plus the key whose value is being read when the container is an object.
  struct Frame {
    Json container;   // an Array or an Object
    std::string key;  // the pending key of an object
  };

  bool AtEnd() const { return i_ >= s_.size(); }
  unsigned char Peek() const { return static_cast<unsigned char>(s_[i_]); }
  void SkipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  static Error EndError() { return Error::New("unexpected end of JSON input"); }
  // Names the byte at the current position, so callers first move i_ onto the offending byte.
  Error CharError(std::string_view context) const {
    return Error::New("invalid character " + QuoteChar(Peek()) + " " + std::string(context));
  }

  Status ParseString(std::string& out);
  Status ParseNumber(Json& out);
  Status ParseLiteral(std::string_view word, Json value, Json& out);
  // Reads `"key"` and `:` of an object member, leaving the position at the value.
  Status ParseMemberKey(std::string& key);

  std::string_view s_;
  size_t i_ = 0;
  Status rangeError_;  // the first number out of range; syntax errors take precedence
};

// Matches the rest of `word` byte by byte: "nul" at the end of the input gives the end-of-input
// error, and "nulx" gives invalid character 'x' in literal null (expecting 'l').
Status Parser::ParseLiteral(std::string_view word, Json value, Json& out) {
  ++i_;  // the first letter was checked by the caller
  for (size_t k = 1; k < word.size(); ++k, ++i_) {
    if (AtEnd()) return EndError();
    if (s_[i_] != word[k]) {
      return CharError("in literal " + std::string(word) + " (expecting " +
                       QuoteChar(static_cast<unsigned char>(word[k])) + ")");
    }
  }
  out = std::move(value);
  return {};
}

// The text is first scanned against the JSON number grammar and then converted. A leading zero
// takes one digit only, so "01" stops after the 0 and the caller rejects the '1' as trailing text.
Status Parser::ParseNumber(Json& out) {
  const size_t start = i_;
  const auto digit = [&] { return !AtEnd() && Peek() >= '0' && Peek() <= '9'; };
  if (Peek() == '-') {
    ++i_;
    if (AtEnd()) return EndError();
    if (!digit()) return CharError("in numeric literal");
  }
  if (Peek() == '0') {
    ++i_;
  } else {
    while (digit()) ++i_;
  }
  bool integral = true;
  if (!AtEnd() && Peek() == '.') {
    integral = false;
    ++i_;
    if (AtEnd()) return EndError();
    if (!digit()) return CharError("after decimal point in numeric literal");
    while (digit()) ++i_;
  }
  // An exponent needs at least one digit after its optional sign: "1e" and "1e+" end the input
  // early, and "1ex" is an invalid character.
  if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
    integral = false;
    ++i_;
    if (!AtEnd() && (Peek() == '+' || Peek() == '-')) ++i_;
    if (AtEnd()) return EndError();
    if (!digit()) return CharError("in exponent of numeric literal");
    while (digit()) ++i_;
  }
  const std::string_view text = s_.substr(start, i_ - start);
  if (integral) {
    // Integers past 2^53 are kept exact, so 64-bit record fields (sequence
    // numbers) read back what was written; their double value is unchanged.
    constexpr uint64_t kExactDoubleLimit = uint64_t{1} << 53;
    // Only integers beyond the exact range of a double take this path: -9007199254740993 and
    // 9007199254740993 stay int64 and 18446744073709551615 becomes uint64. 2^53 itself, and
    // anything too long for 64 bits, fall through to double.
    if (text[0] == '-') {
      int64_t i = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
      if (ec == std::errc() && end == text.data() + text.size() && i < -static_cast<int64_t>(kExactDoubleLimit)) {
        out = Json(i);
        return {};
      }
    } else {
      uint64_t u = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), u);
      if (ec == std::errc() && end == text.data() + text.size() && u > kExactDoubleLimit) {
        out = u <= static_cast<uint64_t>(INT64_MAX) ? Json(static_cast<int64_t>(u)) : Json(u);
        return {};
      }
    }
  }
  // Every other number becomes a double; the scanned text is already well formed, so the only
  // failure from_chars can report here is a range error.
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Underflow rounds to zero or a subnormal; only overflow is an error.
    std::string copy(text);
    value = std::strtod(copy.c_str(), nullptr);
    // Only the first overflow is kept: "1e400" reads as 0 and parsing goes on, while "1e-400"
    // reads as 0 with no error.
    if (std::isinf(value)) {
      if (!rangeError_) {
        rangeError_ = Error::New("json: cannot unmarshal number " + copy + " into Go value of type float64");
      }
      value = 0;
    }
  }
  (void)end;
  out = Json(value);
  return {};
}

// Starts on the opening quote and stops just past the closing one; raw control bytes below 0x20
// are rejected, escapes are decoded and invalid UTF-8 becomes U+FFFD.
Status Parser::ParseString(std::string& out) {
  ++i_;  // opening quote
  out.clear();
  while (true) {
    if (AtEnd()) return EndError();
    const unsigned char c = Peek();
    if (c == '"') {
      ++i_;
      return {};
    }
    if (c < 0x20) return CharError("in string literal");
    if (c == '\\') {
      ++i_;
      if (AtEnd()) return EndError();
      const char e = s_[i_];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          // Reads four hex digits starting at `at`. On failure it moves i_ onto the failing
          // position, so the error names that byte or reports the end of input.
          const auto hex4 = [&](size_t at, unsigned& value) -> Status {
            value = 0;
            for (size_t k = 0; k < 4; ++k) {
              if (at + k >= s_.size()) {
                i_ = at + k;
                return EndError();
              }
              const char h = s_[at + k];
              unsigned d;
              if (h >= '0' && h <= '9') d = h - '0';
              else if (h >= 'a' && h <= 'f') d = h - 'a' + 10;
              else if (h >= 'A' && h <= 'F') d = h - 'A' + 10;
              else {
                i_ = at + k;
                return CharError("in \\u hexadecimal character escape");
              }
              value = value << 4 | d;
            }
            return {};
          };
          unsigned r = 0;
          if (auto err = hex4(i_ + 1, r)) return err;
          // i_ was on the 'u'; it now sits on the last digit, so the shared ++i_ below steps past
          // the escape.
          i_ += 4;  // now on the last hex digit
          if (r >= 0xD800 && r <= 0xDFFF) {
            // A high surrogate pairs with a following \u low surrogate; anything
            // else leaves a lone surrogate, which becomes U+FFFD.
            unsigned low = 0;
            const size_t next = i_ + 1;
            if (r < 0xDC00 && next + 6 <= s_.size() && s_[next] == '\\' && s_[next + 1] == 'u') {
              const size_t saved = i_;
              if (!hex4(next + 2, low) && low >= 0xDC00 && low <= 0xDFFF) {
                AppendRune(out, 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00));
                i_ = next + 5;
                break;
              }
              // Restoring i_ undoes the moves made by a failed hex4. The following text is then
              // read again as an escape of its own, so a bad digit there is still reported.
              i_ = saved;
            }
            AppendRune(out, kReplacementRune);
          } else {
            AppendRune(out, r);
          }
          break;
        }
        default: return CharError("in string escape code");
      }
      ++i_;
      continue;
    }
    if (c < 0x80) {
      // Copy a run of plain ASCII at once.
      size_t j = i_ + 1;
      while (j < s_.size()) {
        const unsigned char d = static_cast<unsigned char>(s_[j]);
        if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
        ++j;
      }
      out.append(s_.substr(i_, j - i_));
      i_ = j;
      continue;
    }
    // A valid multi-byte sequence is copied as its bytes and an invalid one is replaced by U+FFFD;
    // both advance by the size DecodeRune reports.
    const DecodedRune r = DecodeRune(s_, i_);
    if (r.valid) {
      out.append(s_.substr(i_, r.size));
    } else {
      AppendRune(out, kReplacementRune);
    }
    i_ += r.size;
  }
}

Status Parser::ParseMemberKey(std::string& key) {
  if (AtEnd()) return EndError();
  if (Peek() != '"') return CharError("looking for beginning of object key string");
  if (auto err = ParseString(key)) return err;
  SkipSpace();
  if (AtEnd()) return EndError();
  if (Peek() != ':') return CharError("after object key");
  ++i_;
  SkipSpace();
  return {};
}

// Alternates between reading one value and attaching finished values to the open containers. A
// container that closes becomes the finished value for its parent, so the inner loop can run
// several times, as for "]]]".
Result<Json> Parser::Parse() {
  std::vector<Frame> stack;
  SkipSpace();
  while (true) {
    // Expecting a value.
    if (AtEnd()) return EndError();
    Json value;
    bool complete = true;
    const unsigned char c = Peek();
    switch (c) {
      case '{':
      case '[': {
        if (stack.size() >= kMaxDepth) return Error::New("exceeded max depth");
        ++i_;
        SkipSpace();
        if (AtEnd()) return EndError();
        const bool object = c == '{';
        // An empty container is finished at once and never gets a frame, so every frame holds at
        // least one child by the time it closes.
        if (Peek() == (object ? '}' : ']')) {
          ++i_;
          value = object ? Json::MakeObject() : Json::MakeArray();
          break;
        }
        Frame frame{object ? Json::MakeObject() : Json::MakeArray(), {}};
        if (object) {
          if (auto err = ParseMemberKey(frame.key)) return *err;
        }
        stack.push_back(std::move(frame));
        complete = false;
        break;
      }
      case '"': {
        std::string text;
        if (auto err = ParseString(text)) return *err;
        value = Json(std::move(text));
        break;
      }
      case 't':
        if (auto err = ParseLiteral("true", Json(true), value)) return *err;
        break;
      case 'f':
        if (auto err = ParseLiteral("false", Json(false), value)) return *err;
        break;
      case 'n':
        if (auto err = ParseLiteral("null", Json(), value)) return *err;
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          if (auto err = ParseNumber(value)) return *err;
          break;
        }
        return CharError("looking for beginning of value");
    }
    if (!complete) continue;

    // A value is complete: put it into its container, closing containers as they end.
    while (true) {
      SkipSpace();
      if (stack.empty()) {
        // Anything other than whitespace after the top-level value is an error: "1 2" fails on the
        // '2'.
        if (!AtEnd()) return CharError("after top-level value");
        // Reached only once the whole text has been accepted, which is how any syntax error
        // returned earlier wins over a recorded range error.
        if (rangeError_) return *rangeError_;
        return value;
      }
      // top stays valid until the pop_back below; after each close the loop takes stack.back()
      // afresh.
      Frame& top = stack.back();
      const bool object = top.container.IsObject();
      if (object) {
        // insert_or_assign makes a repeated key keep its last value; the key is moved out here and
        // refilled by the next ParseMemberKey.
        top.container.AsObject().insert_or_assign(std::move(top.key), std::move(value));
      } else {
        top.container.AsArray().push_back(std::move(value));
      }
      if (AtEnd()) return EndError();
      const unsigned char d = Peek();
      // A value must follow a comma, so "[1,]" fails on the ']' with "looking for beginning of
      // value".
      if (d == ',') {
        ++i_;
        SkipSpace();
        if (object) {
          if (auto err = ParseMemberKey(top.key)) return *err;
        }
        break;  // the next element or member value
      }
      if (d == (object ? '}' : ']')) {
        ++i_;
        value = std::move(top.container);
        stack.pop_back();
        continue;
      }
      return CharError(object ? "after object key:value pair" : "after array element");
    }
  }
}

}  // namespace

Result<Json> ParseJson(std::string_view text) { return Parser(text).Parse(); }

// ---- writing -------------------------------------------------------------------

namespace {

// Printable ASCII that is written as it is: everything from space to DEL but the quote, the
// backslash and the three characters that are escaped for embedding in HTML.
constexpr bool plainByte(unsigned char b) {
  return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Runs of plain bytes, most of any text, are copied in one go.
    size_t plain = i;
    while (plain < s.size() && plainByte(static_cast<unsigned char>(s[plain]))) ++plain;
    if (plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      // Breaking out when the run reaches the end keeps s[i] from being read past the text.
      if (i == s.size()) break;
    }
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&':
          out += "\\u";
          AppendHex4(out, b);
          break;
        default:
          if (b < 0x20) {
            out += "\\u";
            AppendHex4(out, b);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    const DecodedRune r = DecodeRune(s, i);
    if (!r.valid) {
      out += "\\ufffd";
    } else if (r.rune == 0x2028 || r.rune == 0x2029) {
      out += "\\u";
      AppendHex4(out, r.rune);
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  out.push_back('"');
}

// Names a non-finite double; callers pass only NaN or an infinity, and any non-NaN value that is
// not above zero is named -Inf.
std::string FloatWord(double d) {
  if (std::isnan(d)) return "NaN";
  return d > 0 ? "+Inf" : "-Inf";
}

// Walks the children of one container in writing order: arrays and records by
// position, maps by key, or (with a sorted view) records by key too.
class ChildCursor {
 public:
  // recordsByKey chooses between a record's stored order, duplicates included, and a sorted view
  // with duplicates collapsed. The cursor keeps pointers and views into `container`, which must
  // outlive it.
  ChildCursor(const Json& container, bool recordsByKey) : v_(&container) {
    if (v_->IsObject() && !v_->IsRecord()) {
      it_ = v_->AsObject().begin();
    } else if (v_->IsRecord() && recordsByKey) {
      for (const auto& [key, value] : MemberView(*v_)) sorted_.emplace_back(key, value);
      useSorted_ = true;
    }
  }

  const Json& container() const { return *v_; }
  // True until the first child is taken; callers use it to decide whether a separator goes before
  // the next child.
  bool first() const { return first_; }

  // The next child and its key (empty for array elements); false at the end.
  bool Next(std::string_view& key, const Json*& child) {
    if (v_->IsArray()) {
      const Json::Array& a = v_->AsArray();
      if (index_ >= a.size()) return false;
      child = &a[index_++];
    } else if (useSorted_) {
      if (index_ >= sorted_.size()) return false;
      key = sorted_[index_].first;
      child = sorted_[index_++].second;
    } else if (v_->IsRecord()) {
      const Json::Members& m = v_->AsRecord();
      if (index_ >= m.size()) return false;
      key = m[index_].first;
      child = &m[index_++].second;
    } else {
      if (it_ == v_->AsObject().end()) return false;
      key = it_->first;
      child = &it_->second;
      ++it_;
    }
    return true;
  }

  void MarkVisited() { first_ = false; }

 private:
  const Json* v_;
  size_t index_ = 0;
  Json::Object::const_iterator it_;
  std::vector<std::pair<std::string_view, const Json*>> sorted_;
  bool useSorted_ = false;
  bool first_ = true;
};

// 24 bytes hold any 64-bit integer, which is at most 20 digits plus a sign.
template <class Integer>
void AppendInteger(std::string& out, Integer value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out.append(buf, end);
}

// Produces the wire form, either compact or with a newline and two spaces per level when indented;
// records are written in stored order, duplicates included.
class Writer {
 public:
  // Appends to `out` instead of a string of its own.
  Writer(JsonStyle style, std::string&& out) : indented_(style == JsonStyle::kIndented), out_(std::move(out)) {}
  explicit Writer(JsonStyle style) : indented_(style == JsonStyle::kIndented) {}

  // Writes without recursion: a stack of open containers.
  Status Write(const Json& root) {
    std::vector<ChildCursor> open;
    if (auto err = Value(root, open)) return err;
    while (!open.empty()) {
      std::string_view key;
      const Json* child = nullptr;
      ChildCursor& top = open.back();
      const bool object = top.container().IsObject();
      const bool first = top.first();
      // A finished container closes on a fresh line at its parent's depth: {"a":[1]} indented
      // comes out as {, newline, two spaces, "a": [, newline, four spaces, 1, newline, two spaces,
      // ], newline, }.
      if (!top.Next(key, child)) {
        Newline(open.size() - 1);
        out_.push_back(object ? '}' : ']');
        open.pop_back();
        continue;
      }
      top.MarkVisited();
      if (!first) out_.push_back(',');
      Newline(open.size());
      if (object) {
        AppendJsonString(out_, key);
        out_ += indented_ ? ": " : ":";
      }
      if (auto err = Value(*child, open)) return err;  // may grow `open`: `top` is not used after
    }
    return {};
  }

  std::string Take() { return std::move(out_); }

 private:
  // Writes a scalar or an empty container whole, or opens a container.
  Status Value(const Json& v, std::vector<ChildCursor>& open) {
    switch (v.type()) {
      case Json::Type::kNull: out_ += "null"; return {};
      case Json::Type::kBool: out_ += v.AsBool() ? "true" : "false"; return {};
      case Json::Type::kString: AppendJsonString(out_, v.AsString()); return {};
      case Json::Type::kNumber:
        if (const int64_t* i = v.Int64If()) {
          AppendInteger(out_, *i);
        } else if (const uint64_t* u = v.Uint64If()) {
          AppendInteger(out_, *u);
        } else {
          const double d = *v.DoubleIf();
          // Writing stops at the first NaN or infinity, with an error naming it, e.g. "json:
          // unsupported value: +Inf".
          if (!std::isfinite(d)) return Error::New("json: unsupported value: " + FloatWord(d));
          out_ += FormatJsonNumber(d);
        }
        return {};
      case Json::Type::kArray:
      case Json::Type::kObject: {
        const bool object = v.IsObject();
        // Empty containers are written whole, so the cursor loop never closes a container that has
        // no children, and no newline ever appears between empty brackets.
        if (v.empty()) {
          out_ += object ? "{}" : "[]";
          return {};
        }
        out_.push_back(object ? '{' : '[');
        open.emplace_back(v, false);
        return {};
      }
    }
    return {};
  }

  void Newline(size_t depth) {
    if (!indented_) return;
    out_.push_back('\n');
    out_.append(depth * 2, ' ');
  }

  bool indented_;
  std::string out_;
};

// The decimal exponent of a number written in scientific form ("1.5e+06" gives 6).
int DecimalExponent(std::string_view scientific) {
  const size_t e = scientific.find('e');
  int exp = 0;
  std::from_chars(scientific.data() + e + 1 + (scientific[e + 1] == '+' ? 1 : 0),
                  scientific.data() + scientific.size(), exp);
  return exp;
}

// 400 bytes cover the longest shortest-form output: the fixed form of doubles near the smallest
// and largest magnitudes runs to a little over 300 characters.
std::string ToChars(double d, std::chars_format format) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, format);
  (void)ec;
  return std::string(buf, end);
}

}  // namespace

// A failed write returns only the error; the partial text is discarded along with the writer.
Result<std::string> WriteJson(const Json& value, JsonStyle style) {
  Writer writer(style);
  if (auto err = writer.Write(value)) return *err;
  return writer.Take();
}

// Appends the compact form to `out`. The string is moved into the writer and moved back
// afterwards, even on error, in which case it ends with whatever was written before the failing
// value.
Status AppendJson(std::string& out, const Json& value) {
  Writer writer(JsonStyle::kCompact, std::move(out));
  Status err = writer.Write(value);
  out = writer.Take();
  return err;
}

void AppendJsonText(std::string& out, std::string_view text) { AppendJsonString(out, text); }

// Uses the shortest round-trip digits, in scientific form only below 1e-6 or from 1e21 up:
// 0.000001 gives "0.000001", 1e-7 gives "1e-7", 1e21 gives "1e+21", and zero always takes the
// fixed form.
std::string FormatJsonNumber(double d) {
  const double magnitude = std::fabs(d);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    std::string s = ToChars(d, std::chars_format::scientific);
    // 1e-07 becomes 1e-7; positive exponents keep their two digits.
    const size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  return ToChars(d, std::chars_format::fixed);
}

// ---- text forms ----------------------------------------------------------------

namespace {

// Integers are written in full. A double takes scientific form when its decimal exponent is below
// -4 or at least 6: 123456 gives "123456", 1500000 gives "1.5e+06", 0.00001 gives "1e-05", and
// negative zero keeps its sign as "-0".
std::string DefaultNumberText(const Json& v) {
  if (const int64_t* i = v.Int64If()) return std::to_string(*i);
  if (const uint64_t* u = v.Uint64If()) return std::to_string(*u);
  const double d = *v.DoubleIf();
  if (!std::isfinite(d)) return FloatWord(d);
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  const std::string scientific = ToChars(d, std::chars_format::scientific);
  const int exp = DecimalExponent(scientific);
  if (exp < -4 || exp >= 6) return scientific;
  return ToChars(d, std::chars_format::fixed);
}

// Writes a scalar whole, or opens a container (empty ones close at once).
void DefaultValue(std::string& out, const Json& v, std::vector<ChildCursor>& open) {
  // Null becomes "<nil>" and strings go in raw; arrays and objects both close with ']', and
  // objects open with "map[".
  switch (v.type()) {
    case Json::Type::kNull: out += "<nil>"; return;
    case Json::Type::kBool: out += v.AsBool() ? "true" : "false"; return;
    case Json::Type::kString: out += v.AsString(); return;
    case Json::Type::kNumber: out += DefaultNumberText(v); return;
    case Json::Type::kArray:
    case Json::Type::kObject:
      out += v.IsObject() ? "map[" : "[";
      open.emplace_back(v, true);
      return;
  }
}

}  // namespace

// Walks the tree the way the writer does, separating children with one space and keys from values
// with a colon; records are listed by sorted key with duplicates collapsed. The map
// {"a":1,"b":[true]} prints as map[a:1 b:[true]].
std::string DefaultText(const Json& value) {
  std::string out;
  std::vector<ChildCursor> open;
  DefaultValue(out, value, open);
  while (!open.empty()) {
    std::string_view key;
    const Json* child = nullptr;
    ChildCursor& top = open.back();
    const bool object = top.container().IsObject();
    const bool first = top.first();
    if (!top.Next(key, child)) {
      out.push_back(']');
      open.pop_back();
      continue;
    }
    top.MarkVisited();
    if (!first) out.push_back(' ');
    if (object) {
      out.append(key);
      out.push_back(':');
    }
    DefaultValue(out, *child, open);
  }
  return out;
}

std::string QuoteText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    const DecodedRune r = DecodeRune(text, i);
    if (!r.valid) {
      out += "\\x";
      const unsigned char b = static_cast<unsigned char>(text[i]);
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    } else if (r.rune == '"' || r.rune == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r.rune));
    } else if (IsPrintRune(r.rune)) {
      out.append(text.substr(i, r.size));
    } else {
      switch (r.rune) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r.rune < 0x20 || r.rune == 0x7F) {
            out += "\\x";
            out.push_back(kHex[r.rune >> 4]);
            out.push_back(kHex[r.rune & 0xF]);
          } else if (r.rune < 0x10000) {
            out += "\\u";
            AppendHex4(out, r.rune);
          } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(r.rune >> shift) & 0xF]);
          }
      }
    }
    i += r.size;
  }
  out.push_back('"');
  return out;
}

// Counts decoded runes, with each undecodable step counting as one: "héllo" is six bytes but five
// characters.
size_t CountCharacters(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); i += DecodeRune(text, i).size) ++count;
  return count;
}

}  // namespace talvane::support
