/*
 * Tests the mount-point helpers against a mount table written into the program folder, and the
 * sudo password prompt against a fake sudo script placed first in PATH. MountTest points
 * SetMountTablePath at that file and puts /proc/self/mounts back in TearDown, so later tests read
 * the real table. SudoTest saves PATH, prepends its own bin folder and clears SudoPassword both
 * before and after each test, so no test sees another's password.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/globals.h"
#include "core/root.h"
#include "test_support.h"

namespace velno {
namespace {

using test::ProgramExit;
using test::ProgramFolderTest;
using test::ReadFile;
using test::ScriptedUi;
using test::WriteFile;
using test::WriteScript;

class MountTest : public ProgramFolderTest {
 protected:
  void TearDown() override {
    SetMountTablePath("/proc/self/mounts");
    ProgramFolderTest::TearDown();
  }
  // Writes text as a mount table in the program folder and makes the mount functions read it.
  void Table(const std::string& text) {
    WriteFile(Pf("mounts"), text);
    SetMountTablePath(Pf("mounts"));
  }
};

TEST_F(MountTest, FreeMountPoint) {
  Table("proc /proc proc rw 0 0\n/dev/vda / ext4 rw 0 0\n");
  EXPECT_EQ(FreeMountPoint(), "/mnt/VELNO");
  Table("/dev/sdb1 /mnt/VELNO1 vfat rw 0 0\n/dev/sdc1 /mnt/VELNO vfat rw 0 0\n");
  // The points taken are VELNO and VELNO1, so the first free one is VELNO2.
  EXPECT_EQ(FreeMountPoint(), "/mnt/VELNO2");
  Table("/dev/sdb1 /mnt/VELNO vfat rw 0 0\n/dev/sdc1 /mnt/VELNO10 vfat rw 0 0\n");
  // VELNO10 being taken does not matter: numbers are tried upward from 1, so VELNO1 is chosen.
  EXPECT_EQ(FreeMountPoint(), "/mnt/VELNO1");
  // Only devices count: a tmpfs on the base does not take it.
  Table("tmpfs /mnt/VELNO tmpfs rw 0 0\n");
  EXPECT_EQ(FreeMountPoint(), "/mnt/VELNO");
}

TEST_F(MountTest, IsMountPointWholeLineOnly) {
  // The table writes a space in a path as \040; IsMountPoint matches the decoded path whole, so a
  // trailing slash or a parent folder does not match.
  Table("/dev/sdb1 /mnt/VELNO vfat rw 0 0\n/dev/sdc1 /media/my\\040stick vfat rw 0 0\n");
  EXPECT_TRUE(IsMountPoint("/mnt/VELNO"));
  EXPECT_FALSE(IsMountPoint("/mnt/VELNO/"));
  EXPECT_FALSE(IsMountPoint("/mnt"));
  EXPECT_TRUE(IsMountPoint("/media/my stick"));
  // A table that cannot be read shows nothing mounted, so the base point is free.
  SetMountTablePath(Pf("missing"));
  EXPECT_FALSE(IsMountPoint("/mnt/VELNO"));
  EXPECT_EQ(FreeMountPoint(), "/mnt/VELNO");
}

class SudoTest : public ProgramFolderTest {
 protected:
  void SetUp() override {
    ProgramFolderTest::SetUp();
    saved_path_ = std::getenv("PATH");
    // A fake sudo that accepts only "right pw" from stdin and records its arguments.
    WriteScript(Pf("bin/sudo"),
                "printf '%s\\n' \"$*\" >> \"$(dirname \"$0\")/args.txt\"\n"
                "IFS= read -r pw\n"
                "[ \"$pw\" = 'right pw' ] || exit 1\n"
                "shift 4; exec \"$@\"\n");
    ::setenv("PATH", (Pf("bin") + ":" + saved_path_).c_str(), 1);
    SudoPassword.clear();
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    SudoPassword.clear();
    ProgramFolderTest::TearDown();
  }
  std::string saved_path_;
};

TEST_F(SudoTest, RetriesUntilSudoAcceptsThePassword) {
  ScriptedUi ui;
  // The fake sudo rejects the first answer and accepts the second; each attempt makes two sudo
  // calls, which is why args.txt holds four lines.
  ui.texts = {std::string("wrong"), std::string("right pw")};
  AskSudoPassword();
  EXPECT_EQ(SudoPassword, "right pw");
  ASSERT_EQ(ui.shown.size(), 2u);
  EXPECT_EQ(ui.shown[0].title, "Insert password");
  EXPECT_EQ(ui.shown[1].title, "Insert password (Retry)");
  EXPECT_EQ(ui.shown[1].text, "Insert sudo password");
  // The password went to stdin only: the argument lists never hold it.
  std::string args = ReadFile(Pf("bin/args.txt"));
  EXPECT_EQ(args, "-n -k true\n-S -k -p  date\n-n -k true\n-S -k -p  date\n");
  EXPECT_FALSE(test::Exists(Pf("CFG/date.txt")));
}

TEST_F(SudoTest, EmptyAnswerEndsTheProgram) {
  ScriptedUi ui;
  // An empty answer makes a second box "Attention please!" appear and ends the program with exit
  // code 0, seen here as ProgramExit.
  ui.texts = {std::string("")};
  try {
    AskSudoPassword();
    FAIL() << "the program should have ended";
  } catch (const ProgramExit& e) {
    EXPECT_EQ(e.code, 0);
  }
  ASSERT_EQ(ui.shown.size(), 2u);
  EXPECT_EQ(ui.shown[1].title, "Attention please!");
  EXPECT_EQ(ui.shown[1].text, "You need sudo password to access!");
}

}  // namespace
}  // namespace velno
