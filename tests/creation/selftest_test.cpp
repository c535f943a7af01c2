#include "creation/selftests.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/globals.h"
#include "core/housekeeping.h"
#include "create_fixture.h"

namespace velno::test {
namespace {

namespace fs = std::filesystem;

class SelfTestTest : public CreationTest {
 protected:
  void SetUp() override {
    CreationTest::SetUp();
    target_.temp_folder = Pf("Temp");
    target_.drive_root = Pf("drive") + "/";
    fs::create_directories(target_.drive_root);
    out_.panel = [this](const std::string& t) { panel_.push_back(t); };
    out_.report = [this](const LogLine& t) { report_.push_back(t.text()); };
  }
  SelfTestTarget target_;
  SelfTestOutput out_;
  std::vector<std::string> panel_, report_;
};

// The names in a folder, sorted.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(SelfTestTest, FileOperationsCreateOrEmptyTheTempFolder) {
  MakeToolsArchive({{"menu.lst", "# menu\n"}});
  EXPECT_TRUE(TestFileOperations(target_, out_)) << "a missing folder is created";
  EXPECT_EQ(Names(target_.temp_folder), std::vector<std::string>{kTempMarkerName}) << "and marked as VELNO's own";

  WriteFile(target_.temp_folder + "/old.txt", "x");
  fs::create_directories(target_.temp_folder + "/sub/deeper");
  fs::create_symlink(target_.drive_root, target_.temp_folder + "/link");
  WriteFile(target_.drive_root + "keep.txt", "mine");
  EXPECT_TRUE(TestFileOperations(target_, out_));
  EXPECT_EQ(Names(target_.temp_folder), std::vector<std::string>{kTempMarkerName});
  EXPECT_EQ(ReadFile(target_.drive_root + "keep.txt"), "mine") << "links are never followed";
  EXPECT_TRUE(panel_.empty());
}

// A temporary folder that is not VELNO's own fails every test that uses it,
// says why, and keeps every byte: a folder of the user's without the mark,
// and a marked folder that holds the image folder.
TEST_F(SelfTestTest, AFolderThatIsNotVelnosOwnIsNeverTouched) {
  MakeToolsArchive({{"menu.lst", "# menu\n"}, {"genisoimage", "@/usr/bin/genisoimage"}});
  test::TempDir user;
  WriteFile(user / "menu.lst", "the user's own menu\n");
  WriteFile(user / "images/big.iso", "an image");
  WriteFile(user / "notes/a.txt", "a note");
  const std::string saved_iso_folder = IsoFolder;
  struct Case {
    std::string folder, image_folder, reason;
    bool marked;
  } cases[] = {
      {user.path(), Pf("ISO"), "not a temporary folder of VELNO", false},
      {user.path(), user / "images", "a folder above the image folder", true},
  };
  for (const Case& c : cases) {
    if (c.marked) WriteFile(user / kTempMarkerName, "");
    IsoFolder = c.image_folder;
    target_.temp_folder = c.folder;
    panel_.clear();
    EXPECT_FALSE(TestFileOperations(target_, out_)) << c.reason;
    EXPECT_FALSE(TestCopyAndIni(target_, out_)) << c.reason;
    EXPECT_FALSE(TestGenisoimage(target_, out_)) << c.reason;
    const std::string line = "Temporary folder " + c.folder + " not emptied: it is " + c.reason;
    EXPECT_EQ(panel_, (std::vector<std::string>{line, line})) << "the file test and the image test say why";
    EXPECT_EQ(ReadFile(user / "menu.lst"), "the user's own menu\n");
    EXPECT_EQ(ReadFile(user / "images/big.iso"), "an image");
    EXPECT_EQ(ReadFile(user / "notes/a.txt"), "a note");
    EXPECT_TRUE(fs::is_empty(target_.drive_root));
  }
  IsoFolder = saved_iso_folder;
}

TEST_F(SelfTestTest, FileOperationsWithoutTheTestFileFail) {
  MakeToolsArchive({{"other.txt", "x"}});
  EXPECT_FALSE(TestFileOperations(target_, out_));
  EXPECT_EQ(panel_, std::vector<std::string>{"File not extracted in " + target_.temp_folder});
  EXPECT_EQ(report_, panel_);
}

TEST_F(SelfTestTest, EmptyingIsRefusedForTheProgramFolder) {
  MakeToolsArchive({{"menu.lst", "# menu\n"}});
  WriteFile(Pf("keep.txt"), "x");
  target_.temp_folder = ProgramFolder;
  EXPECT_FALSE(TestFileOperations(target_, out_));
  EXPECT_TRUE(Exists(Pf("keep.txt")));
  EXPECT_TRUE(Exists(Pf("VELNO_1")));
}

TEST_F(SelfTestTest, DriveTestKeepsTheDrivesOwnFiles) {
  MakeToolsArchive({{"menu.lst", "# test menu\n"}});
  ASSERT_TRUE(MakeTempFolder(target_.temp_folder));
  WriteFile(target_.drive_root + "menu.lst", "the drive's own menu\n");
  WriteFile(target_.drive_root + "test_velno.ini", "[mine]\nk=v\n");
  EXPECT_TRUE(TestCopyAndIni(target_, out_));
  EXPECT_EQ(ReadFile(target_.drive_root + "menu.lst"), "the drive's own menu\n");
  EXPECT_EQ(ReadFile(target_.drive_root + "test_velno.ini"), "[mine]\nk=v\n");
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(target_.drive_root)) left.push_back(e.path().filename());
  EXPECT_EQ(left.size(), 2u);
  EXPECT_FALSE(Exists(target_.temp_folder + "/menu.lst"));

  target_.drive_root = Pf("no-such-drive") + "/";
  EXPECT_FALSE(TestCopyAndIni(target_, out_));
  EXPECT_EQ(panel_, (std::vector<std::string>{"File not copied in USB", "File INI not created in USB"}));
}

TEST_F(SelfTestTest, GenisoimageNeedsAWholeImage) {
  MakeToolsArchive({{"menu.lst", "# menu\n"},
                    {"genisoimage", "@/usr/bin/genisoimage"},
                    {"ISO/isolinux/VELNO/isolinux.bin", "@/usr/lib/ISOLINUX/isolinux.bin"}});
  EXPECT_TRUE(TestGenisoimage(target_));
  EXPECT_FALSE(Exists(Pf("test_mkisofs.iso")));
  EXPECT_EQ(Names(target_.temp_folder), std::vector<std::string>{kTempMarkerName});

  // Without the boot file genisoimage stops half-way: no success.
  MakeToolsArchive({{"menu.lst", "# menu\n"}, {"genisoimage", "@/usr/bin/genisoimage"}});
  EXPECT_FALSE(TestGenisoimage(target_));
  EXPECT_FALSE(Exists(Pf("test_mkisofs.iso")));
}

TEST_F(SelfTestTest, SyslinuxRunsFromAPrivateFolderAndNeedsLdlinux) {
  // The stand-in records where it ran and installs into <partition>/efi.
  MakeToolsArchive({{"syslinux_linux",
                     "#!/bin/sh\nstat -c %a \"$(dirname \"$0\")\" > \"" + Pf("mode") + "\"\n"
                     "echo \"$MTOOLS_SKIP_CHECK $*\" > \"" + Pf("args") + "\"\n"
                     "touch \"$5/efi/ldlinux.sys\" \"$5/efi/ldlinux.c32\"\n"}});
  target_.partition = target_.drive_root;
  SudoPassword = "pw";
  EXPECT_TRUE(TestSyslinux(target_));
  EXPECT_TRUE(fs::is_empty(target_.drive_root)) << "the loader files and the folder the test made go again";
  // A drive with its own efi folder keeps it and what it held.
  WriteFile(target_.drive_root + "efi/boot/bootx64.efi", "loader");
  EXPECT_TRUE(TestSyslinux(target_));
  SudoPassword.clear();
  EXPECT_EQ(Names(target_.drive_root + "efi"), std::vector<std::string>{"boot"});
  EXPECT_EQ(ReadFile(target_.drive_root + "efi/boot/bootx64.efi"), "loader");
  EXPECT_EQ(ReadFile(Pf("mode")), "700\n");
  EXPECT_EQ(ReadFile(Pf("args")), "1 -i -f -d /efi " + target_.drive_root + "\n");
  EXPECT_TRUE(fs::is_empty(Pf("tools"))) << "the tool goes with its folder";
  EXPECT_TRUE(CheckSyslinuxTool());

  MakeToolsArchive({{"menu.lst", "x"}});
  EXPECT_FALSE(CheckSyslinuxTool());
}

// A thread that runs as the account nobody (the raw calls change this
// thread's credentials alone) and repeats step until it is destroyed,
// counting the steps that did what they tried.
class NobodysLoop {
 public:
  explicit NobodysLoop(std::function<bool()> step)
      : thread_([this, step] {
          if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
              ::syscall(SYS_setresuid, 65534, 65534, 65534) != 0) {
            failed_ = true;
            return;
          }
          while (!stop_)
            if (step()) ++done_;
        }) {}
  ~NobodysLoop() {
    stop_ = true;
    thread_.join();
  }
  long Done() const { return done_; }
  bool Failed() const { return failed_; }

 private:
  std::atomic<bool> stop_{false}, failed_{false};
  std::atomic<long> done_{0};
  std::thread thread_;
};

// The self-tests run by root on a temporary folder T of nobody's, who lays
// links in it and swaps it meanwhile; root's folder R holds files that the
// account may read (0755/0644) or not (0700/0600). Whatever the account does,
// root's files keep every byte and mode, and what the tests report names the
// folder the user chose, never a /proc name.
class SelfTestAmongAnotherAccountsPlaces : public OtherAccountTest {
 protected:
  void SetUp() override {
    OtherAccountTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(ChooseNobodysTempFolder(places_.path()));
    target_.temp_folder = places_ / "user/Temp";
    target_.drive_root = Pf("drive") + "/";
    fs::create_directories(target_.drive_root);
    out_.panel = [this](const std::string& t) { shown_.push_back(t); };
    out_.report = [this](const LogLine& t) { shown_.push_back(t.text()); };
  }
  // Root's folder with its files, in the modes of the case.
  std::string RootsFolder(const std::string& name, fs::perms folder, fs::perms file) {
    const std::string r = places_ / name;
    WriteFile(r + "/menu.lst", "root's menu\n");
    WriteFile(r + "/VELNO/isolinux.bin", "root's loader");
    WriteFile(r + "/VELNO/ldlinux.c32", "root's module");
    for (const char* f : {"/menu.lst", "/VELNO/isolinux.bin", "/VELNO/ldlinux.c32"}) fs::permissions(r + f, file);
    fs::permissions(r + "/VELNO", folder);
    fs::permissions(r, folder);
    return r;
  }
  std::string Shown() const {
    std::string all;
    for (const std::string& line : shown_) all += line + "\n";
    return all;
  }
  void ExpectNoProcPathShown() { EXPECT_EQ(ProcLines(Shown()), ""); }
  TempDir places_;  // the account's folders and root's, outside the program folder
  SelfTestTarget target_;
  SelfTestOutput out_;
  std::vector<std::string> shown_;
};

// nobody keeps replacing T/menu.lst with his link to root's menu.lst while
// the self-tests run again and again: the test file that they unpack, append
// to, read and delete is never the one his link names.
TEST_F(SelfTestAmongAnotherAccountsPlaces, ALinkAtTheTestFilesNameNeverLeadsToRootsFile) {
  if (IsSkipped()) return;
  const struct {
    const char* name;
    fs::perms folder, file;
  } cases[] = {{"readable", fs::perms(0755), fs::perms(0644)}, {"closed", fs::perms(0700), fs::perms(0600)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string r = RootsFolder(c.name, c.folder, c.file);
    const auto before = Snapshot(r);
    const std::string f = r + "/menu.lst", at = target_.temp_folder + "/menu.lst",
                      laid = target_.temp_folder + "/.laid";
    NobodysLoop account([&] {
      ::unlink(laid.c_str());
      return ::symlink(f.c_str(), laid.c_str()) == 0 && ::rename(laid.c_str(), at.c_str()) == 0;
    });
    std::string changed;
    int passed = 0;
    for (int round = 0; round < 40 && changed.empty(); ++round) {
      passed += TestFileOperations(target_, out_);
      if (round % 4 == 0) TestCopyAndIni(target_, out_);
      if (round % 8 == 0) TestGenisoimage(target_, out_);
      changed = Changes(before, Snapshot(r));
      if (!changed.empty()) changed = "round " + std::to_string(round) + ": " + changed;
    }
    EXPECT_EQ(changed, "");
    EXPECT_GT(passed, 0) << "the file test never came through";
    EXPECT_FALSE(account.Failed());
    EXPECT_GT(account.Done(), 0) << "the account laid no link";
  }
  EXPECT_TRUE(fs::is_empty(target_.drive_root));
  ExpectNoProcPathShown();
}

// nobody keeps swapping T itself for his link to root's folder R (not marked
// as a temporary folder): whenever a test finds the link, the link rule
// refuses it; whenever it finds T, it works in T held. R's menu.lst and its
// VELNO folder with their files stay.
TEST_F(SelfTestAmongAnotherAccountsPlaces, TheTemporaryFolderSwappedForALinkNeverLeadsToRootsFolder) {
  if (IsSkipped()) return;
  const struct {
    const char* name;
    fs::perms folder, file;
  } cases[] = {{"readable", fs::perms(0755), fs::perms(0644)}, {"closed", fs::perms(0700), fs::perms(0600)}};
  const std::string t = target_.temp_folder, link = places_ / "user/Temp.link";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string r = RootsFolder(c.name, c.folder, c.file);
    const auto before = Snapshot(r);
    fs::remove(link);
    NobodysLink(r, link);
    std::string changed;
    int passed = 0;
    {
      NobodysLoop account([&] {
        if (::renameat2(AT_FDCWD, t.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) != 0) return false;
        ::renameat2(AT_FDCWD, t.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
        return true;
      });
      for (int round = 0; round < 30 && changed.empty(); ++round) {
        passed += TestFileOperations(target_, out_);
        passed += TestGenisoimage(target_, out_);
        if (round % 3 == 0) TestCopyAndIni(target_, out_);
        changed = Changes(before, Snapshot(r));
        if (!changed.empty()) changed = "round " + std::to_string(round) + ": " + changed;
      }
      EXPECT_FALSE(account.Failed());
      EXPECT_GT(account.Done(), 0) << "the account made no swap";
    }
    EXPECT_EQ(changed, "");
    EXPECT_GT(passed, 0) << "no test ever found the account's folder itself; the tests said:\n" << Shown();
    EXPECT_TRUE(fs::is_symlink(link)) << "the account's loop ends with each name back in its place";
  }
  ExpectNoProcPathShown();
}

}  // namespace
}  // namespace velno::test
