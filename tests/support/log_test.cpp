// Structured logging: the standard-error line format, the logger's own attributes and the swappable sink.
#include "support/log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <thread>

namespace talvane::support {
namespace {

// Strips the leading time attribute after checking its RFC 3339 millisecond form.
std::string WithoutTime(const std::string& line) {
  static const std::regex kTime(
      R"(^time=\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}(Z|[+-]\d{2}:\d{2}) )");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(line, m, kTime)) << line;
  return m.empty() ? line : m.suffix().str();
}

// A record becomes one line: time, level word, message and key=value attributes, quoted where needed.
TEST(Log, LineFormat) {
  struct Case {
    LogLevel level;
    const char* message;
    std::vector<LogAttr> attrs;
    const char* want;
  };
  const Case kCases[] = {
      {LogLevel::kInfo, "conn.read_error",
       {{"component", "pluginbus.conn"}, {"conn", "sdk-talvane"}, {"err", "pluginbus: connection closed"}},
       R"(level=INFO msg=conn.read_error component=pluginbus.conn conn=sdk-talvane err="pluginbus: connection closed")"},
      {LogLevel::kDebug, "m", {}, "level=DEBUG msg=m"},
      {LogLevel::kWarn, "m", {{"k", ""}}, R"(level=WARN msg=m k="")"},
      {LogLevel::kError, "two words", {{"eq", "a=b"}, {"q", "say \"hi\""}, {"nl", "a\nb"}},
       R"(level=ERROR msg="two words" eq="a=b" q="say \"hi\"" nl="a\nb")"},
      {LogLevel::kInfo, "m", {{"path", "C:\\dir\\x"}, {"zh", "中文"}, {"bad", "\xff"}, {"nbsp", "a\xc2\xa0"}},
       R"(level=INFO msg=m path=C:\dir\x zh=中文 bad="\xff" nbsp="a\u00a0")"},
      {LogLevel::kInfo, "m", {{"odd key", "v"}}, R"(level=INFO msg=m "odd key"=v)"},
  };
  for (const Case& c : kCases) EXPECT_EQ(WithoutTime(FormatLogLine(c.level, c.message, c.attrs)), c.want);
}

struct Captured {
  LogLevel level;
  std::string message;
  std::vector<LogAttr> attrs;
};

// Every record, debug included, reaches the sink with the logger's attributes first; restoring the sink works.
TEST(Log, LoggerAttributesAndSink) {
  std::mutex mu;
  std::vector<Captured> records;  // guarded by mu
  LogSink previous = SetDefaultLogSink([&](LogLevel level, std::string_view message, const std::vector<LogAttr>& attrs) {
    std::lock_guard<std::mutex> lock(mu);
    records.push_back({level, std::string(message), attrs});
  });
  Logger base = DefaultLogger().With("component", "pluginsdk");
  Logger plugin = base.With("plugin", "talvane");
  plugin.Debug("d", {{"err", "x"}});
  base.Warn("pluginsdk.emit_failed");
  SetDefaultLogSink(previous);
  plugin.Debug("not captured");

  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, LogLevel::kDebug);
  EXPECT_EQ(records[0].message, "d");
  ASSERT_EQ(records[0].attrs.size(), 3u);
  EXPECT_EQ(records[0].attrs[0].key, "component");
  EXPECT_EQ(records[0].attrs[1].value, "talvane");
  EXPECT_EQ(records[0].attrs[2].key, "err");
  EXPECT_EQ(records[1].level, LogLevel::kWarn);
  EXPECT_EQ(records[1].attrs.size(), 1u);  // With does not change the logger it was called on
}

// Swapping the sink while other threads log is safe (run under TSan).
TEST(Log, ConcurrentSinkSwap) {
  std::atomic<int> seen{0};
  LogSink counting = [&](LogLevel, std::string_view, const std::vector<LogAttr>&) { ++seen; };
  LogSink previous = SetDefaultLogSink(counting);
  std::vector<std::thread> loggers;
  for (int i = 0; i < 3; ++i) {
    loggers.emplace_back([] {
      for (int k = 0; k < 200; ++k) DefaultLogger().Debug("tick");
    });
  }
  for (int k = 0; k < 50; ++k) SetDefaultLogSink(counting);
  for (auto& t : loggers) t.join();
  SetDefaultLogSink(previous);
  EXPECT_EQ(seen.load(), 600);
}

}  // namespace
}  // namespace talvane::support
