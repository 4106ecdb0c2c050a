// Structured logging: attribute-carrying loggers, a swappable process sink and the standard-error line format.
#include "support/log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "support/json.h"
#include "support/utf8.h"

namespace talvane::support {

namespace {

// The process sink; empty means the standard-error sink.
struct SinkSlot {
  std::mutex mu;
  std::shared_ptr<const LogSink> sink;  // guarded by mu
};

SinkSlot& Slot() {
  static SinkSlot* slot = new SinkSlot();  // never destroyed: loggers may run during exit
  return *slot;
}

// Loops because write may accept only part of the line; each pass resumes at offset `done`, and an
// interrupted call (EINTR) is simply retried.
void WriteStderrLine(const std::string& line) {
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard error
    }
    done += static_cast<size_t>(n);
  }
}

void StderrSink(LogLevel level, std::string_view message, const std::vector<LogAttr>& attrs) {
  // Debug records are dropped by the standard-error sink; a custom sink receives every level.
  if (level < LogLevel::kInfo) return;
  std::string line = FormatLogLine(level, message, attrs);
  line.push_back('\n');
  WriteStderrLine(line);
}

// A text is quoted when it is empty or holds a space, '=', '"', an ASCII control byte or DEL,
// invalid UTF-8, or a non-printable rune; so "a b" is quoted and "ok" is not.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F) return true;
      ++i;
      continue;
    }
    const DecodedRune r = DecodeRune(s, i);
    if (!r.valid || !IsPrintRune(r.rune)) return true;
    i += r.size;
  }
  return false;
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += QuoteText(s);
  } else {
    out.append(s);
  }
}

std::string_view LevelWord(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarn: return "WARN";
    case LogLevel::kError: return "ERROR";
  }
  // Reached only for a value outside the four enumerators.
  return "INFO";
}

// Local time with milliseconds and the zone offset: 2026-12-16T04:36:17.123Z.
std::string NowText() {
  const auto now = std::chrono::system_clock::now();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  long ms = static_cast<long>(millis % 1000);
  // Before the epoch the millisecond count is negative: -1500 gives seconds -1 and ms -500,
  // corrected here to seconds -2 and ms 500.
  if (ms < 0) {
    ms += 1000;
    --seconds;
  }
  std::tm tm{};
  localtime_r(&seconds, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ld", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  std::string out(buf, static_cast<size_t>(n));
  // tm_gmtoff is in seconds east of UTC: -16200 gives magnitude 16200, written as "-04:30".
  const long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out.push_back('Z');
  } else {
    const long magnitude = offset < 0 ? -offset : offset;
    n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', magnitude / 3600,
                      (magnitude / 60) % 60);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

// The receiver is left unchanged; a repeated key is appended again, not replaced.
Logger Logger::With(std::string key, std::string value) const {
  Logger copy = *this;
  copy.attrs_.push_back(LogAttr{std::move(key), std::move(value)});
  return copy;
}

void Logger::Log(LogLevel level, std::string_view message, std::vector<LogAttr> attrs) const {
  std::shared_ptr<const LogSink> sink;
  {
    // The sink pointer is copied under the lock and called after it is released, so a sink swapped
    // out meanwhile stays alive until this call ends.
    std::lock_guard<std::mutex> lock(Slot().mu);
    sink = Slot().sink;
  }
  // The logger's own attributes come first, then the call's, in the order given.
  std::vector<LogAttr> all;
  all.reserve(attrs_.size() + attrs.size());
  all.insert(all.end(), attrs_.begin(), attrs_.end());
  for (LogAttr& attr : attrs) all.push_back(std::move(attr));
  if (sink) {
    (*sink)(level, message, all);
  } else {
    StderrSink(level, message, all);
  }
}

Logger DefaultLogger() { return Logger(); }

LogSink SetDefaultLogSink(LogSink sink) {
  std::shared_ptr<const LogSink> next;
  // An empty sink leaves the slot empty, which restores the standard-error sink.
  if (sink) next = std::make_shared<const LogSink>(std::move(sink));
  std::shared_ptr<const LogSink> previous;
  {
    std::lock_guard<std::mutex> lock(Slot().mu);
    previous.swap(Slot().sink);
    Slot().sink = std::move(next);
  }
  // The previous sink, or the standard-error sink if none was set, is returned so the caller can
  // restore it later.
  return previous ? *previous : LogSink(StderrSink);
}

// Gives "time=<local time> level=<LEVEL> msg=<message>" followed by " key=value" for each
// attribute, each text quoted only when needed.
std::string FormatLogLine(LogLevel level, std::string_view message, const std::vector<LogAttr>& attrs) {
  std::string line = "time=" + NowText() + " level=";
  line += LevelWord(level);
  line += " msg=";
  AppendText(line, message);
  for (const LogAttr& attr : attrs) {
    line.push_back(' ');
    AppendText(line, attr.key);
    line.push_back('=');
    AppendText(line, attr.value);
  }
  return line;
}

}  // namespace talvane::support
