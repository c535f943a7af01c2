#include "creation/selftests.h"

#include <sys/stat.h>

#include <filesystem>

#include "core/globals.h"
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
    out_.report = [this](const std::string& t) { report_.push_back(t); };
  }
  SelfTestTarget target_;
  SelfTestOutput out_;
  std::vector<std::string> panel_, report_;
};

TEST_F(SelfTestTest, FileOperationsCreateOrEmptyTheTempFolder) {
  MakeToolsArchive({{"menu.lst", "# menu\n"}});
  EXPECT_TRUE(TestFileOperations(target_, out_)) << "a missing folder is created";
  EXPECT_TRUE(fs::is_directory(target_.temp_folder));

  WriteFile(target_.temp_folder + "/old.txt", "x");
  fs::create_directories(target_.temp_folder + "/sub/deeper");
  fs::create_symlink(target_.drive_root, target_.temp_folder + "/link");
  WriteFile(target_.drive_root + "keep.txt", "mine");
  EXPECT_TRUE(TestFileOperations(target_, out_));
  EXPECT_TRUE(fs::is_empty(target_.temp_folder));
  EXPECT_EQ(ReadFile(target_.drive_root + "keep.txt"), "mine") << "links are never followed";
  EXPECT_TRUE(panel_.empty());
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
  fs::create_directories(target_.temp_folder);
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
  EXPECT_TRUE(fs::is_empty(target_.temp_folder));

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
                     "touch \"$5/efi/ldlinux.sys\"\n"}});
  target_.partition = target_.drive_root;
  SudoPassword = "pw";
  EXPECT_TRUE(TestSyslinux(target_));
  SudoPassword.clear();
  EXPECT_EQ(ReadFile(Pf("mode")), "700\n");
  EXPECT_EQ(ReadFile(Pf("args")), "1 -i -f -d /efi " + target_.drive_root + "\n");
  EXPECT_TRUE(fs::is_empty(Pf("tools"))) << "the tool goes with its folder";
  EXPECT_TRUE(CheckSyslinuxTool());

  MakeToolsArchive({{"menu.lst", "x"}});
  EXPECT_FALSE(CheckSyslinuxTool());
}

}  // namespace
}  // namespace velno::test
