#include "creation/selftests.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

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

}  // namespace
}  // namespace velno::test
