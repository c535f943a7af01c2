#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "core/globals.h"
#include "core/process.h"
#include "core/tools_archive.h"
#include "test_support.h"

namespace velno {
namespace {

using test::Exists;
using test::ProgramFolderTest;
using test::ScriptedUi;
using test::WriteFile;
using test::WriteScript;

class ToolsArchiveTest : public ProgramFolderTest {
 protected:
  void SetUp() override {
    ProgramFolderTest::SetUp();
    std::filesystem::copy_file("/usr/lib/p7zip/7z", Pf("7z"));
    std::filesystem::copy_file("/usr/lib/p7zip/7z.so", Pf("7z.so"));
  }
  void MakeArchive() {
    WriteScript(Pf("stage/wget_linux/wget"), "echo fake wget\n");
    WriteFile(Pf("stage/menu.lst"), "title x\n");
    ProcessOptions o;
    o.workdir = Pf("stage");
    // 7z adds ".7z" to a name without extension: build, then rename.
    ASSERT_EQ(RunProcess(Pf("7z"), {"a", "-t7z", Pf("tools.7z"), "."}, o).exit_code, 0);
    std::filesystem::rename(Pf("tools.7z"), Pf("VELNO_1"));
  }
};

TEST_F(ToolsArchiveTest, OwnWgetIsTakenOutOfTheArchive) {
  MakeArchive();
  ScriptedUi ui;
  std::filesystem::create_directories(Pf("tools/wget"));  // left empty: taken out all the same
  EXPECT_TRUE(EnsureWget(false));
  EXPECT_TRUE(Exists(Pf("tools/wget/wget")));
  EXPECT_FALSE(Exists(Pf("tools/wget/wget_linux")));
  struct stat st;
  ASSERT_EQ(::stat(Pf("tools/wget/wget").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);  // runnable by all, writable by none but the owner
  EXPECT_TRUE(ui.shown.empty());
}

TEST_F(ToolsArchiveTest, MissingWgetIsReported) {
  ScriptedUi ui;
  // An empty folder (an extraction cut short) is no wget either.
  std::filesystem::create_directories(Pf("tools/wget"));
  EXPECT_FALSE(EnsureWget(false));  // no archive at all
  ASSERT_EQ(ui.shown.size(), 1u);
  EXPECT_EQ(ui.shown[0].text, "Wget is not present. Update VELNO_1!");

  // The system's wget chosen, and `which` finds nothing.
  WriteScript(Pf("bin/which"), "exit 1\n");
  std::string saved = std::getenv("PATH");
  ::setenv("PATH", (Pf("bin") + ":" + saved).c_str(), 1);
  bool found = EnsureWget(true);
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_FALSE(found);
  ASSERT_EQ(ui.shown.size(), 2u);
  EXPECT_EQ(ui.shown[1].text, "Wget a not installed. Install it from repository! (sudo apt-get install wget)");
  EXPECT_TRUE(EnsureWget(true));  // the real which finds the real wget
}

TEST_F(ToolsArchiveTest, WgetSelfTestRunsTheChosenWget) {
  MakeArchive();
  ScriptedUi ui;
  EXPECT_TRUE(CheckWget(false));  // the own copy answers "fake wget"
  // An own copy that is there but answers nothing, or cannot start, fails the test.
  WriteScript(Pf("tools/wget/wget"), "exit 0\n");
  EXPECT_FALSE(CheckWget(false));
  WriteFile(Pf("tools/wget/wget"), "\x7f" "ELF but not a program");
  EXPECT_FALSE(CheckWget(false));
  EXPECT_TRUE(CheckWget(true));  // the system's wget answers "GNU Wget ..."
  EXPECT_TRUE(ui.shown.empty());
}

TEST_F(ToolsArchiveTest, ExtractWith7zLandsFlat) {
  MakeArchive();
  ExtractWith7z(Pf("VELNO_1"), "menu.lst", Pf("out"));
  EXPECT_TRUE(Exists(Pf("out/menu.lst")));
  EXPECT_FALSE(Exists(Pf("out/wget")));
}

// The disc commands ask the burner tool for "-media-info", "-checkdrive" and
// "blank=": the shipped tool must know them (without a drive it only says so).
TEST_F(ToolsArchiveTest, ShippedBurnerToolTakesTheDiscOptions) {
  const std::string shipped = std::string(VELNO_BINARY_DIR) + "/VELNO/VELNO_1";
  if (!Exists(shipped)) GTEST_SKIP() << "no program folder in this build";
  ASSERT_EQ(RunProcess(Pf("7z"), {"e", "-y", shipped, "cdrecord_linux", "-o" + Pf("tools")}).exit_code, 0);
  const std::string tool = Pf("tools/cdrecord_linux");
  ASSERT_TRUE(Exists(tool));
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-media-info"}, {"-checkdrive"}, {"-scanbus"}, {"blank=fast", "-eject"}, {"-dao", "speed=4", "x.iso"}}) {
    ProcessOptions o;
    o.err = Stream::ToStdout;
    const ProcessResult r = RunProcess(tool, args, o);
    EXPECT_EQ(r.output.find("Bad Option"), std::string::npos) << args[0] << ": " << r.output;
    EXPECT_EQ(r.output.find("nrecognized option"), std::string::npos) << args[0] << ": " << r.output;
  }
}

}  // namespace
}  // namespace velno
