// RFC 3339 timestamps: strict reading with fractions and offsets, and the shortest-fraction writing form.
#include "support/timestamp.h"

#include <cstdio>

#include "support/json.h"

namespace talvane::support {

namespace {

// Quoted in each CannotParse message as the layout the text was read against.
constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

// Counts days from 1970-01-01 to the given civil date, counting years from March so that a leap
// day falls at the end of its year (hence the year shift for January and February). Worked:
// (1970,1,1) becomes year 1969 with a day-of-year of 306, giving 719468 days, and subtracting
// 719468 returns 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of DaysFromCivil: CivilFromDays(0) gives 1970-01-01, and CivilFromDays(-1) gives
// 1969-12-31.
Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// `month` must be 1 to 12. ParseRFC3339 checks the month before it asks for the day count.
unsigned DaysIn(int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// A cursor over the text. Digits and Literal advance it only on success, so an error quotes the
// text from the point where reading stopped.
class TimeReader {
 public:
  explicit TimeReader(std::string_view text) : text_(text) {}

  // Reads exactly `width` digits standing for the layout element `element`.
  Status Digits(size_t width, std::string_view element, int64_t& value) {
    value = 0;
    for (size_t k = 0; k < width; ++k) {
      if (pos_ + k >= text_.size() || text_[pos_ + k] < '0' || text_[pos_ + k] > '9') {
        return CannotParse(element);
      }
      value = value * 10 + (text_[pos_ + k] - '0');
    }
    pos_ += width;
    return {};
  }

  Status Literal(char c, std::string_view element) {
    if (pos_ >= text_.size() || text_[pos_] != c) return CannotParse(element);
    ++pos_;
    return {};
  }

  Error CannotParse(std::string_view element) const {
    return Error::New("parsing time " + QuoteText(text_) + " as " + QuoteText(kLayout) + ": cannot parse " +
                      QuoteText(text_.substr(pos_)) + " as " + QuoteText(element));
  }
  Error OutOfRange(std::string_view what) const {
    return Error::New("parsing time " + QuoteText(text_) + ": " + std::string(what) + " out of range");
  }

  bool AtEnd() const { return pos_ >= text_.size(); }
  // No bounds check: callers test AtEnd first.
  char Peek() const { return text_[pos_]; }
  void Skip() { ++pos_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

Result<Timestamp> ParseRFC3339(std::string_view text) {
  TimeReader r(text);
  int64_t year, month, day, hour, minute, second;
  if (auto err = r.Digits(4, "2006", year)) return *err;
  if (auto err = r.Literal('-', "-")) return *err;
  if (auto err = r.Digits(2, "01", month)) return *err;
  if (auto err = r.Literal('-', "-")) return *err;
  if (auto err = r.Digits(2, "02", day)) return *err;
  if (auto err = r.Literal('T', "T")) return *err;
  if (auto err = r.Digits(2, "15", hour)) return *err;
  if (auto err = r.Literal(':', ":")) return *err;
  if (auto err = r.Digits(2, "04", minute)) return *err;
  if (auto err = r.Literal(':', ":")) return *err;
  if (auto err = r.Digits(2, "05", second)) return *err;
  int64_t nanos = 0;
  // The fraction is optional, but a '.' must be followed by at least one digit.
  if (!r.AtEnd() && r.Peek() == '.') {
    r.Skip();
    int digits = 0;
    while (!r.AtEnd() && r.Peek() >= '0' && r.Peek() <= '9') {
      // Digits past nanoseconds are read and dropped.
      if (digits < 9) nanos = nanos * 10 + (r.Peek() - '0');
      ++digits;
      r.Skip();
    }
    if (digits == 0) return r.CannotParse("Z07:00");
    // Pads the fraction to nanoseconds. For ".5" there is one digit, so 5 is multiplied eight
    // times by 10, giving 500000000.
    for (int k = digits; k < 9; ++k) nanos *= 10;
  }
  int64_t offset = 0;
  // An offset (Z or ±hh:mm) is required; text that ends after the seconds is an error.
  if (r.AtEnd()) return r.CannotParse("Z07:00");
  if (r.Peek() == 'Z') {
    r.Skip();
  } else if (r.Peek() == '+' || r.Peek() == '-') {
    const int64_t sign = r.Peek() == '-' ? -1 : 1;
    r.Skip();
    int64_t oh, om;
    if (auto err = r.Digits(2, "07", oh)) return *err;
    if (auto err = r.Literal(':', ":")) return *err;
    if (auto err = r.Digits(2, "00", om)) return *err;
    if (oh > 23) return r.OutOfRange("time zone offset hour");
    if (om > 59) return r.OutOfRange("time zone offset minute");
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return r.CannotParse("Z07:00");
  }
  // Anything after the offset is an error.
  if (!r.AtEnd()) return r.CannotParse("");
  // Field ranges are checked only after the whole text has been read, so a malformed text reports
  // its syntax error first. The month is checked before the day because DaysIn needs a valid
  // month.
  if (month < 1 || month > 12) return r.OutOfRange("month");
  if (day < 1 || day > DaysIn(year, static_cast<unsigned>(month))) return r.OutOfRange("day");
  if (hour > 23) return r.OutOfRange("hour");
  if (minute > 59) return r.OutOfRange("minute");
  if (second > 59) return r.OutOfRange("second");
  Timestamp t;
  // Subtracting the offset gives UTC. Worked: "1970-01-01T01:00:00+01:00" gives 3600 − 3600 = 0.
  t.unixSeconds = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                  hour * 3600 + minute * 60 + second - offset;
  t.nanos = static_cast<int32_t>(nanos);
  t.offsetSeconds = static_cast<int32_t>(offset);
  return t;
}

std::string FormatRFC3339Nano(const Timestamp& t) {
  const int64_t local = t.unixSeconds + t.offsetSeconds;
  // Division truncates toward zero, so a negative remainder is moved into the previous day.
  // Worked: local −1 gives days 0 and rest −1, which becomes days −1 and rest 86399, that is
  // 1969-12-31T23:59:59.
  int64_t days = local / 86400;
  int64_t rest = local % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const Civil c = CivilFromDays(days);
  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%s%04lld-%02u-%02uT%02d:%02d:%02d", c.year < 0 ? "-" : "",
                        static_cast<long long>(c.year < 0 ? -c.year : c.year), c.month, c.day,
                        static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  std::string out(buf, static_cast<size_t>(n));
  // Trailing zeros are trimmed: 500000000 is written as ".5". A zero fraction is left out
  // entirely.
  if (t.nanos > 0) {
    n = std::snprintf(buf, sizeof buf, ".%09d", static_cast<int>(t.nanos));
    std::string fraction(buf, static_cast<size_t>(n));
    while (fraction.back() == '0') fraction.pop_back();
    out += fraction;
  }
  // A zero offset is always written as Z, so "+00:00" in parsed text comes back as Z.
  if (t.offsetSeconds == 0) {
    out.push_back('Z');
  } else {
    // Only hours and minutes of the offset are written.
    const int32_t magnitude = t.offsetSeconds < 0 ? -t.offsetSeconds : t.offsetSeconds;
    n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.offsetSeconds < 0 ? '-' : '+', magnitude / 3600,
                      magnitude / 60 % 60);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace talvane::support
