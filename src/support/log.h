// Structured logging: text lines on standard error with time, level, message key and key=value attributes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvane::support {

enum class LogLevel { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

struct LogAttr {
  std::string key;
  std::string value;
};

// Receives finished records. The default sink writes one line per record to
// standard error and drops records below info.
using LogSink = std::function<void(LogLevel, std::string_view message, const std::vector<LogAttr>& attrs)>;

// A logger carrying attributes of its own (component, connection, plugin).
// Cheap to copy; thread-safe.
class Logger {
 public:
  // A logger with no attributes writing to the process's default sink.
  Logger() = default;
  // A copy that adds `key`=`value` to every record.
  Logger With(std::string key, std::string value) const;

  void Log(LogLevel level, std::string_view message, std::vector<LogAttr> attrs = {}) const;
  void Debug(std::string_view message, std::vector<LogAttr> attrs = {}) const { Log(LogLevel::kDebug, message, std::move(attrs)); }
  void Info(std::string_view message, std::vector<LogAttr> attrs = {}) const { Log(LogLevel::kInfo, message, std::move(attrs)); }
  void Warn(std::string_view message, std::vector<LogAttr> attrs = {}) const { Log(LogLevel::kWarn, message, std::move(attrs)); }
  void Error(std::string_view message, std::vector<LogAttr> attrs = {}) const { Log(LogLevel::kError, message, std::move(attrs)); }

 private:
  std::vector<LogAttr> attrs_;
};

// The process's default logger.
Logger DefaultLogger();

// Replaces the process's default sink (tests capture records this way); an
// empty function restores the standard-error sink. Returns the previous sink.
LogSink SetDefaultLogSink(LogSink sink);

// The standard-error line of a record: time=... level=INFO msg=key k=v ...
// Values with blanks, quotes, '=' or control characters are quoted.
std::string FormatLogLine(LogLevel level, std::string_view message, const std::vector<LogAttr>& attrs);

}  // namespace talvane::support
