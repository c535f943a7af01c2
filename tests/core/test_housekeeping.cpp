// File-menu housekeeping: image folder, old images, logs, temporary files, reset.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/globals.h"
#include "core/atomic_file.h"
#include "core/housekeeping.h"
#include "core/root.h"
#include "core/settings.h"
#include "test_support.h"

namespace velno {
namespace {

namespace fs = std::filesystem;
using test::Exists;
using test::ReadFile;
using test::ScriptedUi;
using test::WriteFile;

class HousekeepingTest : public test::ProgramFolderTest {
 protected:
  void SetUp() override {
    ProgramFolderTest::SetUp();
    fs::create_directories(Pf("CFG"));
    fs::create_directories(Pf("ISO"));
    IsoFolder = Pf("ISO");
  }
  ScriptedUi ui_;
};

TEST_F(HousekeepingTest, OldImagesWithoutAListTouchNothing) {
  WriteFile(Pf("ISO/a.iso.old"), "x");
  EXPECT_EQ(DeleteOldImages(nullptr), "no old images founded");
  EXPECT_TRUE(Exists(Pf("ISO/a.iso.old")));
}

TEST_F(HousekeepingTest, OnlyOldImagesOfTheImageFolderAreDeleted) {
  test::TempDir outside;
  WriteFile(Pf("ISO/a.iso.old"), "x");
  WriteFile(Pf("ISO/sub/b(2).old"), "x");
  WriteFile(Pf("ISO/c.iso"), "x");            // not an old image
  WriteFile(outside / "d.iso.old", "x");      // outside the image folder
  fs::create_symlink(outside / "d.iso.old", Pf("ISO/e.iso.old"));  // a link, not a file
  WriteFile(Pf("CFG/older"), Pf("ISO/a.iso.old") + "\n" + Pf("ISO/sub/b(2).old") + "\n" + Pf("ISO/c.iso") + "\n" +
                                 (outside / "d.iso.old") + "\n" + Pf("ISO/e.iso.old") + "\n" +
                                 Pf("ISO/a.iso.old") + "\n" + "/etc/passwd\n");
  // The status says what was done: c.iso, d.iso.old and /etc/passwd were kept.
  EXPECT_EQ(DeleteOldImages(nullptr), "Old images: 2 deleted, 3 kept (the log tells why)");
  EXPECT_FALSE(Exists(Pf("ISO/a.iso.old")));
  EXPECT_FALSE(Exists(Pf("ISO/sub/b(2).old")));
  EXPECT_TRUE(Exists(Pf("ISO/c.iso")));
  EXPECT_TRUE(Exists(outside / "d.iso.old"));
  EXPECT_TRUE(fs::is_symlink(Pf("ISO/e.iso.old")));
  EXPECT_TRUE(Exists("/etc/passwd"));
  EXPECT_FALSE(Exists(Pf("CFG/older")));
  EXPECT_NE(test::TodaysLog().find("Deleting file " + Pf("ISO/a.iso.old")), std::string::npos);
}

// While the list is worked through, the folder of a listed old image is
// exchanged again and again with a link to a folder outside the image folder
// holding a file of the same name: that file is never deleted.
TEST_F(HousekeepingTest, AFolderSwappedForALinkNeverLeadsTheDeletionOut) {
  test::TempDir outside;
  fs::create_symlink(outside.path(), Pf("ISO/swap"));
  int lost = 0;
  for (int round = 0; round < 300 && lost == 0; ++round) {
    WriteFile(outside / "b.iso.old", "theirs");
    fs::create_directories(Pf("ISO/sub"));
    WriteFile(Pf("ISO/sub/b.iso.old"), "x");
    WriteFile(Pf("CFG/older"), Pf("ISO/sub/b.iso.old") + "\n");
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      while (!stop)
        ::renameat2(AT_FDCWD, Pf("ISO/sub").c_str(), AT_FDCWD, Pf("ISO/swap").c_str(), RENAME_EXCHANGE);
    });
    DeleteOldImages(nullptr);
    stop = true;
    swapper.join();
    if (fs::is_symlink(Pf("ISO/sub")))  // put the two back as they were
      ::renameat2(AT_FDCWD, Pf("ISO/sub").c_str(), AT_FDCWD, Pf("ISO/swap").c_str(), RENAME_EXCHANGE);
    lost += !Exists(outside / "b.iso.old");
  }
  EXPECT_EQ(lost, 0);
}

// A temporary folder that is not there yet is made in its parent walked by
// the link rule: where another account's link stands on the way to a folder
// only root may use, nothing is made there.
TEST_F(HousekeepingTest, ATemporaryFolderIsNeverMadeOrMarkedThroughAnotherAccountsLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another account";
  test::TempDir dir;
  fs::create_directories(dir / "user");
  fs::create_directories(dir / "rootonly");
  fs::permissions(dir / "rootonly", fs::perms::owner_all);
  ASSERT_EQ(::chown((dir / "user").c_str(), 65534, 65534), 0);
  fs::create_symlink(dir / "rootonly", dir / "user/link");
  ASSERT_EQ(::lchown((dir / "user/link").c_str(), 65534, 65534), 0);
  EXPECT_FALSE(MakeTempFolder(dir / "user/link/Temp"));
  EXPECT_FALSE(AdoptTempFolder(dir / "user/link"));  // chosen in the options
  EXPECT_TRUE(fs::is_empty(dir / "rootonly"));
  // Where nothing stands in the way, the folder and its marker are made.
  EXPECT_TRUE(MakeTempFolder(dir / "user/Temp"));
  EXPECT_TRUE(Exists(dir / ("user/Temp/" + std::string(kTempMarkerName))));
}

// "Delete temporary files" with the temporary folder another account's link
// to a marked folder of root's, one the account may read but not write (the
// program's own Temp, 0755 with 0644 files) and one closed to it (0700 with
// 0600 files): nothing of root's goes, and the status says why. The same
// holds for the emptying and the check that every other caller uses.
TEST_F(HousekeepingTest, AnotherAccountsLinkToAMarkedRootFolderIsNeverEmptied) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another account";
  fs::permissions(dir_.path(), fs::perms(0755));
  fs::create_directories(Pf("user"));
  ASSERT_EQ(::chown(Pf("user").c_str(), 65534, 65534), 0);
  test::TempDir outside;  // a marked folder of root's outside the program folder
  fs::permissions(outside.path(), fs::perms(0755));
  struct Case {
    std::string target;
    fs::perms folder, file;
  } cases[] = {
      {Pf("Temp"), fs::perms(0755), fs::perms(0644)},
      {outside / "rootonly", fs::perms(0700), fs::perms(0600)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    fs::create_directories(c.target);
    ASSERT_TRUE(AdoptTempFolder(c.target));
    WriteFile(c.target + "/secret.txt", "root's");
    WriteFile(c.target + "/keep/inner.txt", "root's too");
    fs::permissions(c.target, c.folder);
    for (const char* f : {"/secret.txt", "/keep/inner.txt"}) fs::permissions(c.target + f, c.file);
    const std::string link = Pf("user/temp");
    fs::remove(link);
    fs::create_directory_symlink(c.target, link);
    ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);

    const std::string status = DeleteTempFiles(link);
    EXPECT_EQ(status.rfind("Temporary folder " + link + " not emptied: it is a link to ", 0), 0u) << status;
    EXPECT_NE(status.find("may not write into"), std::string::npos) << status;
    EXPECT_NE(TempFolderRefusal(link), "");
    std::string why;
    EXPECT_FALSE(EmptyTempFolder(link, &why));
    EXPECT_NE(why.find("may not write into"), std::string::npos) << why;
    EXPECT_EQ(ReadFile(c.target + "/secret.txt"), "root's");
    EXPECT_EQ(ReadFile(c.target + "/keep/inner.txt"), "root's too");
  }
  // Through a link of root's own the program's Temp is emptied as ever.
  fs::create_directory_symlink(Pf("Temp"), Pf("roots-link"));
  EXPECT_EQ(DeleteTempFiles(Pf("roots-link")), "temp files deleted");
  EXPECT_FALSE(Exists(Pf("Temp/secret.txt")));
}

// Only the mark the program's record names counts: a file of that name laid
// by another account, one others may write, a second name of a mark, a
// folder of that name, and root's own file with nothing in its record (an
// older version's mark, or a file renamed there) leave the folder unmarked.
// Such a folder is neither emptied nor adopted, and choosing it is refused as
// no temporary folder of VELNO; the program's own mark is taken as ever.
TEST_F(HousekeepingTest, OnlyTheProgramsOwnFileIsTheMark) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another account";
  test::TempDir outside;  // the account's folder, outside the program folder
  fs::permissions(outside.path(), fs::perms(0755));
  const std::string user = outside / "user", temp = user + "/Temp", mark = temp + "/" + kTempMarkerName;
  const std::string not_ours = "not a temporary folder of VELNO";
  const std::string old_mark = not_ours + " (its mark " + kTempMarkerName + " is of an older version";
  const struct Case {
    const char* what;
    std::function<void()> lay;
    std::string reason;  // "" where the mark counts
  } cases[] = {
      {"nobody's file", [&] { WriteFile(mark, ""); ASSERT_EQ(::chown(mark.c_str(), 65534, 65534), 0); }, not_ours},
      {"root's file others may write", [&] { WriteFile(mark, ""); fs::permissions(mark, fs::perms(0666)); }, not_ours},
      {"root's file its group may write", [&] { WriteFile(mark, ""); fs::permissions(mark, fs::perms(0664)); },
       not_ours},
      {"a second name of the program's mark",
       [&] { ASSERT_TRUE(AdoptTempFolder(temp)); fs::create_hard_link(mark, user + "/elsewhere"); }, not_ours},
      {"a folder", [&] { fs::create_directories(mark); }, not_ours},
      {"root's file with content", [&] { WriteFile(mark, "0123456789abcdef0123456789abcdef\n"); }, not_ours},
      {"root's empty file no record names", [&] { WriteFile(mark, ""); fs::permissions(mark, fs::perms(0644)); },
       old_mark},
      {"the program's own mark", [&] { ASSERT_TRUE(AdoptTempFolder(temp)); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(user);
    fs::create_directories(temp);
    for (const char* f : {"", "/Temp"}) ASSERT_EQ(::chown((user + f).c_str(), 65534, 65534), 0);
    ASSERT_NO_FATAL_FAILURE(c.lay());
    WriteFile(temp + "/secret.txt", "root's");
    fs::permissions(temp + "/secret.txt", fs::perms(0600));
    const std::string status = DeleteTempFiles(temp);
    if (c.reason.empty()) {
      EXPECT_EQ(status, "temp files deleted");
      EXPECT_FALSE(Exists(temp + "/secret.txt"));
      EXPECT_EQ(TempFolderChoiceRefusal(temp), "");
      EXPECT_TRUE(AdoptTempFolder(temp));
      EXPECT_TRUE(MakeHeldTempFolder(temp));
      continue;
    }
    EXPECT_EQ(status.rfind("Temporary folder " + temp + " not emptied: it is " + c.reason, 0), 0u) << status;
    EXPECT_EQ(ReadFile(temp + "/secret.txt"), "root's");
    EXPECT_TRUE(fs::exists(fs::symlink_status(mark)));
    EXPECT_EQ(TempFolderChoiceRefusal(temp).rfind(c.reason, 0), 0u) << TempFolderChoiceRefusal(temp);
    std::string adopt_why;
    EXPECT_FALSE(AdoptTempFolder(temp, &adopt_why));
    EXPECT_EQ(adopt_why.rfind(c.reason, 0), 0u) << adopt_why;
    EXPECT_FALSE(MakeHeldTempFolder(temp));
    std::string why;
    EXPECT_FALSE(EmptyTempFolder(temp, &why));
    EXPECT_EQ(why.rfind(c.reason, 0), 0u) << why;
  }
}

// Delete old images with the image folder share/ISO, share nobody's: after
// the list was written he renames ISO away and lays at ISO his link to root's
// folder W, 0755 or shared (1777), holding root's file of a listed name.
// Root's file stays, and the user is told why; the list goes.
TEST_F(HousekeepingTest, AListedFolderSwappedForALinkToRootsFolderKeepsRootsFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another account";
  fs::permissions(dir_.path(), fs::perms(0755));
  for (const mode_t mode : {0755, 01777}) {
    SCOPED_TRACE(mode == 0755 ? "W 0755" : "W 1777");
    const std::string share = Pf("share"), w = Pf("W");
    fs::remove_all(share);
    fs::remove_all(w);
    fs::create_directories(share + "/ISO");
    for (const char* f : {"", "/ISO"}) ASSERT_EQ(::chown((share + f).c_str(), 65534, 65534), 0);
    IsoFolder = share + "/ISO";
    WriteFile(Pf("CFG/older"), share + "/ISO/a.iso.old\n");
    // The account's moves, as the command is about to run.
    fs::rename(share + "/ISO", share + "/ISO.away");
    WriteFile(w + "/a.iso.old", "root's");
    fs::permissions(w + "/a.iso.old", fs::perms(0644));
    ASSERT_EQ(::chmod(w.c_str(), mode), 0);
    fs::create_directory_symlink(w, share + "/ISO");
    ASSERT_EQ(::lchown((share + "/ISO").c_str(), 65534, 65534), 0);
    std::vector<std::string> told;
    EXPECT_EQ(DeleteOldImages([&](const LogLine& l) { told.push_back(l.text()); }),
              "Old images: 0 deleted, 1 kept (the log tells why)");
    EXPECT_EQ(ReadFile(w + "/a.iso.old"), "root's");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].rfind("Old image kept: " + share + "/ISO/a.iso.old (it is a link to " + w + ", ", 0), 0u)
        << told[0];
    EXPECT_NE(told[0].find(mode == 0755 ? "which the account nobody may not write into"
                                        : "a shared folder where the account nobody may replace or remove only"),
              std::string::npos)
        << told[0];
    EXPECT_NE(test::TodaysLog().find(told[0]), std::string::npos);
    EXPECT_FALSE(Exists(Pf("CFG/older")));
  }
  // The account's own image folder and its old image, no link: it goes.
  fs::remove(Pf("share/ISO"));
  fs::rename(Pf("share/ISO.away"), Pf("share/ISO"));
  WriteFile(Pf("share/ISO/b.iso.old"), "his");
  WriteFile(Pf("CFG/older"), Pf("share/ISO/b.iso.old") + "\n");
  EXPECT_EQ(DeleteOldImages(nullptr), "old images deleted");
  EXPECT_FALSE(Exists(Pf("share/ISO/b.iso.old")));
}

TEST_F(HousekeepingTest, AnEmptyListLogsOneLineAndGoes) {
  WriteFile(Pf("CFG/older"), "");
  EXPECT_EQ(DeleteOldImages(nullptr), "old images deleted");
  EXPECT_NE(test::TodaysLog().find(" - Deleting file \n"), std::string::npos);
  EXPECT_FALSE(Exists(Pf("CFG/older")));
}

TEST_F(HousekeepingTest, AListThatCannotBeReadIsReportedAndRemoved) {
  fs::create_directories(Pf("CFG/older"));
  std::vector<std::string> report;
  EXPECT_EQ(DeleteOldImages([&](const LogLine& l) { report.push_back(l.text()); }),
            "The list of old images could not be read: nothing was deleted");
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0].rfind("File handling error occurred. Details: ", 0), 0u);
}

TEST_F(HousekeepingTest, DeletingLogsKeepsOtherFiles) {
  for (const char* f : {"log/log_2024-01-01.log", "log/critical_log_2024-01-01.log", "log/x_2024-01-01.inc",
                        "log/log_report.txt", "log/keep/inner.log"})
    WriteFile(Pf(f), "x");
  EXPECT_EQ(DeleteOldLogs(), "old logs deleted");
  EXPECT_FALSE(Exists(Pf("log/log_2024-01-01.log")));
  EXPECT_FALSE(Exists(Pf("log/critical_log_2024-01-01.log")));
  EXPECT_FALSE(Exists(Pf("log/x_2024-01-01.inc")));
  EXPECT_TRUE(Exists(Pf("log/log_report.txt")));
  EXPECT_TRUE(Exists(Pf("log/keep/inner.log")));
}

TEST_F(HousekeepingTest, TemporaryFilesGoAndLinksAreNotFollowed) {
  test::TempDir outside;
  WriteFile(outside / "precious", "x");
  fs::create_directories(Pf("Temp"));
  ASSERT_TRUE(AdoptTempFolder(Pf("Temp")));
  WriteFile(Pf("Temp/a/b/c.txt"), "x");
  WriteFile(Pf("Temp/top.txt"), "x");
  fs::create_directory_symlink(outside.path(), Pf("Temp/a/link"));
  WriteFile(Pf("ISO/half.iso.temp"), "x");
  WriteFile(Pf("ISO/sub/deep.temp"), "x");
  WriteFile(Pf("ISO/whole.iso"), "x");
  EXPECT_EQ(DeleteTempFiles(Pf("Temp")), "temp files deleted");
  EXPECT_TRUE(fs::is_directory(Pf("Temp")));
  EXPECT_EQ(std::distance(fs::directory_iterator(Pf("Temp")), fs::directory_iterator()), 1);  // only the mark
  EXPECT_TRUE(Exists(Pf(std::string("Temp/") + kTempMarkerName)));
  EXPECT_TRUE(Exists(outside / "precious"));
  EXPECT_FALSE(Exists(Pf("ISO/half.iso.temp")));
  EXPECT_TRUE(Exists(Pf("ISO/sub/deep.temp")));
  EXPECT_TRUE(Exists(Pf("ISO/whole.iso")));
}

TEST_F(HousekeepingTest, FoldersThatMustNotBeEmptiedAreRefused) {
  WriteFile(Pf("ISO/image.iso"), "x");
  WriteFile(Pf("CFG/VELNO.ini"), "x");
  const std::string parent = fs::path(dir_.path()).parent_path().string();
  for (const std::string& temp : {std::string("/"), dir_.path(), Pf("ISO"), parent, Pf("CFG/..")}) {
    EXPECT_NE(TempFolderRefusal(temp), "") << temp;
    DeleteTempFiles(temp);
  }
  if (const char* home = getenv("HOME")) {
    EXPECT_NE(TempFolderRefusal(home), "");
  }
  EXPECT_TRUE(Exists(Pf("ISO/image.iso")));
  EXPECT_TRUE(Exists(Pf("CFG/VELNO.ini")));
  EXPECT_EQ(TempFolderRefusal(Pf("Temp")), "");
  fs::create_directories(Pf("Temp"));
  EXPECT_NE(TempFolderRefusal(Pf("Temp")), "");  // not marked yet
  ASSERT_TRUE(AdoptTempFolder(Pf("Temp")));
  EXPECT_EQ(TempFolderRefusal(Pf("Temp")), "");

  // A marked folder that holds a mounted drive is not emptied either.
  test::TempDir work;
  ASSERT_TRUE(AdoptTempFolder(work.path()));
  WriteFile(work / "usb/own.txt", "on the drive");
  WriteFile(Pf("mountinfo"), "36 25 8:1 / " + (work / "usb") + " rw,relatime shared:1 - vfat /dev/sdz1 rw\n");
  SetMountInfoPath(Pf("mountinfo"));
  EXPECT_EQ(TempFolderRefusal(work.path()), "a folder that holds the mount point " + (work / "usb"));
  EXPECT_FALSE(EmptyTempFolder(work.path()));
  SetMountInfoPath(Pf("missing"));  // a table that cannot be read proves nothing
  EXPECT_EQ(TempFolderRefusal(work.path()), "a folder whose mounts cannot be read");
  SetMountInfoPath("/proc/self/mountinfo");
  EXPECT_EQ(ReadFile(work / "usb/own.txt"), "on the drive");
  EXPECT_TRUE(EmptyTempFolder(work.path()));
  EXPECT_FALSE(Exists(work / "usb"));
}

// A file system mounted inside the temporary folder keeps its files: a tmpfs
// (which the mount table names by no device) and a bind mount of a folder
// elsewhere on the same disk. Every mount counts: the folder that holds one is
// refused, and "Delete temporary files" says so.
TEST_F(HousekeepingTest, FileSystemsMountedInsideTheTemporaryFolderKeepTheirFiles) {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "needs root and a private mount namespace";
  struct Case {
    const char* kind;
    bool rest_goes;  // the folder that holds a mount is refused whole: nothing of it goes
  };
  for (const Case& c : {Case{"tmpfs", false}, Case{"bind", false}}) {
    SCOPED_TRACE(c.kind);
    test::TempDir temp, elsewhere;
    ASSERT_TRUE(AdoptTempFolder(temp.path()));
    const std::string inside = temp / "work/mounted";
    fs::create_directories(inside);
    if (std::string(c.kind) == "tmpfs") {
      ASSERT_EQ(::mount("tmpfs", inside.c_str(), "tmpfs", 0, "size=1M"), 0);
    } else {
      ASSERT_EQ(::mount(elsewhere.path().c_str(), inside.c_str(), nullptr, MS_BIND, nullptr), 0);
    }
    WriteFile(inside + "/kept.txt", "not ours");
    WriteFile(temp / "work/own.txt", "x");
    EXPECT_EQ(DeleteTempFiles(temp.path()), "Temporary folder " + temp.path() +
                                                " not emptied: it is a folder that holds the mount point " + inside);
    EXPECT_EQ(ReadFile(inside + "/kept.txt"), "not ours");
    EXPECT_EQ(Exists(temp / "work/own.txt"), !c.rest_goes);
    EXPECT_NE(test::TodaysLog().find(inside), std::string::npos) << test::TodaysLog();
    ::umount2(inside.c_str(), MNT_DETACH);
  }
}

// A marked folder that is itself a mount point of any kind is never emptied,
// and the program's own Temp is adopted only while empty: with the program
// folder on a tmpfs, a folder of the same tmpfs bound onto its Temp keeps the
// device of its parent, and the mount table names no device for it.
TEST_F(HousekeepingTest, ATemporaryFolderThatIsAMountPointIsNeitherAdoptedNorEmptied) {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "needs root and a private mount namespace";
  test::TempDir disk;
  ASSERT_EQ(::mount("tmpfs", disk.path().c_str(), "tmpfs", 0, "size=4M"), 0);
  ProgramFolder = disk.path();
  IsoFolder = disk / "ISO";
  const std::string temp = disk / "Temp";
  fs::create_directories(temp);
  fs::create_directories(IsoFolder);
  for (int i = 1; i <= 5; ++i) WriteFile(disk / ("photos/photo" + std::to_string(i) + ".jpg"), "photo");
  ASSERT_EQ(::mount((disk / "photos").c_str(), temp.c_str(), nullptr, MS_BIND, nullptr), 0);
  EXPECT_FALSE(AdoptTempFolder(temp));  // the start: the program's own Temp, but it holds files
  EXPECT_FALSE(Exists(temp + "/" + kTempMarkerName));
  // Even where it carries the mark (a marked folder bound there) it is refused.
  WriteFile(disk / (std::string("photos/") + kTempMarkerName), "");
  EXPECT_EQ(TempFolderRefusal(temp), "a mount point");
  EXPECT_EQ(DeleteTempFiles(temp), "Temporary folder " + temp + " not emptied: it is a mount point");
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(Exists(disk / ("photos/photo" + std::to_string(i) + ".jpg"))) << i;
  ::umount2(temp.c_str(), MNT_DETACH);
  ::umount2(disk.path().c_str(), MNT_DETACH);
}

// A mount that appears inside the temporary folder after it was checked, while
// the walk works: a bind mount of a folder of the same disk (the same device,
// told apart by its mount alone) on the folder the walk is about to enter, or
// on one inside it. Its files stay, and what stayed is named.
TEST_F(HousekeepingTest, AMountThatAppearsDuringTheWalkKeepsItsFilesAndIsNamed) {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "needs root and a private mount namespace";
  for (const char* at : {"sub", "sub/inner"}) {
    SCOPED_TRACE(at);
    test::TempDir base;  // the temporary folder and the bound folder on one disk
    const std::string temp = base / "temp", elsewhere = base / "elsewhere", target = temp + "/" + at;
    fs::create_directories(temp);
    ASSERT_TRUE(AdoptTempFolder(temp));
    fs::create_directories(target);
    WriteFile(temp + "/sub/own.txt", "x");
    WriteFile(elsewhere + "/precious.txt", "not ours");
    bool mounted = false;
    SetEmptyFolderProbe([&](const std::string& path) {
      if (mounted || path != temp + "/sub") return;
      mounted = ::mount(elsewhere.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
    });
    std::string why;
    std::vector<std::string> stayed;
    EXPECT_FALSE(EmptyTempFolder(temp, &why, IsoFolder, &stayed));
    SetEmptyFolderProbe(nullptr);
    ASSERT_TRUE(mounted);
    EXPECT_EQ(ReadFile(elsewhere + "/precious.txt"), "not ours");
    EXPECT_EQ(why, "");
    EXPECT_EQ(stayed, std::vector<std::string>{target});
    EXPECT_NE(test::TodaysLog().find("Not emptied, another file system is mounted there: " + target),
              std::string::npos);
    ::umount2(target.c_str(), MNT_DETACH);
  }
}

// A folder swapped for a link to another folder after the walk looked at it
// and before it went in: nothing behind the link is touched.
TEST_F(HousekeepingTest, AFolderSwappedForALinkDuringTheWalkIsNotFollowed) {
  test::TempDir temp, outside;
  WriteFile(outside / "precious", "x");
  ASSERT_TRUE(AdoptTempFolder(temp.path()));
  WriteFile(temp / "sub/a.txt", "x");
  WriteFile(temp / "top.txt", "x");
  SetEmptyFolderProbe([&](const std::string& path) {
    if (fs::path(path).filename() != "sub") return;
    fs::remove_all(path);
    fs::create_directory_symlink(outside.path(), path);
  });
  EXPECT_FALSE(EmptyTempFolder(temp.path()));
  SetEmptyFolderProbe(nullptr);
  EXPECT_EQ(ReadFile(outside / "precious"), "x");
  EXPECT_FALSE(Exists(temp / "top.txt"));
  EXPECT_TRUE(EmptyTempFolder(temp.path()));  // the link itself goes next time, as a link
  EXPECT_EQ(ReadFile(outside / "precious"), "x");
}

// Only a folder that VELNO made or adopted while empty is ever emptied; the
// settings folder and a folder of the user's own keep every byte.
TEST_F(HousekeepingTest, OnlyMarkedTemporaryFoldersAreEmptied) {
  WriteFile(Pf("CFG/VELNO.ini"), "[USB]\n");
  WriteFile(Pf("CFG/ZAM_AVR.xml"), "catalogue");
  test::TempDir documents;
  WriteFile(documents / "letter.txt", "dear");
  EXPECT_FALSE(AdoptTempFolder(documents.path()));  // holds files of its own
  for (const std::string& temp : {Pf("CFG"), documents.path()}) {
    const std::string status = DeleteTempFiles(temp);
    EXPECT_NE(status, "temp files deleted") << temp;
    EXPECT_NE(status.find(temp), std::string::npos) << status;
  }
  EXPECT_EQ(test::ReadFile(Pf("CFG/VELNO.ini")), "[USB]\n");
  EXPECT_EQ(test::ReadFile(Pf("CFG/ZAM_AVR.xml")), "catalogue");
  EXPECT_EQ(test::ReadFile(documents / "letter.txt"), "dear");

  test::TempDir empty;
  ASSERT_TRUE(AdoptTempFolder(empty.path()));
  WriteFile(empty / "work/item.bin", "x");
  EXPECT_EQ(DeleteTempFiles(empty.path()), "temp files deleted");
  EXPECT_FALSE(Exists(empty / "work"));
}

TEST_F(HousekeepingTest, StaleTemporaryCopiesOfTheSettingsGo) {
  WriteFile(Pf("CFG/.VELNO.ini.tmp-999999999-3-123"), "proxy_pass=secret");
  const std::string live = ".VELNO.ini.tmp-" + std::to_string(::getpid()) + "-1-5";
  WriteFile(Pf("CFG/" + live), "being written");
  WriteFile(Pf("CFG/VELNO.ini"), "[USB]\n");
  EXPECT_EQ(RemoveStaleTemporaries(Pf("CFG")), 1);
  EXPECT_FALSE(Exists(Pf("CFG/.VELNO.ini.tmp-999999999-3-123")));
  EXPECT_TRUE(Exists(Pf("CFG/" + live)));
  EXPECT_TRUE(Exists(Pf("CFG/VELNO.ini")));
}

TEST_F(HousekeepingTest, ChoosingTheImageFolder) {
  WriteFile(Pf("CFG/VELNO.ini"), "[Settings]\nISO_directory=" + Pf("ISO") + "\n");
  fs::create_directories(Pf("images"));
  fs::create_directories(Pf("my images"));
  ui_.texts = {Pf("images"), Pf("my images"), std::nullopt};
  EXPECT_EQ(ChooseIsoFolder(), Pf("images"));
  EXPECT_EQ(IsoFolder, Pf("images"));
  EXPECT_EQ(ReadSettingString("Settings", "ISO_directory", ""), Pf("images"));
  // A folder the path check refuses is used for this run but not stored.
  EXPECT_EQ(ChooseIsoFolder(), Pf("my images"));
  EXPECT_EQ(IsoFolder, Pf("my images"));
  EXPECT_EQ(ReadSettingString("Settings", "ISO_directory", ""), Pf("images"));
  EXPECT_EQ(ChooseIsoFolder(), std::nullopt);  // cancelled
  ASSERT_EQ(ui_.shown.size(), 4u);
  EXPECT_EQ(ui_.shown[0].title, "Choose ISO folder");
  EXPECT_EQ(ui_.shown[2].title, "ERROR!");
}

TEST_F(HousekeepingTest, ResetWritesTheDefaultsAndForgetsTheSelection) {
  fs::create_directories(Pf("Temp"));
  WriteFile(Pf("CFG/VELNO.ini"), "[USB]\nShutdown=1\nEFImenu=0\n[Qemu]\nKVM=1\n[Settings]\ntextsize=14\n");
  WriteFile(Pf("CFG/charger.xml"), "x");
  SettingsState s = ResetSettings();
  EXPECT_TRUE(s.Created);
  EXPECT_TRUE(s.MenuUSBEFI);
  EXPECT_FALSE(s.MenuQEMUKVM);
  EXPECT_FALSE(Exists(Pf("CFG/charger.xml")));
  EXPECT_FALSE(SettingExists("USB", "Shutdown"));
  EXPECT_FALSE(SettingExists("Settings", "textsize"));
  EXPECT_EQ(ReadSettingString("Settings", "UEFI", ""), "GRUB2");
}

}  // namespace
}  // namespace velno
