// The window shell's rules: caption during a job, drive bar, elapsed time,
// page selector and hover, hints, font lists, and the controls of long jobs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>

#include "core/controls.h"
#include "core/helpers.h"
#include "core/messages.h"
#include "core/shell.h"
#include "test_support.h"

namespace velno {
namespace {

TEST(Shell, CaptionDuringAFileCopy) {
  EXPECT_EQ(ProgressCaption(42, 100, "VELNO 4.0.0"), "42% VELNO 4.0.0");
  EXPECT_EQ(ProgressCaption(100, 100, "T"), "100% T");
  // The percent is position over maximum, rounded: 2 of 3 is 66.7, shown as 67.
  EXPECT_EQ(ProgressCaption(2, 3, "T"), "67% T");
  // A position above the maximum, or below zero, gives no caption at all.
  EXPECT_EQ(ProgressCaption(101, 100, "T"), std::nullopt);
  EXPECT_EQ(ProgressCaption(-1, 100, "T"), std::nullopt);
  EXPECT_EQ(ProgressCaption(5, 0, "T"), std::nullopt);  // a maximum of 0 does not divide
}

TEST(Shell, DriveUsageBar) {
  // The values are bytes, and the bar's maximum and position are divided by 1000, so 8000000000
  // gives 8000000. 1048575 bytes, one short of 1 MiB, give position 0 and a used figure of 0 in
  // the hint.
  UsedSpaceView a = UsedSpace(1048575, 8000000000LL);
  EXPECT_EQ(a.maximum, 8000000);
  EXPECT_EQ(a.position, 0);
  EXPECT_EQ(a.hint, "0/" + FormatByteSize(8000000000.0));
  UsedSpaceView b = UsedSpace(1048576, 8000000000LL);
  // 1048576 / 1000 is 1048.576, rounded up to 1049. From 1 MiB on, the hint shows the formatted
  // used size.
  EXPECT_EQ(b.position, 1049);
  EXPECT_EQ(b.hint, FormatByteSize(1048576) + "/" + FormatByteSize(8000000000.0));
}

TEST(Shell, ElapsedTimeAndCounter) {
  using std::chrono::seconds;
  EXPECT_EQ(ElapsedText(seconds(0)), "00:00:00");
  // 3661 seconds is 1 hour, 1 minute and 1 second.
  EXPECT_EQ(ElapsedText(seconds(3661)), "01:01:01");
  EXPECT_EQ(ElapsedText(seconds(90000)), "25:00:00");  // a job past midnight keeps counting
  EXPECT_EQ(DownloadCounterText(2, 5), "2/5");
  // With a total of 0, only the count is shown, without a slash.
  EXPECT_EQ(DownloadCounterText(0, 0), "0");
}

TEST(Shell, PageSelectorHighlights) {
  PageSelector s;
  // The Windows page is crossed out before any click, and it keeps its red diagonal cross through
  // everything that follows.
  s.CrossOutWindows();
  s.Click(Page::AV);
  EXPECT_EQ(s.Shape(Page::AV), (Brush{BrushStyle::Solid, kColourSelected}));
  // Hover on the current page changes nothing.
  s.Enter(Page::AV);
  s.Leave(Page::AV);
  EXPECT_EQ(s.Shape(Page::AV), (Brush{BrushStyle::Solid, kColourSelected}));
  // Enter then click: selected; the following leave keeps it.
  s.Enter(Page::UT);
  EXPECT_EQ(s.Shape(Page::UT), (Brush{BrushStyle::Solid, kColourHover}));
  s.Click(Page::UT);
  s.Leave(Page::UT);
  EXPECT_EQ(s.Shape(Page::UT), (Brush{BrushStyle::Solid, kColourSelected}));
  // Selecting UT clears AV's brush, so only one page is solid at a time.
  EXPECT_EQ(s.Shape(Page::AV).style, BrushStyle::Clear);
  // Enter and leave on another page: clear, keeping the hover colour.
  s.Enter(Page::LNX);
  s.Leave(Page::LNX);
  EXPECT_EQ(s.Shape(Page::LNX), (Brush{BrushStyle::Clear, kColourHover}));
  // The Windows page shows no hover, and other clicks leave its cross.
  s.Enter(Page::WIN);
  s.Click(Page::REP);
  EXPECT_EQ(s.Shape(Page::WIN), (Brush{BrushStyle::DiagCross, kColourRed}));
  // Counts the solid brushes over every page but WIN, to check that the last click left exactly
  // one page selected.
  int solid = 0;
  for (Page p : {Page::AV, Page::UT, Page::LNX, Page::EX, Page::DL, Page::REP})
    solid += s.Shape(p).style == BrushStyle::Solid;
  EXPECT_EQ(solid, 1);
  EXPECT_EQ(s.Current(), Page::REP);
}

TEST(Shell, CommandButtonHoverChangesOnlyTheColour) {
  // Enter and leave change only the colour, and the Clear style stays as it was.
  Brush cleared{BrushStyle::Clear, kColourWhite};
  CommandButtonEnter(cleared);
  EXPECT_EQ(cleared, (Brush{BrushStyle::Clear, kColourHover}));
  CommandButtonLeave(cleared);
  EXPECT_EQ(cleared, (Brush{BrushStyle::Clear, kColourWhite}));
}

class HintTest : public test::ProgramFolderTest {
 protected:
  void TearDown() override {
    // Translations set by a test are reset before the program folder goes, so the next test sees
    // the default texts.
    ResetTranslations();
    ProgramFolderTest::TearDown();
  }
  // Returns the text given for the named control, or "(none)" when the list has no entry for it.
  static std::string Hint(const std::vector<std::pair<std::string, std::string>>& h, const std::string& name) {
    for (const auto& [n, t] : h)
      if (n == name) return t;
    return "(none)";
  }
};

TEST_F(HintTest, HintsFollowTheFormatGuard) {
  auto h = HintTexts("/data/iso");
  EXPECT_EQ(Hint(h, "creaUSB"), "Create VELNO USB");
  EXPECT_EQ(Hint(h, "creaISO"), "Create VELNO ISO");
  EXPECT_EQ(Hint(h, "ImageTestUSB"), "Test USB with QEMU");
  EXPECT_EQ(Hint(h, "ISOfold"), "Choose ISO folder\n\rCurrent path=/data/iso");
  EXPECT_EQ(Hint(h, "StopDL5"), "Stop single download");

  // With these two translations set, HintTexts returns no entry for creaISO or ImageTestISO, while
  // creaUSB keeps its English text.
  SetMsgTranslation("rscreatevelno", "Crea VELNO");
  SetMsgTranslation("rstestqemu", "Prova %d");
  h = HintTexts("/data/iso");
  EXPECT_EQ(Hint(h, "creaUSB"), "Create VELNO USB");
  EXPECT_EQ(Hint(h, "creaISO"), "(none)");  // keeps its previous hint
  EXPECT_EQ(Hint(h, "ImageTestISO"), "(none)");
  std::string log = test::TodaysLog();
  // Both the start and the end of the hint load are logged.
  EXPECT_NE(log.find("Start LoadHint"), std::string::npos);
  EXPECT_NE(log.find("End LoadHint"), std::string::npos);
}

TEST(Shell, TextSizeReachesNinetyControls) {
  const auto& names = FontSizeControls();
  EXPECT_EQ(names.size(), 90u);
  // Turning the names into a set checks that the 90 names hold no duplicates.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 90u);
}

TEST(Shell, CatalogueDatesForTheAboutBox) {
  // The stored form year-month-day hour.minute becomes day/month/year hour:minute. A month of 13,
  // or a date already in the shown form, gives nothing.
  EXPECT_EQ(CatalogueDateCaption("2024-05-12 10.30"), "12/05/2024 10:30");
  EXPECT_EQ(CatalogueDateCaption("2024-13-12 10.30"), std::nullopt);
  EXPECT_EQ(CatalogueDateCaption("12/05/2024"), std::nullopt);
}

bool Has(const std::vector<ControlChange>& plan, const std::string& name, ControlOp op) {
  // True when the plan holds this exact pair of control name and operation.
  return std::find(plan.begin(), plan.end(), ControlChange{name, op}) != plan.end();
}

TEST(Controls, DisableByWorkMode) {
  // Both modes disable the same common controls. USB mode also disables its test and partition
  // items and clears their shapes.
  auto usb = DisableControlsPlan("USB");
  auto iso = DisableControlsPlan("ISO");
  for (const char* n : {"runDL", "searchUSB", "USBCombo", "creaISO", "creaUSB", "MenuISOCrea", "MenuUSBCrea", "MenuHelp",
                        "MenuFileDeleteTemp", "MenuFileChooseISO", "ISOfold", "MenuDownFolder", "MenuUSBChangeTemp",
                        "MenuFileCheckFunct"}) {
    EXPECT_TRUE(Has(usb, n, ControlOp::Disable)) << n;
    EXPECT_TRUE(Has(iso, n, ControlOp::Disable)) << n;
  }
  EXPECT_TRUE(Has(usb, "ShaperunDL", ControlOp::BrushClear));
  EXPECT_TRUE(Has(usb, "ImageTestUSB", ControlOp::Disable));
  EXPECT_TRUE(Has(usb, "MenuUSBPartition", ControlOp::Disable));
  EXPECT_TRUE(Has(usb, "ShapeTestUSB", ControlOp::BrushClear));
  EXPECT_FALSE(Has(iso, "ImageTestUSB", ControlOp::Disable));
  EXPECT_FALSE(Has(usb, "MenuUSBFormat", ControlOp::Disable));
  // Any mode other than USB gets a plan of the same size as ISO's.
  EXPECT_EQ(DisableControlsPlan("anything").size(), iso.size());
}

TEST(Controls, EnableByWorkModeAndDrive) {
  // In ISO mode with "USB" as the drive, the USB create menu stays off. A drive name such as sdb1
  // turns it on.
  auto iso_no_drive = EnableControlsPlan("ISO", "USB");
  EXPECT_FALSE(Has(iso_no_drive, "MenuUSBCrea", ControlOp::Enable));
  EXPECT_TRUE(Has(iso_no_drive, "creaUSB", ControlOp::Enable));
  EXPECT_TRUE(Has(EnableControlsPlan("ISO", "sdb1"), "MenuUSBCrea", ControlOp::Enable));
  auto usb_drive = EnableControlsPlan("USB", "sdb1");
  EXPECT_TRUE(Has(usb_drive, "ImageTestUSB", ControlOp::Enable));
  EXPECT_TRUE(Has(usb_drive, "ShapeTestUSB", ControlOp::BrushSolid));
  EXPECT_TRUE(Has(usb_drive, "MenuUSBFormat", ControlOp::Enable));
  EXPECT_FALSE(Has(usb_drive, "MenuUSBPartition", ControlOp::Enable));
  EXPECT_FALSE(Has(usb_drive, "btnInfoUSB", ControlOp::Enable));
  // In USB mode the test items are enabled only when a drive is named, so an empty drive leaves
  // ImageTestUSB off.
  EXPECT_FALSE(Has(EnableControlsPlan("USB", ""), "ImageTestUSB", ControlOp::Enable));
  EXPECT_TRUE(Has(usb_drive, "ShaperunDL", ControlOp::BrushSolid));
  // These six controls are disabled in both modes, and both modes enable them again.
  for (const char* n : {"MenuFileDeleteTemp", "MenuFileChooseISO", "ISOfold", "MenuDownFolder", "MenuUSBChangeTemp",
                        "MenuFileCheckFunct"}) {
    EXPECT_TRUE(Has(usb_drive, n, ControlOp::Enable)) << n;
    EXPECT_TRUE(Has(iso_no_drive, n, ControlOp::Enable)) << n;
  }
}

}  // namespace
}  // namespace velno
