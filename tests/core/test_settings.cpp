/*
 * Tests how the settings file in the program folder's CFG folder is loaded. A missing file is
 * created from its defaults with mode 0600. Folders it names that no longer exist are reset and
 * written back. Each key is read into a SettingsState and also into the IsoFolder and
 * DirectExtract globals. Each test starts from a program folder that has CFG and Temp, with those
 * globals cleared, so one test's load cannot leak into the next. The single-key accessors match
 * section and key names in any case.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/globals.h"
#include "core/settings.h"
#include "test_support.h"

namespace velno {
namespace {

using test::Exists;
using test::ReadFile;
using test::WriteFile;

class SettingsTest : public test::ProgramFolderTest {
 protected:
  // The created file names PF/Temp as its TempFolder, so Temp is made here. IsoFolder and
  // DirectExtract are globals that LoadConfigState sets, so clearing them lets each test see only
  // its own load's values.
  void SetUp() override {
    ProgramFolderTest::SetUp();
    std::filesystem::create_directories(Pf("CFG"));
    std::filesystem::create_directories(Pf("Temp"));
    IsoFolder.clear();
    DirectExtract = false;
  }
  std::string Ini() const { return Pf("CFG/VELNO.ini"); }
  // Replaces PF in a template with the program folder.
  std::string WithPf(std::string text) const {
    // Each pass finds the first PF left and replaces its two characters. With a program folder
    // /tmp/p, "ListFolder=PF" becomes "ListFolder=/tmp/p".
    for (size_t at; (at = text.find("PF")) != std::string::npos;) text.replace(at, 2, ProgramFolder);
    return text;
  }
};

// The exact text a first load writes, with PF standing for the program folder. The sections come
// in this order, and a blank line follows every section but the last.
const char* const kCreated =
    "[File]\n"
    "ListFolder=PF\n"
    "\n"
    "[Settings]\n"
    "ISO_directory=PF/ISO\n"
    "UEFI=GRUB2\n"
    "\n"
    "[ISO]\n"
    "TimeoutISO=400\n"
    "TimeoutUseISO=1\n"
    "Shutdown=0\n"
    "\n"
    "[USB]\n"
    "TimeoutUSB=400\n"
    "TimeoutUseUSB=1\n"
    "old_grub=0\n"
    "NTFS=0\n"
    "EFImenu=1\n"
    "Persistence=1\n"
    "BlackList=0\n"
    "directEx=1\n"
    "RWiso=1\n"
    "TempFolder=PF/Temp\n"
    "\n"
    "[Download]\n"
    "msgBox=0\n"
    "numDL=3\n"
    "repo=1\n"
    "\n"
    "[Qemu]\n"
    "64bit=1\n"
    "F12menu=0\n"
    "memoryRAM=1024\n"
    "VGA=cirrus\n"
    "PositionVirtualHD=\n"
    "EnableVHD=0\n"
    "UseVHDhda=0\n";

TEST_F(SettingsTest, CreatesTheFileWithItsDefaults) {
  // No VELNO.ini exists yet, so this load creates it and also makes the tools and ISO folders.
  SettingsState s = LoadConfigState();

  EXPECT_EQ(ReadFile(Ini()), WithPf(kCreated));
  struct stat st;
  ASSERT_EQ(::stat(Ini().c_str(), &st), 0);
  // Masking with 07777 drops the file-type bits, so only the permission and special bits are
  // compared: the file must be readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(std::filesystem::is_directory(Pf("tools")));
  EXPECT_TRUE(std::filesystem::is_directory(Pf("ISO")));

  EXPECT_TRUE(s.Created);
  EXPECT_FALSE(s.CreateFailed);
  EXPECT_EQ(s.IsoFolder, Pf("ISO"));
  EXPECT_EQ(IsoFolder, Pf("ISO"));
  EXPECT_EQ(s.TempFolder, Pf("Temp"));
  EXPECT_TRUE(DirectExtract);
  EXPECT_EQ(s.NumDL, 1);
  // The created text has no textsize key, so no size is reported as present.
  EXPECT_FALSE(s.TextSizePresent);
  EXPECT_TRUE(s.MenuISOTimeUse && s.MenuUSBTimeUse && s.MenuUSBEFI && s.MenuUSBPersistenceOn && s.MenuUSBEstDir &&
              s.MenuUSBRWiso && s.MenuDownRepo && s.MenuQEMU64bit && s.MenuDown20);
  EXPECT_FALSE(s.MenuISOShutd || s.MenuUSBuseoldgrub || s.MenuUSBHideHD || s.MenuUSBNTFS || s.MenuBLEn ||
               s.MenuDown50 || s.MenuDown100 || s.MenuQEMUF12 || s.MenuQEMUKVM || s.MenuQEMUEnVHD ||
               s.MenuQEMUEnVHDEnabled || s.MenuQEMUUseVHD || s.MenuQEMUUseVHDEnabled);

  // Reading the new file at the next start changes nothing in it.
  SettingsState again = LoadConfigState();
  // A second load must leave the created text unchanged byte for byte, so every default it writes
  // is a value it accepts without repair.
  EXPECT_EQ(ReadFile(Ini()), WithPf(kCreated));
  EXPECT_FALSE(again.Created);
  EXPECT_TRUE(again.MenuUSBEFI);
  EXPECT_TRUE(again.MenuQEMU64bit);
  EXPECT_TRUE(again.MenuDown20);
  EXPECT_TRUE(again.DisableMenuUSBDisabKestrun);
  EXPECT_EQ(again.NumDL, 0);
  EXPECT_EQ(again.Uefi, "GRUB2");
}

// Removing CFG makes the write fail. The load then reports both Created and CreateFailed, while
// the default values stay in memory and in the globals.
TEST_F(SettingsTest, CreationThatCannotWriteAsksForTheWarning) {
  std::filesystem::remove_all(Pf("CFG"));
  SettingsState s = LoadConfigState();
  EXPECT_TRUE(s.Created);
  EXPECT_TRUE(s.CreateFailed);
  EXPECT_FALSE(Exists(Ini()));
  EXPECT_EQ(IsoFolder, Pf("ISO"));  // the program goes on with the values in memory
  EXPECT_TRUE(DirectExtract);
  EXPECT_EQ(s.NumDL, 1);
}

TEST_F(SettingsTest, RepairsFoldersThatNoLongerExist) {
  // All three folders named here are missing, and UEFI is empty.
  WriteFile(Ini(), WithPf("[File]\nListFolder=PF/lists-gone\n\n[Settings]\nISO_directory=PF/iso-gone\nUEFI=\n\n"
                          "[USB]\nTempFolder=PF/temp-gone\n"));
  SettingsState s = LoadConfigState();
  // Each missing folder is replaced by its default and the empty UEFI by GRUB2, and keys stay in
  // their own section. A [Qemu] section with the three virtual-disk keys is appended even though
  // the file had none.
  EXPECT_EQ(ReadFile(Ini()), WithPf("[File]\nListFolder=PF\n\n[Settings]\nISO_directory=PF/ISO\nUEFI=GRUB2\n\n"
                                    "[USB]\nTempFolder=PF/Temp\n\n"
                                    "[Qemu]\nPositionVirtualHD=\nEnableVHD=0\nUseVHDhda=0\n"));
  EXPECT_TRUE(std::filesystem::is_directory(Pf("ISO")));
  EXPECT_EQ(s.IsoFolder, Pf("ISO"));
  EXPECT_EQ(IsoFolder, Pf("ISO"));
  EXPECT_EQ(s.TempFolder, Pf("Temp"));
  EXPECT_EQ(s.Uefi, "GRUB2");
}

// Folders that exist are kept as written, and the default ISO folder is never made, as the last
// check shows.
TEST_F(SettingsTest, KeepsFoldersThatExist) {
  std::filesystem::create_directories(Pf("mine/iso"));
  std::filesystem::create_directories(Pf("mine/tmp"));
  WriteFile(Ini(), WithPf("[Settings]\nISO_directory=PF/mine/iso\nUEFI=REFIND\n[USB]\nTempFolder=PF/mine/tmp\n"));
  SettingsState s = LoadConfigState();
  EXPECT_EQ(IsoFolder, Pf("mine/iso"));
  EXPECT_EQ(s.TempFolder, Pf("mine/tmp"));
  EXPECT_EQ(s.Uefi, "REFIND");
  EXPECT_FALSE(Exists(Pf("ISO")));
}

TEST_F(SettingsTest, VirtualDisk) {
  // A missing disk file clears its three keys in place.
  WriteFile(Ini(), "[Qemu]\nPositionVirtualHD=/nowhere/disk.qcow2\nEnableVHD=1\nUseVHDhda=1\nVGA=std\n");
  SettingsState s = LoadConfigState();
  // VGA=std survives because only the three disk keys are rewritten. A [Settings] section with the
  // default ISO folder and UEFI is appended after [Qemu].
  EXPECT_EQ(ReadFile(Ini()), WithPf("[Qemu]\nPositionVirtualHD=\nEnableVHD=0\nUseVHDhda=0\nVGA=std\n\n"
                                    "[Settings]\nISO_directory=PF/ISO\nUEFI=GRUB2\n"));
  EXPECT_EQ(s.VirtualHDPath, "");
  EXPECT_FALSE(s.MenuQEMUEnVHD || s.MenuQEMUEnVHDEnabled || s.MenuQEMUUseVHD || s.MenuQEMUUseVHDEnabled);

  // An existing disk enables its items; the flags check them.
  WriteFile(Pf("disk.raw"), "x");
  // The disk file exists and both flags are 1. The two ...Enabled items follow the disk's
  // existence, and the two checked items follow the flags.
  WriteFile(Ini(), WithPf("[Qemu]\nPositionVirtualHD=PF/disk.raw\nEnableVHD=1\nUseVHDhda=1\n"));
  s = LoadConfigState();
  EXPECT_EQ(s.VirtualHDPath, Pf("disk.raw"));
  EXPECT_TRUE(s.MenuQEMUEnVHDEnabled && s.MenuQEMUEnVHD && s.MenuQEMUUseVHDEnabled && s.MenuQEMUUseVHD);

  // EnableVHD=0 with UseVHDhda absent: the enable item stays available but unchecked, and neither
  // use item is set.
  WriteFile(Ini(), WithPf("[Qemu]\nPositionVirtualHD=PF/disk.raw\nEnableVHD=0\n"));
  s = LoadConfigState();
  EXPECT_TRUE(s.MenuQEMUEnVHDEnabled);
  EXPECT_FALSE(s.MenuQEMUEnVHD || s.MenuQEMUUseVHDEnabled || s.MenuQEMUUseVHD);
}

TEST_F(SettingsTest, CheckMarksFromTheFile) {
  struct Case {
    const char* wait_new;  // nullptr: key absent
    bool d20, d50, d100;
  };
  // Only 20, 50 and 100 check an item. An absent key and the non-number abc both fall back to 20,
  // while 30, a number outside the three, checks none.
  for (const Case& c : {Case{nullptr, true, false, false}, Case{"20", true, false, false}, Case{"50", false, true, false},
                        Case{"100", false, false, true}, Case{"30", false, false, false},
                        Case{"abc", true, false, false}}) {
    SCOPED_TRACE(c.wait_new ? c.wait_new : "absent");
    WriteFile(Ini(), std::string("[Download]\n") + (c.wait_new ? std::string("wait_new=") + c.wait_new + "\n" : ""));
    SettingsState s = LoadConfigState();
    EXPECT_EQ(s.MenuDown20, c.d20);
    EXPECT_EQ(s.MenuDown50, c.d50);
    EXPECT_EQ(s.MenuDown100, c.d100);
  }

  // Absent keys take the reading defaults, which differ from the created file
  // for 64bit and the EFI option.
  WriteFile(Ini(), "[Settings]\nUEFI=GRUB2\n");
  SettingsState s = LoadConfigState();
  EXPECT_FALSE(s.MenuQEMU64bit);
  EXPECT_FALSE(s.MenuUSBEFI);
  EXPECT_TRUE(s.MenuISOTimeUse && s.MenuUSBTimeUse && s.MenuUSBPersistenceOn && s.MenuUSBRWiso && s.MenuUSBEstDir);
  EXPECT_TRUE(DirectExtract);

  // Hand-written values: "true" is false, "10" is true; section names in any case.
  WriteFile(Ini(),
            "[usb]\nHideHD=10\nNTFS=true\ndirectEx=0\nEFImenu=1\nold_grub=1\n[QEMU]\nKVM=1\nF12menu=yes\n"
            "[settings]\ntextsize=14\n");
  // Sections written as [usb], [QEMU] and [settings] are still found. HideHD=10 reads as true,
  // while NTFS=true and F12menu=yes read as false. directEx=0 clears both DirectExtract and
  // MenuUSBEstDir.
  s = LoadConfigState();
  EXPECT_TRUE(s.MenuUSBHideHD);
  EXPECT_FALSE(s.MenuUSBNTFS);
  EXPECT_FALSE(DirectExtract);
  EXPECT_FALSE(s.MenuUSBEstDir);
  EXPECT_TRUE(s.MenuUSBEFI);
  EXPECT_TRUE(s.MenuUSBuseoldgrub);
  EXPECT_TRUE(s.MenuQEMUKVM);
  EXPECT_FALSE(s.MenuQEMUF12);
  EXPECT_TRUE(s.TextSizePresent);
  EXPECT_EQ(s.TextSize, 14);

  WriteFile(Ini(), "[Settings]\ntextsize=big\n");
  s = LoadConfigState();
  EXPECT_TRUE(s.TextSizePresent);
  // A textsize that is present but not a number gives 10.
  EXPECT_EQ(s.TextSize, 10);

  // A size larger than the window can show is its largest size.
  for (const char* big : {"500", "2147483647"}) {
    WriteFile(Ini(), std::string("[Settings]\ntextsize=") + big + "\n");
    // 500 and the largest 32-bit int both come out as 24.
    EXPECT_EQ(LoadConfigState().TextSize, 24) << big;
  }
}

TEST_F(SettingsTest, Accessors) {
  // With no file, a read returns the given default, and the next line shows that it creates
  // nothing.
  EXPECT_EQ(ReadSettingInteger("Qemu", "memoryRAM", 1024), 1024);  // no file: defaults
  EXPECT_FALSE(SettingsFileExists());
  WriteSettingInteger("Qemu", "memoryRAM", 2048);
  WriteSettingBool("Download", "proxy", true);
  WriteSetting("Download", "proxy_pass", "secret");
  EXPECT_TRUE(SettingsFileExists());
  EXPECT_EQ(SettingsPath(), Pf("CFG/VELNO.ini"));
  struct stat st;
  ASSERT_EQ(::stat(Ini().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The section and key are written here in other cases than at the write, and the value is still
  // found.
  EXPECT_EQ(ReadSettingInteger("QEmu", "MEMORYRAM", 1), 2048);
  EXPECT_TRUE(ReadSettingBool("download", "proxy", false));
  EXPECT_EQ(ReadSettingString("Download", "proxy_pass"), "secret");
  EXPECT_TRUE(SettingExists("Download", "proxy_pass"));
  DeleteSetting("Download", "proxy_pass");
  EXPECT_FALSE(SettingExists("Download", "proxy_pass"));
  // proxy_pass is gone from the text. The sections appear in the order they were first written,
  // with one blank line between them.
  EXPECT_EQ(ReadFile(Ini()), "[Qemu]\nmemoryRAM=2048\n\n[Download]\nproxy=1\n");
}

}  // namespace
}  // namespace velno
