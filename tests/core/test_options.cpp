// The option menus: what each item writes and which state it gives back.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/globals.h"
#include "core/helpers.h"
#include "core/housekeeping.h"
#include "core/options.h"
#include "core/settings.h"
#include "test_support.h"

namespace velno {
namespace {

namespace fs = std::filesystem;
using test::ScriptedUi;
using test::WriteFile;

// Each test gets a fresh program folder from ProgramFolderTest; ui_ holds the scripted answers and
// texts that the dialogs take in order, and records every message shown, as the tests below read
// it.
class OptionsTest : public test::ProgramFolderTest {
 protected:
  void SetUp() override {
    ProgramFolderTest::SetUp();
    // Settings are stored in CFG/VELNO.ini, so its folder must exist before any option writes a
    // key.
    fs::create_directories(Pf("CFG"));
  }
  ScriptedUi ui_;
};

// ToggleOption takes the current check mark and returns the new one: false writes "1" and returns
// true, true writes "0" and returns false. ToggleDirectExtract flips the global DirectExtract and
// stores it under USB/directEx.
TEST_F(OptionsTest, ATogglesWritesTheOppositeOfItsCheckMark) {
  EXPECT_TRUE(ToggleOption("USB", "RWiso", false));
  EXPECT_EQ(ReadSettingString("USB", "RWiso", ""), "1");
  EXPECT_FALSE(ToggleOption("USB", "RWiso", true));
  EXPECT_EQ(ReadSettingString("USB", "RWiso", ""), "0");
  DirectExtract = true;
  EXPECT_FALSE(ToggleDirectExtract());
  EXPECT_FALSE(DirectExtract);
  EXPECT_EQ(ReadSettingString("USB", "directEx", ""), "0");
}

// A setting that cannot be stored leaves the option as it was, so the menu's
// check mark and the creation's mode still agree.
TEST_F(OptionsTest, DirectExtractionStaysWhenItsSettingCannotBeWritten) {
  // A folder at the settings file's path, with an entry inside it, makes the write throw;
  // DirectExtract still reads true afterwards, so the global must change only once the write has
  // succeeded.
  fs::create_directories(Pf("CFG/VELNO.ini/in-the-way"));
  DirectExtract = true;
  EXPECT_ANY_THROW(ToggleDirectExtract());
  EXPECT_TRUE(DirectExtract);
}

TEST_F(OptionsTest, TextSizeSteps) {
  struct Case {
    const char* stored;  // nullptr: no key
    bool increase;
    int expect;
  };
  // Worked cases: "23" + gives 24, and "24" + stays 24, the upper bound. "2147483647" + gives 24
  // without overflowing. "500" - gives 22, one step down from 24 rather than from 500. A missing
  // key gives 10 or 12.
  const Case cases[] = {
      {"24", true, 24}, {"23", true, 24}, {"2", false, 2},   {"3", false, 1},  {"1", false, 2},
      {nullptr, false, 10}, {nullptr, true, 12}, {"abc", true, 12}, {"abc", false, 8}, {"0", false, 2},
      {"2147483647", true, 24}, {"500", false, 22},  // from the largest size the window shows, never past it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stored ? c.stored : "(none)") + (c.increase ? " +" : " -"));
    // Removing the settings file starts each case from a missing key.
    fs::remove(Pf("CFG/VELNO.ini"));
    if (c.stored) WriteSetting("Settings", "textsize", c.stored);
    // The new size is both returned and stored; reading it back with -1 as the default shows that
    // the key was written.
    EXPECT_EQ(c.increase ? FontSizeIncrease() : FontSizeDecrease(), c.expect);
    EXPECT_EQ(ReadSettingInteger("Settings", "textsize", -1), c.expect);
  }
  // FontSizeFixed stores and returns its argument; FontSizeReset returns 0 and removes the key
  // altogether.
  EXPECT_EQ(FontSizeFixed(8), 8);
  EXPECT_EQ(FontSizeReset(), 0);
  EXPECT_FALSE(SettingExists("Settings", "textsize"));
}

// Turning the EFI menu on swaps the kToolsSize base for kToolsSizeEfi in both totals and keeps the
// extra 5000 and 3000. Turning it off gives back exactly the starting totals.
TEST_F(OptionsTest, EfiToggleMovesBothTotalsAndBack) {
  SelectionTotals t{kToolsSize + 5000, kToolsSize + 3000};
  EfiToggle on = ToggleEfiMenu(false, t, false);
  EXPECT_TRUE(on.on);
  EXPECT_EQ(ReadSettingString(kEfiMenuSection, kEfiMenuKey, ""), "1");
  EXPECT_EQ(on.totals.SelectionSize, kToolsSizeEfi + 5000);
  EXPECT_EQ(on.totals.MissingSize, kToolsSizeEfi + 3000);
  EfiToggle off = ToggleEfiMenu(true, on.totals, false);
  EXPECT_FALSE(off.on);
  EXPECT_EQ(ReadSettingString(kEfiMenuSection, kEfiMenuKey, ""), "0");
  EXPECT_EQ(off.totals.SelectionSize, t.SelectionSize);
  EXPECT_EQ(off.totals.MissingSize, t.MissingSize);
}

TEST_F(OptionsTest, EfiToggleOnADriveThatCarriesTheSystemNeverGoesBelowZero) {
  // Such a drive's missing size holds no base: only the images not on it.
  SelectionTotals t{kToolsSizeEfi + 100, 100};
  // With the last argument true, MissingSize 100 holds no base, so it stays 100 instead of 100 -
  // kToolsSizeEfi; SelectionSize still swaps kToolsSizeEfi for kToolsSize.
  EfiToggle off = ToggleEfiMenu(true, t, true);
  EXPECT_EQ(off.totals.MissingSize, 100);
  EXPECT_EQ(off.totals.SelectionSize, kToolsSize + 100);
}

TEST_F(OptionsTest, NeededSpaceColour) {
  SelectionTotals t{kToolsSize, 1000};
  // A free space of -1 gives the Default colour. 1023 is red and 1024 is green: 1024 is the 1000
  // missing plus the 24 passed. The caption is the formatted SelectionSize plus 24.
  EXPECT_EQ(NeededSpaceLabel(t, 24, -1).colour, NeededSpaceColour::Default);
  EXPECT_EQ(NeededSpaceLabel(t, 24, 1023).colour, NeededSpaceColour::Red);
  EXPECT_EQ(NeededSpaceLabel(t, 24, 1024).colour, NeededSpaceColour::Green);
  EXPECT_EQ(NeededSpaceLabel(t, 24, 0).caption, FormatByteSize(kToolsSize + 24));
}

TEST_F(OptionsTest, UefiManagerAsksFirst) {
  // The answers are used in order. No to rEFInd returns nullopt and writes nothing. Yes to Clover
  // stores "CLOVER" and returns the done message. Each choice shows one confirmation.
  ui_.answers = {MsgAnswer::No, MsgAnswer::Yes};
  EXPECT_EQ(ChooseUefiManager(UefiManager::Refind), std::nullopt);
  EXPECT_FALSE(SettingExists("Settings", "UEFI"));
  EXPECT_EQ(ChooseUefiManager(UefiManager::Clover), "Clover UEFI All done!");
  EXPECT_EQ(ReadSettingString("Settings", "UEFI", ""), "CLOVER");
  ASSERT_EQ(ui_.shown.size(), 2u);
  EXPECT_EQ(ui_.shown[0].title, "Confirmation choice");
  EXPECT_EQ(ui_.shown[0].text, "Are you sure you want to choose rEFInd UEFI ?");
  EXPECT_EQ(ui_.shown[1].text,
            "Are you sure you want to choose Clover UEFI ?\n"
            "Clover is not part of this build: GRUB2 stays in use as the UEFI boot manager.");
}

TEST_F(OptionsTest, CompanionOptionWritesItsEntry) {
  // The stored value is the opposite of the returned state: false returns true but writes "0".
  EXPECT_TRUE(ToggleCompanion(false));
  EXPECT_EQ(ReadSettingString(kCompanionSection, kCompanionKey, ""), "0");
  EXPECT_FALSE(ToggleCompanion(true));
  EXPECT_EQ(ReadSettingString(kCompanionSection, kCompanionKey, ""), "1");
}

TEST_F(OptionsTest, TemporaryFolderChoice) {
  fs::create_directories(Pf("Temp"));
  fs::create_directories(Pf("bad dir"));
  // The texts answer the two folder dialogs in turn. Picking the stored folder shows only the
  // dialog itself. "bad dir" is refused, and neither call writes USB/TempFolder.
  ui_.texts = {Pf("Temp"), Pf("bad dir")};
  EXPECT_EQ(ChangeTempFolder(), std::nullopt);  // the stored folder again: nothing, no check message
  EXPECT_EQ(ui_.shown.size(), 1u);
  EXPECT_EQ(ui_.shown[0].title, "Choose Temp folder");
  EXPECT_EQ(ui_.shown[0].text, Pf("Temp"));
  EXPECT_EQ(ChangeTempFolder(), std::nullopt);  // refused by the path check
  EXPECT_FALSE(SettingExists("USB", "TempFolder"));
}

// VELNO empties its temporary folder before every job: only an empty folder
// of its own may become one, and "Delete temporary files" then empties it.
TEST_F(OptionsTest, TemporaryFolderChoiceTakesOnlyAnEmptyFolderOfItsOwn) {
  test::TempDir outside;
  WriteFile(outside / "mine/letter.txt", "dear");
  fs::create_directories(outside / "top/ISO");
  fs::create_directories(outside / "work");
  fs::create_directories(Pf("Other"));
  // IsoFolder is a global shared by the tests, so it is saved here and put back at the end.
  const std::string saved_iso_folder = IsoFolder;
  IsoFolder = outside / "top/ISO";
  const struct {
    std::string folder, reason;
  } refused[] = {
      {outside / "mine", "a folder that already holds files"},
      {outside / "top", "a folder above the image folder"},
      {outside / "top/ISO", "the image folder"},
      {Pf("Other"), "inside the program folder"},
      {ProgramFolder, "the program folder"},
      {"/", "the root folder"},
  };
  // Each refused folder shows the dialog and then a second message with its reason, writes no
  // setting and lays down no marker; letter.txt is still untouched after the loop.
  for (const auto& c : refused) {
    ui_.texts = {c.folder};
    ui_.shown.clear();
    EXPECT_EQ(ChangeTempFolder(), std::nullopt) << c.folder;
    ASSERT_EQ(ui_.shown.size(), 2u) << c.folder;
    EXPECT_EQ(ui_.shown[1].text,
              c.folder + " cannot be the temporary folder: it is " + c.reason + ". Choose an empty folder.");
    EXPECT_FALSE(SettingExists("USB", "TempFolder"));
    EXPECT_FALSE(test::Exists(c.folder + "/" + kTempMarkerName)) << c.folder;
  }
  EXPECT_EQ(test::ReadFile(outside / "mine/letter.txt"), "dear");

  // An empty folder is taken: the setting is stored and the marker kTempMarkerName is placed in
  // it. DeleteTempFiles then removes the job's VELNO subfolder.
  ui_.texts = {outside / "work"};
  EXPECT_EQ(ChangeTempFolder(), outside / "work");
  EXPECT_EQ(ReadSettingString("USB", "TempFolder", ""), outside / "work");
  EXPECT_TRUE(test::Exists(outside / ("work/" + std::string(kTempMarkerName))));
  WriteFile(outside / "work/VELNO/left.cfg", "x");
  EXPECT_EQ(DeleteTempFiles(outside / "work"), "temp files deleted");
  EXPECT_FALSE(test::Exists(outside / "work/VELNO"));

  // A folder VELNO marked before is taken back even with files of a job in it.
  ui_.texts = {Pf("Temp"), outside / "work"};
  // Switching to Temp and back to work shows that the marker lets work be chosen again even though
  // left.cfg makes it non-empty.
  fs::create_directories(Pf("Temp"));
  EXPECT_EQ(ChangeTempFolder(), Pf("Temp"));
  WriteFile(outside / "work/VELNO/left.cfg", "x");
  EXPECT_EQ(ChangeTempFolder(), outside / "work");
  IsoFolder = saved_iso_folder;
}

TEST_F(OptionsTest, VirtualDisk) {
  // nullopt stands for a cancelled dialog: the result is nullopt and EnableVHD is not written.
  ui_.texts = {std::nullopt, Pf("disk.qcow2")};
  EXPECT_EQ(ChooseVirtualDisk(), std::nullopt);
  EXPECT_FALSE(SettingExists("Qemu", "EnableVHD"));
  EXPECT_EQ(ChooseVirtualDisk(), Pf("disk.qcow2"));
  EXPECT_EQ(ReadSettingString("Qemu", "PositionVirtualHD", ""), Pf("disk.qcow2"));
  EXPECT_EQ(VirtualDiskAfterBuild(), Pf("disk.qcow2"));
  WriteSetting("Qemu", "UseVHDhda", "1");
  // Turning the disk off also clears UseVHDhda, after which VirtualDiskAfterBuild returns nullopt.
  EXPECT_FALSE(ToggleVirtualDisk(true));
  EXPECT_EQ(ReadSettingString("Qemu", "EnableVHD", ""), "0");
  EXPECT_EQ(ReadSettingString("Qemu", "UseVHDhda", ""), "0");
  EXPECT_EQ(VirtualDiskAfterBuild(), std::nullopt);
  EXPECT_TRUE(ToggleVirtualDisk(false));
  EXPECT_EQ(ReadSettingString("Qemu", "EnableVHD", ""), "1");
}

}  // namespace
}  // namespace velno
