// The lines the whole-program tests read on the program's standard error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/harness_events.h"

namespace velno {
namespace {

TEST(HarnessEvents, OnlyTheValueOneAsksForThem) {
  const char* saved = std::getenv("VELNO_TEST_EVENTS");
  const std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  unsetenv("VELNO_TEST_EVENTS");
  EXPECT_FALSE(HarnessEventsOn());
  for (const char* v : {"", "0", "yes", "1 ", "11"}) {
    setenv("VELNO_TEST_EVENTS", v, 1);
    EXPECT_FALSE(HarnessEventsOn()) << v;
  }
  setenv("VELNO_TEST_EVENTS", "1", 1);
  EXPECT_TRUE(HarnessEventsOn());
  if (keep) setenv("VELNO_TEST_EVENTS", keep->c_str(), 1);
  else unsetenv("VELNO_TEST_EVENTS");
}

// The writer itself keeps the user's terminal clean: nothing at all unless
// the harness asked for the lines, and then the line and its end.
TEST(HarnessEvents, TheWriterWritesOnlyWhenAskedFor) {
  const char* saved = std::getenv("VELNO_TEST_EVENTS");
  const std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  const std::optional<std::string> values[] = {std::nullopt, "0", "1"};
  for (const std::optional<std::string>& v : values) {
    SCOPED_TRACE(v ? "\"" + *v + "\"" : std::string("unset"));
    if (v) setenv("VELNO_TEST_EVENTS", v->c_str(), 1);
    else unsetenv("VELNO_TEST_EVENTS");
    testing::internal::CaptureStderr();
    WriteHarnessEvent(DialogEventLine("License"));
    const std::string written = testing::internal::GetCapturedStderr();
    EXPECT_EQ(written, v == "1" ? "VELNO-DIALOG License\n" : "");
  }
  if (keep) setenv("VELNO_TEST_EVENTS", keep->c_str(), 1);
  else unsetenv("VELNO_TEST_EVENTS");
}

// No outside value reaches the terminal as a control or starts a line.
TEST(HarnessEvents, EveryValueIsEscaped) {
  EXPECT_EQ(BoxEventLine("Exit", "Exit from VELNO?"), "VELNO-BOX title=Exit text=Exit from VELNO?");
  EXPECT_EQ(BoxEventLine("a\x1b]0;owned\x07 b", "one\r\ntwo\nthree"),
            "VELNO-BOX title=a\\x1B]0;owned\\x07 b text=one\\ntwo\\nthree");
  // C1 controls: as a character (U+009B) and as a lone byte.
  EXPECT_EQ(BoxEventLine("c1 \xc2\x9b" "31m", "raw \x9b" "2J"), "VELNO-BOX title=c1 \\u009B31m text=raw \\x9B2J");
  EXPECT_EQ(BoxEventLine("Italiano è", ""), "VELNO-BOX title=Italiano è text=");
  EXPECT_EQ(DialogEventLine("License"), "VELNO-DIALOG License");
  EXPECT_EQ(UrlEventLine("http://127.0.0.1/\x1b[2J\nVELNO-BOX title=x"),
            "VELNO-URL http://127.0.0.1/\\x1B[2J\\nVELNO-BOX title=x");
}

}  // namespace
}  // namespace velno
