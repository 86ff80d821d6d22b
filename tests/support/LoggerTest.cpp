/*
 * Checks how log lines are rendered, escaped and delivered to sinks. The first test calls the
 * renderer directly, while the others send lines through a Logger and look at what a sink
 * received. Sinks and the verbose switch are set through static calls and outlast a Logger object,
 * so the tests undo what they set.
 */
#include <gtest/gtest.h>

#include "core/support/Logger.h"
#include "tests/support/LogCapture.h"

namespace vantorel {
namespace {

struct FormatCase {
  const char* name;
  const char* format;
  std::vector<LogArg> args;
  const char* expected;
};

// The later rows fix the edge cases: a missing argument prints nothing and leaves both spaces
// around it, and an unknown conversion is kept without using up an argument, so the 5 goes to %d.
TEST(LoggerTest, RendersTheSystemsFormats) {
  const FormatCase cases[] = {
      {"public string",
       "config at %{public}s: %{public}s",
       {std::string("/a"), std::string("b")},
       "config at /a: b"},
      {"public object", "error %{public}@", {std::string("x")}, "error x"},
      {"public float", "took %{public}f", {1.5}, "took 1.500000"},
      {"one decimal", "%.1f Mbps", {9.87}, "9.9 Mbps"},
      {"long", "%ld bytes", {-12LL}, "-12 bytes"},
      {"long long", "%lld bytes", {1234567890123LL}, "1234567890123 bytes"},
      {"unsigned short", "port %hu", {8080ULL}, "port 8080"},
      {"int", "%d viewers", {3LL}, "3 viewers"},
      {"percent", "100%% done", {}, "100% done"},
      {"missing argument", "a %d b", {}, "a  b"},
      {"number as text", "%{public}s", {42LL}, "42"},
      {"unknown conversion kept", "%y %d", {5LL}, "%y 5"},
      {"trailing percent", "tail %", {}, "tail %"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, as the loop carries on after a mismatch.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(renderLogFormat(c.format, c.args), c.expected);
  }
}

TEST(LoggerTest, ControlCharactersFromOutsideCannotForgeALine) {
  testing::LogCapture logs;
  const Logger logger("upload");
  logger.notice("stored %{public}s",
                std::string("a.jpg\nvantorel[app] error: forged\r\t\x1b[31m\x7f"));
  // The newline must arrive as two characters, a backslash and an n, so that the forged text stays
  // within one line.
  EXPECT_TRUE(logs.contains("upload", LogLevel::notice,
                            "stored a.jpg\\nvantorel[app] error: forged\\r\\t\\x1b[31m\\x7f"));
  // Text beyond ASCII must pass unchanged, although its UTF-8 form has bytes above 0x7F.
  EXPECT_EQ(escapeControlCharacters("caf\u00e9 \u2014 plain"), "caf\u00e9 \u2014 plain");
}

TEST(LoggerTest, LinesCarrySubsystemCategoryAndLevel) {
  testing::LogCapture capture;
  Logger logger("config");
  logger.error("config at %{public}s: %{public}s", "/x", std::string("bad"));
  logger.notice("%hu", static_cast<unsigned short>(80));
  auto records = capture.sink().records();
  // ASSERT rather than EXPECT, because the lines below index into records.
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0].subsystem, "com.kelvaro.vantorel");
  EXPECT_EQ(records[0].category, "config");
  EXPECT_EQ(records[0].level, LogLevel::error);
  EXPECT_EQ(records[0].message, "config at /x: bad");
  EXPECT_TRUE(capture.contains("config", LogLevel::notice, "80"));
}

TEST(LoggerTest, DebugLinesReachOrdinarySinksOnlyWhenVerbose) {
  struct CountingSink : LogSink {
    int lines = 0;
    void write(const LogRecord&) override { ++lines; }
  };
  auto sink = std::make_shared<CountingSink>();
  Logger::addSink(sink);
  Logger logger("server");
  logger.debug("quiet");
  EXPECT_EQ(sink->lines, 0);
  Logger::setVerbose(true);
  logger.debug("loud");
  // Switched back at once, so that later tests in the process do not run verbose.
  Logger::setVerbose(false);
  EXPECT_EQ(sink->lines, 1);
  Logger::removeSink(sink);
}

}  // namespace
}  // namespace vantorel
