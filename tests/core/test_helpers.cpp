/*
 * Unit tests for the core helpers: locale-independent number parsing and formatting, integer and
 * date conversion, control-byte escaping, paragraph joining, the busy indicator, list splitting,
 * names of Extra image copies, recursive file listing, file-in-use detection and archive testing.
 * Most tests are table driven and stream each input into the failure message, so a failing row
 * names itself. Fixtures derived from ProgramFolderTest create files through Pf paths. ArchiveTest
 * also copies a 7z binary and 7z.so into that folder before each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/globals.h"
#include "core/helpers.h"
#include "core/process.h"
#include "test_support.h"

namespace velno {
namespace {

using test::ProgramFolderTest;
using test::WriteFile;

// Sizes are stored in list files: a decimal-comma locale must not change them.
TEST(HelpersTest, NumbersIgnoreTheLocale) {
  const char* italian = std::setlocale(LC_ALL, "it_IT.UTF-8");
  // setlocale returns null when the locale is not installed, so the test skips instead of failing.
  if (!italian) GTEST_SKIP() << "it_IT.UTF-8 is not generated on this machine";
  // A locale-aware printf under it_IT would print "1,50"; the dot proves formatting ignores
  // LC_NUMERIC.
  EXPECT_EQ(FormatByteSize(1536), "1.50 Kb");
  double v = 0;
  EXPECT_TRUE(ParseDecimal("0.052", v));
  EXPECT_DOUBLE_EQ(v, 0.052);
  // Reached even after a failed EXPECT, so later tests run under the C locale; on skip the locale
  // was never changed.
  std::setlocale(LC_ALL, "C");
}

TEST(HelpersTest, ParseDecimal) {
  // Dot and comma are both accepted as the decimal separator, with an optional leading sign.
  const std::pair<const char*, double> good[] = {{"0.052", 0.052}, {"0,052", 0.052}, {"12", 12}, {"+7.5", 7.5},
                                                 {"-1,5", -1.5}};
  for (const auto& [text, value] : good) {
    double v = 0;
    EXPECT_TRUE(ParseDecimal(text, v)) << text;
    EXPECT_DOUBLE_EQ(v, value) << text;
  }
  // Rejected: empty input, a lone sign, mixed or doubled separators, trailing units, hex, nan and
  // leading whitespace.
  for (const char* bad : {"", "+", "1,5.0", "1,,5", "1.5ms", "0x10", "nan", " 1"}) {
    double v = 0;
    EXPECT_FALSE(ParseDecimal(bad, v)) << bad;
  }
}

TEST(HelpersTest, NumbersAndDates) {
  // No length limit applies: 22 digits pass though they exceed any 64-bit integer.
  EXPECT_TRUE(IsNumeric("1234567890123456789012"));
  EXPECT_FALSE(IsNumeric("12a"));
  EXPECT_FALSE(IsNumeric(""));
  struct Case {
    const char* text;
    int32_t value;
  };
  // "$" marks hex ($1F = 31, $ff = 255); leading spaces pass but trailing ones do not; 2147483648
  // overflows int32 and gives -1, while INT32_MIN parses.
  for (const Case& c : {Case{"$1F", 31}, Case{"12 ", -1}, Case{"2147483648", -1}, Case{"2147483647", 2147483647},
                        Case{"-2147483648", INT32_MIN}, Case{"  42", 42}, Case{"+7", 7}, Case{"", -1},
                        Case{"$", -1}, Case{"0x10", -1}, Case{"$ff", 255}}) {
    EXPECT_EQ(ParseIntOrMinusOne(c.text), c.value) << c.text;
  }
  // Both YYYY-MM-DD and YYYYMMDD become DD/MM/YY; any other layout yields an empty string.
  EXPECT_EQ(ConvertDateText("2024-03-07"), "07/03/24");
  EXPECT_EQ(ConvertDateText("20240307"), "07/03/24");
  EXPECT_EQ(ConvertDateText("2024/03/07"), "");
  EXPECT_EQ(ConvertDateText("24-03-2007"), "");
}

TEST(HelpersTest, ReadDecimalTakesPlainDigitsInRangeOnly) {
  struct Case {
    const char* text;
    std::optional<uint64_t> value;
  };
  // Unlike ParseIntOrMinusOne, surrounding whitespace including CR LF is allowed, but no sign or
  // "$" hex; UINT64_MAX parses and one more gives nullopt.
  for (const Case& c : {Case{"0", 0}, Case{"4096", 4096}, Case{"  12 ", 12}, Case{"12\r\n", 12},
                        Case{"18446744073709551615", UINT64_MAX}, Case{"18446744073709551616", std::nullopt},
                        Case{"99999999999999999999", std::nullopt}, Case{"$7ff", std::nullopt},
                        Case{"+1", std::nullopt}, Case{"-1", std::nullopt}, Case{"0x10", std::nullopt},
                        Case{"", std::nullopt}, Case{"   ", std::nullopt}, Case{"1 2", std::nullopt},
                        Case{"12a", std::nullopt}, Case{"1.5", std::nullopt}}) {
    EXPECT_EQ(ReadDecimal(c.text), c.value) << c.text;
  }
  // With bounds 1 and 10, 5 passes while 0 below and 11 above give nullopt.
  EXPECT_EQ(ReadDecimal("5", 1, 10), 5u);
  EXPECT_EQ(ReadDecimal("0", 1, 10), std::nullopt);
  EXPECT_EQ(ReadDecimal("11", 1, 10), std::nullopt);
}

TEST(HelpersTest, OneLineEscapesEveryControlByte) {
  // '|', backslash and UTF-8 bytes pass unchanged; backslash is not doubled.
  EXPECT_EQ(EscapeControls("a|b\\c \xC3\xA8"), "a|b\\c \xC3\xA8");
  // The explicit length 9 keeps the embedded NUL; \n, \r and \t get named escapes, other controls
  // and DEL get \x with uppercase hex.
  EXPECT_EQ(EscapeControls(std::string("x\ny\r\tz\0\x1b\x7f", 9)), "x\\ny\\r\\tz\\x00\\x1B\\x7F");
}

// The agreement's text is written with hard breaks inside its sentences; the
// window wraps it as paragraphs.
TEST(HelpersTest, JoinParagraphLinesKeepsParagraphsAndListItems) {
  const struct {
    const char* text;
    const char* joined;
  } cases[] = {
      {"", ""},
      {"one line\n", "one line\n"},
      {"Writing to a drive can destroy\nthe data on it.\n", "Writing to a drive can destroy the data on it.\n"},
      {"Title\n\nfirst\npart\n\nsecond\r\npart\r\n", "Title\n\nfirst part\n\nsecond part\n"},
      {"\n\nstart after blanks\n\n\n", "start after blanks\n"},
      {"Rules:\n- one\n- two that\n  goes on\n* three\n", "Rules:\n- one\n- two that goes on\n* three\n"},
      {"no final break", "no final break\n"},
  };
  // Single breaks inside a paragraph become spaces, blank lines separate paragraphs, outer blank
  // lines are dropped, CRLF becomes LF, "- " and "* " items keep their own line while indented
  // continuations join, and non-empty output ends with a newline.
  for (const auto& c : cases) EXPECT_EQ(JoinParagraphLines(c.text), c.joined) << c.text;
}

TEST(HelpersTest, FormatByteSize) {
  // Units step by 1024 with two decimals; past Tb the count keeps growing, so 1024 Tb stays in Tb.
  EXPECT_EQ(FormatByteSize(0), "0.00 b");
  EXPECT_EQ(FormatByteSize(1023), "1023.00 b");
  EXPECT_EQ(FormatByteSize(1024), "1.00 Kb");
  EXPECT_EQ(FormatByteSize(1536), "1.50 Kb");
  EXPECT_EQ(FormatByteSize(1099511627776.0), "1.00 Tb");
  EXPECT_EQ(FormatByteSize(1024.0 * 1099511627776.0), "1024.00 Tb");
}

TEST(HelpersTest, BusyIndicatorTurnsThenGrowsArrows) {
  // The indicator keeps state between calls, so it is reset first.
  ResetBusyIndicator();
  std::vector<std::string> got;
  for (int i = 0; i < 9; ++i) got.push_back(BusyIndicatorText());
  EXPECT_EQ(got, (std::vector<std::string>{"/", "-", "\\", "|", "/", "-", "\\", "|", "-> /"}));
  // The arrow count rises by one every 8 calls: calls 1–8 none, 9–16 one, up to 57–64 seven. 9
  // calls plus 55 more reach call 64, so call 65 starts over with none.
  for (int i = 0; i < 8 * 7 - 1; ++i) BusyIndicatorText();
  EXPECT_EQ(BusyIndicatorText(), "/");  // seven arrows, then none again
}

TEST(HelpersTest, ListsAndTrim) {
  // Empty fields are dropped and leading spaces trimmed, but the trailing space of " c " stays.
  EXPECT_EQ(SplitList("a| b||  c |", '|'), (std::vector<std::string>{"a", "b", "c "}));
  EXPECT_EQ(Trim("\t a b \r\n"), "a b");
  // Only ASCII letters change; the two-byte É is left as it is.
  EXPECT_EQ(LowerAscii("AbC-É"), "abc-É");
}

// The name an Extra image's copy takes: safe names as they are; a name that
// loses bytes gets digits of its own, the same in every build, so that two
// images never become one file.
TEST(HelpersTest, ExtraImageTargetNamesAreSafeAndTheirOwn) {
  const struct {
    const char* name;
    const char* target;
  } cases[] = {
      {"a.iso", "a.iso"},
      {"Memtest86+_v6.10-x64~1.img", "Memtest86+_v6.10-x64~1.img"},
      {"a_b.iso", "a_b.iso"},
      {"a b.iso", "a_b-06854789.iso"},
      {"\xc3\xa9.iso", "__-ebcc36b6.iso"},
      {"\xc3\xa8.iso", "__-a0c5fbc5.iso"},
      {"no extension", "no_extension-"},
      {".hidden file", ".hidden_file-"},
  };
  for (const auto& c : cases) {
    const std::string got = ExtraImageTargetName(c.name);
    // Only the expected prefix is compared, since renamed names carry digits after it; the next
    // check keeps every byte within the safe set.
    EXPECT_EQ(got.substr(0, std::string(c.target).size()), c.target) << c.name;
    EXPECT_EQ(got.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_+~"),
              std::string::npos)
        << got;
  }
  // Without an extension the digits end the name.
  for (const char* name : {"no extension", ".hidden file"})
    EXPECT_EQ(ExtraImageTargetName(name).size(), std::string(name).size() + 9) << name;
}

// "name_iso" in an Extra item's menu line: the copy's name, and the copy's
// place for a path that starts a word.
TEST(HelpersTest, ExtraImageNameInMenuLines) {
  const struct {
    const char* line;
    const char* resolved;
  } cases[] = {
      {"chainloader /name_iso", "chainloader /Extra/t.efi"},
      {"/NAME_ISO", "/Extra/t.efi"},
      {"INITRD /Extra/name_iso", "INITRD /Extra/t.efi"},
      {"Extra\\name_iso.cfg", "Extra\\t.efi.cfg"},
      {"echo \" .. starting EFI name_iso\"", "echo \" .. starting EFI t.efi\""},
      {"map /Extra/name_iso (hd32); map /name_iso", "map /Extra/t.efi (hd32); map /Extra/t.efi"},
      {"/_ISO_/name_iso", "/_ISO_/t.efi"},
  };
  // "name_iso" matches in any case; starting a path it becomes /Extra/<copy>, an existing folder
  // prefix is kept, and inside text the bare copy name is used.
  for (const auto& c : cases) EXPECT_EQ(ResolveExtraImageName(c.line, "t.efi"), c.resolved) << c.line;
}

TEST_F(ProgramFolderTest, ListFilesRecursiveOrderHiddenAndMask) {
  WriteFile(Pf("t/a.iso"), "x");
  WriteFile(Pf("t/b.txt"), "x");
  WriteFile(Pf("t/.hidden.iso"), "x");
  WriteFile(Pf("t/sub/c.iso"), "x");
  WriteFile(Pf("t/.hid/d.iso"), "x");
  std::vector<std::string> flat;
  // Non-recursive with a mask: only a.iso; hidden files and hidden folders are skipped here and
  // below.
  ListFilesRecursive(flat, Pf("t"), "*.iso", false);
  EXPECT_EQ(flat, (std::vector<std::string>{Pf("t/a.iso")}));
  std::vector<std::string> deep;
  ListFilesRecursive(deep, Pf("t") + "/", "*", true);
  // Order within a folder is not fixed, so all but the last entry are sorted before comparing.
  std::vector<std::string> own(deep.begin(), deep.end() - 1);
  std::sort(own.begin(), own.end());
  EXPECT_EQ(own, (std::vector<std::string>{Pf("t/a.iso"), Pf("t/b.txt")}));
  EXPECT_EQ(deep.back(), Pf("t/sub/c.iso"));  // files of a folder before those of its sub-folders

  // A link loop ends: linked folders are not entered, a linked file is listed.
  std::filesystem::create_directory_symlink(Pf("t"), Pf("t/sub/loop"));
  std::filesystem::create_symlink(Pf("t/a.iso"), Pf("t/sub/link.iso"));
  std::vector<std::string> looped;
  ListFilesRecursive(looped, Pf("t"), "*.iso", true);
  std::sort(looped.begin(), looped.end());
  EXPECT_EQ(looped, (std::vector<std::string>{Pf("t/a.iso"), Pf("t/sub/c.iso"), Pf("t/sub/link.iso")}));
}

TEST_F(ProgramFolderTest, FileInUseWhileHeldOpen) {
  WriteFile(Pf("busy.bin"), "x");
  EXPECT_FALSE(IsFileInUse(Pf("busy.bin")));
  // The shell opens the file on descriptor 3, then execs sleep, which inherits it and keeps the
  // file open.
  Process holder = Process::Start("sh", {"-c", "exec 3<\"$0\"; exec sleep 30", Pf("busy.bin")});
  bool seen = false;
  // Polls up to 50 times at 100 ms, since the child may not have opened the file yet.
  for (int i = 0; i < 50 && !seen; ++i) {
    seen = IsFileInUse(Pf("busy.bin"));
    if (!seen) SleepMs(100);
  }
  EXPECT_TRUE(seen);
  // Kill then Wait reaps the holder so its descriptor is closed before freedom is checked.
  holder.Kill();
  holder.Wait();
  EXPECT_TRUE(WaitFileFree(Pf("busy.bin"), 10, 100));
}

class ArchiveTest : public ProgramFolderTest {
 protected:
  void SetUp() override {
    ProgramFolderTest::SetUp();
    // Taken from the p7zip install path, so these tests need p7zip installed there.
    std::filesystem::copy_file("/usr/lib/p7zip/7z", Pf("7z"));
    std::filesystem::copy_file("/usr/lib/p7zip/7z.so", Pf("7z.so"));
  }
};

TEST_F(ArchiveTest, TestArchiveSoundDamagedAndMissing) {
  WriteFile(Pf("in/file.txt"), std::string(100000, 'a'));
  ASSERT_EQ(RunProcess(Pf("7z"), {"a", Pf("good.7z"), Pf("in/file.txt")}).exit_code, 0);
  EXPECT_TRUE(TestArchive(Pf("good.7z")));
  std::string bytes = test::ReadFile(Pf("good.7z"));
  // Flipping bits in the middle byte damages the archive so its test fails.
  bytes[bytes.size() / 2] ^= 0x55;
  WriteFile(Pf("bad.7z"), bytes);
  EXPECT_FALSE(TestArchive(Pf("bad.7z")));
  // A missing archive starts no process: even a broken 7z does not matter.
  std::filesystem::remove(Pf("7z"));
  // With 7z gone, this false can only come from the missing archive being seen before any process
  // is started.
  EXPECT_FALSE(TestArchive(Pf("missing.7z")));
}

}  // namespace
}  // namespace velno
