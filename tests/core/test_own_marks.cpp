// The temporary folder's mark counts only where the program's record names
// it: never a file that another account renamed there, on every file system
// the program's own, whoever of root and the person who started it made it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/fs_identity.h"
#include "core/globals.h"
#include "core/housekeeping.h"
#include "core/process.h"
#include "test_support.h"

namespace velno {
namespace {

namespace fs = std::filesystem;
using test::Exists;
using test::ReadFile;
using test::WriteFile;

constexpr uid_t kNobody = 65534;

class OwnMarkTest : public test::ProgramFolderTest {
 protected:
  void SetUp() override {
    ProgramFolderTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another account";
    fs::permissions(dir_.path(), fs::perms(0755));
    fs::create_directories(Pf("CFG"));
    fs::create_directories(Pf("ISO"));
    IsoFolder = Pf("ISO");
    fs::permissions(outside_.path(), fs::perms(0755));
  }
  // A place outside the program folder.
  std::string Out(const std::string& rel) const { return outside_ / rel; }
  test::TempDir outside_;
  // root's folder of mode mode holding root's entries: a 0644 file to be
  // renamed to the mark, album/ (0755) with photo.txt, private/ (0700) with
  // p.txt, and files up to count entries in all.
  void LayRootsFolder(const std::string& r, mode_t mode, int count = 4) {
    WriteFile(r + "/plain.txt", "root's");
    WriteFile(r + "/album/photo.txt", "root's photo");
    WriteFile(r + "/private/p.txt", "root's secret");
    fs::permissions(r + "/album", fs::perms(0755));
    fs::permissions(r + "/private", fs::perms(0700));
    for (int i = 4; i <= count; ++i) WriteFile(r + "/file" + std::to_string(i), "root's");
    ASSERT_EQ(::chmod(r.c_str(), mode), 0);
  }
  // A link of nobody's, in his folder, to target.
  std::string NobodysLink(const std::string& target) {
    const std::string his = Out("his");
    fs::create_directories(his);
    EXPECT_EQ(::chown(his.c_str(), kNobody, kNobody), 0);
    const std::string link = his + "/temp";
    fs::remove(link);
    fs::create_directory_symlink(target, link);
    EXPECT_EQ(::lchown(link.c_str(), kNobody, kNobody), 0);
    return link;
  }
};

// The account renames a file of root's to the mark: in root's 0777 folder R
// reached through his link, and in root's 1777 folder S chosen directly (as
// /tmp would be). Neither is a temporary folder of VELNO: nothing in it goes,
// and choosing it is refused with that reason.
TEST_F(OwnMarkTest, ARootFileRenamedToTheMarkMarksNothing) {
  const std::string r = Out("R"), s = Out("S");
  LayRootsFolder(r, 0777);
  LayRootsFolder(s, 01777, 17);
  for (const std::string& folder : {r, s}) {
    ASSERT_EQ(::rename((folder + "/plain.txt").c_str(), (folder + "/" + kTempMarkerName).c_str()), 0);
  }
  const std::string link = NobodysLink(r);
  for (const std::string& temp : {link, s}) {
    SCOPED_TRACE(temp);
    EXPECT_EQ(DeleteTempFiles(temp), "Temporary folder " + temp + " not emptied: it is not a temporary folder of VELNO");
    std::string why;
    EXPECT_FALSE(EmptyTempFolder(temp, &why));
    EXPECT_EQ(why, "not a temporary folder of VELNO");
    EXPECT_EQ(TempFolderChoiceRefusal(temp), "not a temporary folder of VELNO");
    EXPECT_FALSE(AdoptTempFolder(temp));
  }
  for (const std::string& folder : {r, s}) {
    EXPECT_EQ(ReadFile(folder + "/album/photo.txt"), "root's photo");
    EXPECT_EQ(ReadFile(folder + "/private/p.txt"), "root's secret");
    EXPECT_EQ(ReadFile(folder + "/" + kTempMarkerName), "root's");
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(s), fs::directory_iterator()), 17);
}

// The program's own mark in root's 0777 folder reached through nobody's
// link: the emptying is his, so root's album/ (0755) and what it holds stay,
// and they are named; his own file goes.
TEST_F(OwnMarkTest, TheEmptyingThroughAnotherAccountsLinkIsHis) {
  const std::string r = Out("R");
  fs::create_directories(r);
  ASSERT_EQ(::chmod(r.c_str(), 0777), 0);
  const std::string link = NobodysLink(r);
  ASSERT_TRUE(AdoptTempFolder(link));  // marked while empty, through his link
  WriteFile(r + "/album/photo.txt", "root's photo");
  fs::permissions(r + "/album", fs::perms(0755));
  fs::permissions(r + "/album/photo.txt", fs::perms(0644));
  WriteFile(r + "/his.txt", "his");
  ASSERT_EQ(::chown((r + "/his.txt").c_str(), kNobody, kNobody), 0);
  std::string why;
  std::vector<std::string> stayed;
  EXPECT_FALSE(EmptyTempFolder(link, &why, IsoFolder, &stayed));
  EXPECT_EQ(why, "");
  EXPECT_EQ(stayed, std::vector<std::string>{link + "/album/photo.txt"});
  EXPECT_EQ(ReadFile(r + "/album/photo.txt"), "root's photo");
  EXPECT_FALSE(Exists(r + "/his.txt"));
  EXPECT_EQ(DeleteTempFiles(link), "Temporary folder " + link + " not emptied: " + link + "/album/photo.txt stayed");
  EXPECT_TRUE(Exists(r + "/" + kTempMarkerName));
}

// A folder marked by an older version (an empty mark, no record): the
// program folder's own Temp is adopted, and its mark recorded; elsewhere the
// folder is no temporary folder of VELNO and the user is told what to do.
TEST_F(OwnMarkTest, AnOlderVersionsMarkIsAdoptedOnlyInTheProgramsOwnTemp) {
  test::TempDir elsewhere;
  for (const std::string& folder : {Pf("Temp"), elsewhere.path()}) {
    WriteFile(folder + "/" + kTempMarkerName, "");
    fs::permissions(folder + "/" + kTempMarkerName, fs::perms(0644));
    WriteFile(folder + "/left.txt", "left by a job");
  }
  EXPECT_TRUE(AdoptTempFolder(Pf("Temp")));
  EXPECT_NE(ReadFile(Pf("Temp/") + kTempMarkerName), "") << "the mark now holds its token";
  EXPECT_EQ(DeleteTempFiles(Pf("Temp")), "temp files deleted");
  EXPECT_FALSE(Exists(Pf("Temp/left.txt")));

  std::string why;
  EXPECT_FALSE(AdoptTempFolder(elsewhere.path(), &why));
  EXPECT_EQ(why.rfind("not a temporary folder of VELNO (its mark .velno-temp is of an older version", 0), 0u) << why;
  EXPECT_NE(why.find("empty the folder"), std::string::npos) << why;
  EXPECT_EQ(TempFolderRefusal(elsewhere.path()), why);
  EXPECT_EQ(ReadFile(elsewhere / "left.txt"), "left by a job");
  // Emptied by the user, mark included, it is taken again.
  fs::remove(elsewhere / "left.txt");
  fs::remove(elsewhere / kTempMarkerName);
  EXPECT_TRUE(AdoptTempFolder(elsewhere.path()));
  EXPECT_EQ(TempFolderRefusal(elsewhere.path()), "");
}

// The program folder was first used by the person who started the program
// (here nobody, with SUDO_UID naming him): his run made its Temp and the
// mark. The program run as root takes that mark as its own.
TEST_F(OwnMarkTest, AMarkMadeByTheStartingUsersRunIsTaken) {
  for (const char* f : {"", "/CFG"}) ASSERT_EQ(::chown(Pf(f).c_str(), kNobody, kNobody), 0);
  const std::string temp = Pf("Temp");
  test::EnvVar sudo_uid("SUDO_UID", std::to_string(kNobody).c_str());
  SetStartingUserForTests(kNobody);
  struct Forget {
    ~Forget() { SetStartingUserForTests(std::nullopt); }
  } forget;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0)
      ::_exit(2);
    ::_exit(MakeTempFolder(temp) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  struct stat st;
  ASSERT_EQ(::lstat((temp + "/" + kTempMarkerName).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  WriteFile(temp + "/work/item.bin", "x");
  EXPECT_TRUE(AdoptTempFolder(temp));  // the start
  EXPECT_EQ(TempFolderRefusal(temp), "");
  EXPECT_EQ(DeleteTempFiles(temp), "temp files deleted");
  EXPECT_FALSE(Exists(temp + "/work"));
  EXPECT_TRUE(Exists(temp + "/" + kTempMarkerName));
}

// A file system that shows every file as 0777 and one owner (NTFS through
// its FUSE driver, as mounted by default): the program's own mark is taken,
// also after the file system was mounted again.
TEST_F(OwnMarkTest, TheProgramsOwnMarkCountsOnAFileSystemWithoutModes) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no private mount namespace here";
  const std::string image = Out("ntfs.img"), mnt = Out("ntfs");
  fs::create_directories(mnt);
  ASSERT_EQ(RunProcess("truncate", {"-s", "32M", image}).exit_code, 0);
  ASSERT_EQ(RunProcess("mkntfs", {"-F", "-Q", "-q", image}).exit_code, 0);
  auto mount = [&] { return RunProcess("ntfs-3g", {image, mnt}).exit_code == 0; };
  ASSERT_TRUE(mount());
  const std::string temp = mnt + "/temp";
  fs::create_directories(temp);
  EXPECT_EQ(fs::status(temp).permissions(), fs::perms::all);
  std::string why;
  EXPECT_TRUE(AdoptTempFolder(temp, &why)) << why;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "as mounted" : "mounted again");
    WriteFile(temp + "/work/item.bin", "x");
    EXPECT_EQ(TempFolderChoiceRefusal(temp), "");
    EXPECT_EQ(DeleteTempFiles(temp), "temp files deleted");
    EXPECT_FALSE(Exists(temp + "/work"));
    RunProcess("umount", {mnt});
    ASSERT_TRUE(mount());
  }
  RunProcess("umount", {mnt});
}

}  // namespace
}  // namespace velno
