#include "creation/create_windows.h"

#include <filesystem>
#include <system_error>

#include "create_fixture.h"
#include "creation/companion.h"
#include "creation/inventory.h"

namespace velno::test {
namespace {

namespace fs = std::filesystem;

class WindowsStepsTest : public CreationTest {
 protected:
  void SetUp() override {
    CreationTest::SetUp();
    root_ = Pf("tree") + "/";
    fs::create_directories(root_ + "boot");
    item_ = Item("s-win-Ins-11", "Win 11", "ZAM_WIN.xml");
    item_->SetNomeBCD("bcd11");
    item_->SetDirEstrazione("w11");
    item_->SetNomeSoftware("w11efi");
  }
  std::string root_;
  SoftwarePtr item_;
};

TEST_F(WindowsStepsTest, FirstSwitchGivesTheStandardNamesAndRecordsTheOwnOnes) {
  WriteFile(root_ + "boot/bcd11", "store");
  fs::create_directories(root_ + "w11");
  fs::create_directories(root_ + "EFI/w11efi");  // the tree's own efi folder, another case
  FirstWindowsSwitch(root_, *item_);
  EXPECT_EQ(ReadFile(root_ + "boot/BCD"), "store");
  EXPECT_TRUE(fs::is_directory(root_ + "sources"));
  EXPECT_TRUE(fs::is_directory(root_ + "EFI/microsoft"));
  EXPECT_FALSE(fs::exists(root_ + "efi"));
  EXPECT_EQ(ReadFile(root_ + "boot/KESTRUN.COM"), "BCD:c:\\boot\\bcd11\r\nSRC:c:\\w11\r\nEFI:c:\\efi\\w11efi\r\n");

  // A second installer finds sources/: no switch, the state file stays.
  auto second = Item("s-win-Ins-10", "Win 10", "ZAM_WIN.xml");
  second->SetNomeBCD("bcd10");
  WriteFile(root_ + "boot/bcd10", "x");
  FirstWindowsSwitch(root_, *second);
  EXPECT_TRUE(Exists(root_ + "boot/bcd10"));
  EXPECT_EQ(ReadFile(root_ + "boot/KESTRUN.COM"), "BCD:c:\\boot\\bcd11\r\nSRC:c:\\w11\r\nEFI:c:\\efi\\w11efi\r\n");
}

// The record of the switch cannot be written (its name is taken by a folder):
// the tree gets its own names back, so that the drive never holds switched
// names without their record.
TEST_F(WindowsStepsTest, ASwitchWhoseRecordCannotBeWrittenIsUndone) {
  WriteFile(root_ + "boot/bcd11", "store");
  WriteFile(root_ + "w11/install.wim", "wim");
  WriteFile(root_ + "efi/w11efi/boot.efi", "efi");
  WriteFile(root_ + "boot/KESTRUN.COM/taken", "x");
  EXPECT_THROW(FirstWindowsSwitch(root_, *item_), std::system_error);
  EXPECT_EQ(ReadFile(root_ + "boot/bcd11"), "store");
  EXPECT_EQ(ReadFile(root_ + "w11/install.wim"), "wim");
  EXPECT_EQ(ReadFile(root_ + "efi/w11efi/boot.efi"), "efi");
  EXPECT_FALSE(fs::exists(root_ + "boot/BCD"));
  EXPECT_FALSE(fs::exists(root_ + "sources"));
  EXPECT_FALSE(fs::exists(root_ + "efi/microsoft"));
}

// Another item's boot/BCD in the tree: when the switch is undone (its record
// cannot be written) it is back in its place; when its place aside is taken,
// nothing moves and the installer's store keeps its own name.
TEST_F(WindowsStepsTest, AnOlderBootStoreIsNeverLost) {
  WriteFile(root_ + "boot/BCD", "older");
  WriteFile(root_ + "boot/bcd11", "store");
  WriteFile(root_ + "boot/KESTRUN.COM/taken", "x");
  EXPECT_THROW(FirstWindowsSwitch(root_, *item_), std::system_error);
  EXPECT_EQ(ReadFile(root_ + "boot/BCD"), "older");
  EXPECT_EQ(ReadFile(root_ + "boot/bcd11"), "store");
  EXPECT_FALSE(Exists(root_ + "boot/" + std::string(kBcdAside)));

  fs::remove_all(root_ + "boot/KESTRUN.COM");
  WriteFile(root_ + "boot/" + std::string(kBcdAside), "aside of before");
  FirstWindowsSwitch(root_, *item_);
  EXPECT_EQ(ReadFile(root_ + "boot/BCD"), "older");
  EXPECT_EQ(ReadFile(root_ + "boot/bcd11"), "store");
  EXPECT_EQ(ReadFile(root_ + "boot/" + std::string(kBcdAside)), "aside of before");
  EXPECT_EQ(ReadFile(root_ + "boot/KESTRUN.COM"), "BCD:NotFound\r\nSRC:NotFound\r\nEFI:NotFound\r\n");
}

TEST_F(WindowsStepsTest, MissingOrEscapingNamesAreNotFound) {
  item_->SetDirEstrazione("../outside");
  fs::create_directories(Pf("outside"));
  fs::create_directories(root_ + "efi/microsoft/keep");  // an occupied target is never replaced
  fs::create_directories(root_ + "efi/w11efi");
  FirstWindowsSwitch(root_, *item_);
  EXPECT_EQ(ReadFile(root_ + "boot/KESTRUN.COM"), "BCD:NotFound\r\nSRC:NotFound\r\nEFI:NotFound\r\n");
  EXPECT_TRUE(fs::is_directory(Pf("outside")));
  EXPECT_TRUE(fs::is_directory(root_ + "efi/w11efi"));
  EXPECT_TRUE(fs::is_directory(root_ + "efi/microsoft/keep"));
}

TEST_F(WindowsStepsTest, PeEntriesAreRecordedOnce) {
  const std::string drive = Pf("drive") + "/";
  fs::create_directories(drive);
  EXPECT_FALSE(ReadSoftwareWinXml(drive));
  AddSoftwareWinEntry(drive, "s-win-PE-1", "dev", "default", "PE one");
  EXPECT_TRUE(ReadSoftwareWinXml(drive));
  const std::string once = ReadFile(drive + kSoftwareWinFile);
  AddSoftwareWinEntry(drive, "s-win-PE-1", "other", "x", "again");
  EXPECT_EQ(ReadFile(drive + kSoftwareWinFile), once);
  EXPECT_NE(once.find("<namePE>PE one</namePE>"), std::string::npos);
  EXPECT_NE(once.find("<device>dev</device>"), std::string::npos);

  WriteFile(drive + kSoftwareWinFile, "<ISOs><software");
  EXPECT_THROW(ReadSoftwareWinXml(drive), InventoryError);
}

}  // namespace
}  // namespace velno::test
