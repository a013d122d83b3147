/*
 * Feeds a table of console lines to ReadConsoleLine: a line with a time, a known level and a
 * well-formed msg must give a record, and others must give nothing, so that the caller can tell
 * the core's lines from foreign output such as a panic's trace.
 */
#include "client/core/console_line.hpp"

#include <gtest/gtest.h>

namespace talvane::core {
namespace {

TEST(ConsoleLine, TheCoresLinesReadAsTheirRecordsAndOthersNot) {
  struct Case {
    const char* line;
    // Empty when the line must be refused; the payload of such a row is not compared.
    std::optional<LogLevel> level;
    const char* payload;
  };
  const Case cases[] = {
      {"time=\"2026-12-26T02:00:00.123+01:00\" level=info msg=\"[TCP] 127.0.0.1:5000 --> a.test:80 match Match using a\"\n",
       LogLevel::kInfo, "[TCP] 127.0.0.1:5000 --> a.test:80 match Match using a"},
      {"time=2026-12-26T02:00:00Z level=warning msg=bare", LogLevel::kWarning, "bare"},
      {"time=\"t\" level=error msg=\"say \\\"no\\\"\\tnow\\\\ \\x01\"", LogLevel::kError, "say \"no\"\tnow\\ \x01"},
      {"time=\"t\" level=fatal msg=\"gone\"", LogLevel::kError, "gone"},
      {"time=\"t\" level=debug", LogLevel::kDebug, ""},
      {"time=\"t\" level=info msg=\"\xe4\xb8\xad\"\r\n", LogLevel::kInfo, "\xe4\xb8\xad"},
      // Not the core's lines: kept as they are by the caller.
      {"panic: runtime error: index out of range", std::nullopt, ""},
      {"goroutine 1 [running]:", std::nullopt, ""},
      {"level=info msg=\"no time\"", std::nullopt, ""},
      {"time=\"t\" level=loud msg=\"?\"", std::nullopt, ""},
      {"time=\"t\" level=info msg=\"unended", std::nullopt, ""},
      {"time=\"t\" level=info msg=\"x\"y", std::nullopt, ""},
      {"time=\"t\" level=info other=1", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::optional<Log> got = ReadConsoleLine(c.line);
    ASSERT_EQ(got.has_value(), c.level.has_value());
    if (!got) continue;
    EXPECT_EQ(got->logLevel, *c.level);
    EXPECT_EQ(got->payload, c.payload);
    // Checked in rows whose time is only "t" too, so the record's date has this width whatever the
    // line carried: ten characters of date, one between and eight of time make 19.
    EXPECT_EQ(got->dateTime.size(), 19u);
  }
}

}  // namespace
}  // namespace talvane::core
