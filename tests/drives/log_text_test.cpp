// A file name that holds a line feed reaches the log and the report escaped, on
// the line of its own message: it can never start a line that looks like the
// program's.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/events.h"
#include "drives/format.h"
#include "drives/hash.h"
#include "drives/qemu.h"
#include "fakes.h"
#include "recording_job_events.h"
#include "test_support.h"

namespace velno {
namespace {

class OutsideNamesInLogs : public test::ProgramFolderTest {
 protected:
  void SetUp() override {
    ProgramFolderTest::SetUp();
    std::filesystem::create_directories(Pf("CFG"));
  }
  test::ToolsGuard guard_;
};

TEST_F(OutsideNamesInLogs, StayEscapedOnTheirOwnLine) {
  // Each way of starting a line: a line feed, a CR, an escape sequence, a C1
  // control (NEL), the line separator.
  const std::pair<std::string, std::string> breakers[] = {
      {"\n", "\\n"}, {"\r", "\\r"}, {"\x1b[2K", "\\x1B[2K"}, {"\xC2\x85", "\\u0085"}, {"\xE2\x80\xA8", "\\u2028"}};
  for (const auto& [raw, escaped] : breakers) {
  const std::string forged = raw + "01-01-2026:00:00:00 - FORGED";
  struct Case {
    const char* what;
    std::function<std::string()> run;  // the text to look at: the daily log or the report
  };
  const Case cases[] = {
      {"persistence file refused",
       [&] {
         EXPECT_FALSE(FormatPersistenceFile(Pf("casper" + forged + ".dat"), "/"));
         return test::TodaysLog();
       }},
      {"qemu-img's error naming the disk file",
       [&] {
         EXPECT_FALSE(CreateVirtualDisk("qcow2", Pf("no/such" + forged + "/x.qcow2"), "512 Mb"));
         return test::TodaysLog();
       }},
      {"digest of an unreadable file",
       [&] {
         test::RecordingEvents events;
         THash job(Pf("gone" + forged + ".iso"), "", false, events);
         job.Execute();
         return events.Report();
       }},
  };
  for (const Case& c : cases) {
    const std::string text = c.run();
    EXPECT_NE(text.find(escaped + "01-01-2026:00:00:00 - FORGED"), std::string::npos) << c.what << ":\n" << text;
    EXPECT_EQ(text.find(forged), std::string::npos) << c.what << ":\n" << text;
  }
  }
}

}  // namespace
}  // namespace velno
