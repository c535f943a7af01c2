#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <system_error>
#include <thread>

#include "core/clock.h"
#include "core/globals.h"
#include "core/helpers.h"
#include "core/log.h"
#include "test_support.h"

namespace velno {
namespace {

using test::Exists;
using test::ProgramFolderTest;
using test::ReadFile;
using test::WriteFile;

// Fixes the clock at a local date and time.
TimePoint LocalMoment(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

class LogTest : public ProgramFolderTest {
 protected:
  void TearDown() override {
    SetClock(nullptr);
    ProgramFolderTest::TearDown();
  }
};

TEST_F(LogTest, LineFormsOfTheFourLogs) {
  SetClock([] { return LocalMoment(2024, 3, 7, 9, 5, 4); });
  WriteLog("first");
  WriteLog("two\nlines");
  WriteCriticalLog("bad");
  WriteSpecLog("spec line");
  std::filesystem::create_directory(Pf("target"));
  AppendErrorLog(Pf("target/"), "Extract: File x not found");
  // A message of several lines: one time stamp, then the lines as they are.
  EXPECT_EQ(ReadFile(Pf("log/log_2024-03-07.log")), "07-03-2024:09:05:04 - first\n07-03-2024:09:05:04 - two\nlines\n");
  EXPECT_EQ(ReadFile(Pf("log/critical_log_2024-03-07.log")), "07-03-2024:09:05:04 - bad\n");
  EXPECT_EQ(ReadFile(Pf("log/log_spec_2024-03-07.log")), "spec line\n");
  EXPECT_EQ(ReadFile(Pf("target/error.log")), "Extract: File x not found\n");
  EXPECT_EQ(OsVersionText(), "Linux Kernel ");
  // A run that passes midnight goes on in the next day's file.
  SetClock([] { return LocalMoment(2024, 3, 8, 0, 0, 1); });
  WriteLog("next");
  EXPECT_EQ(ReadFile(Pf("log/log_2024-03-08.log")), "08-03-2024:00:00:01 - next\n");
}

TEST_F(LogTest, OwnLineBreaksStayAndOutsideValuesNeverForgeALineOrReachATerminal) {
  SetClock([] { return LocalMoment(2024, 3, 7, 9, 5, 4); });
  // Outside values (a member name, a link, a server text) that try to start a
  // line of their own, each given apart from the program's words; the
  // message of the program's own has a line break and spans two lines.
  const struct {
    const char* what;
    std::string value;
    std::string escaped;
  } cases[] = {
      {"line feed", "a.txt\n07-03-2024:09:05:04 - FORGED", "a.txt\\n07-03-2024:09:05:04 - FORGED"},
      {"carriage return", "a\r07-03-2024:09:05:04 - FORGED", "a\\r07-03-2024:09:05:04 - FORGED"},
      {"escape sequence", "b\x1b[2K\x7f\t", "b\\x1B[2K\\x7F\\t"},
      {"C1 next line", "c\xC2\x85" "07-03-2024:09:05:04 - FORGED", "c\\u0085" "07-03-2024:09:05:04 - FORGED"},
      {"C1 control", "c\xC2\x9B" "2K", "c\\u009B" "2K"},
      {"line separator", "d\xE2\x80\xA8" "07-03-2024:09:05:04 - FORGED", "d\\u2028" "07-03-2024:09:05:04 - FORGED"},
      {"paragraph separator", "d\xE2\x80\xA9" "FORGED", "d\\u2029" "FORGED"},
      {"stray C1 byte", "e\x85" "FORGED", "e\\x85" "FORGED"},
  };
  std::filesystem::create_directory(Pf("target"));
  std::string lines;
  for (const auto& c : cases) {
    WriteLog("Update refused:\nmember %s", {c.value});
    WriteCriticalLog("Update refused:\nmember %s", {c.value});
    WriteSpecLog("Update refused:\nmember %s", {c.value});
    AppendErrorLog(Pf("target/"), LogLine("Update refused:\nmember %s", {c.value}));
    lines += "Update refused:\nmember " + c.escaped + "\n";
    EXPECT_EQ(LogLine("%s", {c.value}).text(), c.escaped) << c.what;
  }
  auto stamped = [&] {
    std::string out;
    std::istringstream in(lines);
    for (std::string l; std::getline(in, l);) out += (l.starts_with("Update") ? "07-03-2024:09:05:04 - " : "") + l + "\n";
    return out;
  };
  EXPECT_EQ(ReadFile(Pf("log/log_2024-03-07.log")), stamped());
  EXPECT_EQ(ReadFile(Pf("log/critical_log_2024-03-07.log")), stamped());
  EXPECT_EQ(ReadFile(Pf("log/log_spec_2024-03-07.log")), lines);
  EXPECT_EQ(ReadFile(Pf("target/error.log")), lines);
  // A carriage return or an escape sequence in the program's own words still
  // cannot move a terminal's cursor.
  TryWriteLog("cr\rand\x1b[2K");
  EXPECT_NE(ReadFile(Pf("log/log_2024-03-07.log")).find(" - cr\\rand\\x1B[2K\n"), std::string::npos);
  // Text beyond ASCII is no control and stays as it is; so does a program
  // line that is a value of another (a LogLine).
  WriteSpecLog("%s | %s", {"Utilit\xC3\xA0 \xE2\x80\x94 \\ ok", LogLine("own\nline")});
  EXPECT_EQ(ReadFile(Pf("log/log_spec_2024-03-07.log")), lines + "Utilit\xC3\xA0 \xE2\x80\x94 \\ ok | own\nline\n");
}

TEST_F(LogTest, WriteFailureReachesTheCaller) {
  EXPECT_THROW(AppendErrorLog(Pf("no/such/folder/"), "x"), std::system_error);
}

TEST_F(LogTest, ThreadsNeverMixWithinALine) {
  auto writer = [](char c) {
    for (int i = 0; i < 1000; ++i) WriteLog("%s", {std::string(200, c)});
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  std::istringstream lines(test::TodaysLog());
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    std::string msg = line.substr(line.find(" - ") + 3);
    ASSERT_TRUE(msg == std::string(200, 'a') || msg == std::string(200, 'b')) << line;
  }
  EXPECT_EQ(count, 2000);
}

TEST_F(LogTest, DeleteOldLogKeepsAWeekAndCriticalLogs) {
  SetClock([] { return LocalMoment(2024, 1, 20, 12, 0, 0); });
  const char* removed[] = {"log_2024-01-01.log", "log_spec_2024-01-01.log", "log_2024-01-12.log", "log20240101.inc"};
  // A date of the right length with other separators ("2024/01/01" cannot be
  // a file name; dots and underscores stand for them) is no date.
  const char* kept[] = {"critical_log_2024-01-01.log", "mylog.log",          "log_2024-01-13.log",
                        "log_2024-01-20.log",          "log_2024.01.01.log", "log_2024_01_01.log",
                        "log_2024-13-45.log",          "log20240119.inc",    "other.txt"};
  for (const char* f : removed) WriteFile(Pf(std::string("log/") + f), "x");
  for (const char* f : kept) WriteFile(Pf(std::string("log/") + f), "x");
  DeleteOldLog();
  for (const char* f : removed) EXPECT_FALSE(Exists(Pf(std::string("log/") + f))) << f;
  for (const char* f : kept) EXPECT_TRUE(Exists(Pf(std::string("log/") + f))) << f;
}

// Without a log folder nothing happens: no folder is made, and a file named
// like an old log beside it stays.
TEST_F(LogTest, DeleteOldLogWithoutFolderDoesNothing) {
  SetClock([] { return LocalMoment(2024, 1, 20, 12, 0, 0); });
  WriteFile(Pf("log_2024-01-01.log"), "x");
  ASSERT_FALSE(Exists(Pf("log")));
  EXPECT_NO_THROW(DeleteOldLog());
  EXPECT_FALSE(Exists(Pf("log")));
  EXPECT_TRUE(Exists(Pf("log_2024-01-01.log")));
}

// As root, the program folder takes no line before the start admitted it
// (the line goes to standard error), and afterwards none through a link on
// any part of the way: log/ as a link to another folder, a day's log as a
// link to another file, an old log as a link, CFG/older as a link.
TEST_F(LogTest, RootWritesTheProgramFolderOnlyOnceAdmittedAndNeverThroughALink) {
  if (::geteuid() != 0) GTEST_SKIP() << "the program folder is admitted for root's writes only";
  SetClock([] { return LocalMoment(2024, 1, 20, 12, 0, 0); });
  test::TempDir elsewhere;
  WriteFile(elsewhere.path() + "/target", "kept\n");
  WithdrawProgramFolder();
  EXPECT_FALSE(ProgramFolderWritable());
  ::testing::internal::CaptureStderr();
  WriteLog("before the check");
  WriteCriticalLog("critical before the check");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("before the check"), std::string::npos);
  EXPECT_FALSE(Exists(Pf("log")));
  EXPECT_THROW(AppendToProgramFile("CFG/older", "x\n"), std::system_error);
  EXPECT_FALSE(Exists(Pf("CFG/older")));

  AdmitProgramFolder();
  EXPECT_TRUE(ProgramFolderWritable());
  std::filesystem::create_directory_symlink(elsewhere.path(), Pf("log"));
  EXPECT_THROW(WriteLog("through the folder's link"), std::system_error);
  EXPECT_FALSE(Exists(elsewhere.path() + "/log_2024-01-20.log"));
  std::filesystem::remove(Pf("log"));
  std::filesystem::create_directory(Pf("log"));
  std::filesystem::create_symlink(elsewhere.path() + "/target", Pf("log/log_2024-01-20.log"));
  std::filesystem::create_symlink(elsewhere.path() + "/target", Pf("log/log_2024-01-01.log"));
  std::filesystem::create_directories(Pf("CFG"));
  std::filesystem::create_symlink(elsewhere.path() + "/target", Pf("CFG/older"));
  EXPECT_THROW(WriteLog("through the file's link"), std::system_error);
  EXPECT_THROW(AppendToProgramFile("CFG/older", "x\n"), std::system_error);
  DeleteOldLog();
  EXPECT_TRUE(std::filesystem::is_symlink(Pf("log/log_2024-01-01.log")));
  EXPECT_EQ(ReadFile(elsewhere.path() + "/target"), "kept\n");
  // A plain log is written as ever.
  WriteCriticalLog("after the check");
  EXPECT_EQ(ReadFile(Pf("log/critical_log_2024-01-20.log")), "20-01-2024:12:00:00 - after the check\n");
}

}  // namespace
}  // namespace velno
