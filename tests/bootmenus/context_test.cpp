/*
 * Checks how MenuContext's three factories (drive creation, image creation, drive update) settle
 * the roots, the main menu file, the menu folder and the settings section and keys for each kind
 * of menu. It also checks how MenuSources maps a catalogue file name to the list given for it.
 * Each context keeps a pointer to the sink it was made with.
 */
#include "bootmenus/context.h"

#include <gtest/gtest.h>

namespace velno {
namespace {

TEST(MenuContextTest, ThreeContextsSettleRootsFilesAndKeys) {
  LogOnlyMenuSink sink;
  // With the second argument true, menus go straight onto the drive, so both roots are the drive;
  // the missing trailing slash is added to each.
  const MenuContext direct = MenuContext::DriveCreation("/media/u", true, "/pf/Temp", sink);
  EXPECT_EQ(direct.drive_root, "/media/u/");
  EXPECT_EQ(direct.target_root, "/media/u/");
  EXPECT_EQ(direct.main_file, "/media/u/syslinux.cfg");

  // With false, menus are built under "/pf/Temp/" while drive_root still names the drive; the back
  // line still points at "/syslinux.cfg" at the root of the boot medium.
  const MenuContext drive = MenuContext::DriveCreation("/media/u", false, "/pf/Temp", sink);
  EXPECT_EQ(drive.drive_root, "/media/u/");
  EXPECT_EQ(drive.target_root, "/pf/Temp/");
  EXPECT_EQ(drive.main_file, "/pf/Temp/syslinux.cfg");
  EXPECT_EQ(drive.menu_folder, "/pf/Temp/VELNO/");
  EXPECT_EQ(drive.back_line, "APPEND /syslinux.cfg");
  EXPECT_EQ(drive.timeout_section, "USB");
  EXPECT_EQ(drive.timeout_use_key, "TimeoutUseUSB");
  EXPECT_EQ(drive.timeout_key, "TimeoutUSB");
  EXPECT_EQ(drive.menu_rule, "PathMenuUSB");
  EXPECT_TRUE(drive.IsDrive() && drive.IsCreation() && !drive.IsUpdate());

  // An image has no drive, so drive_root is empty, the main file is isolinux.cfg and every key and
  // section uses ISO instead of USB.
  const MenuContext image = MenuContext::ImageCreation("/pf/Temp", sink);
  EXPECT_EQ(image.drive_root, "");
  EXPECT_EQ(image.main_file, "/pf/Temp/isolinux.cfg");
  EXPECT_EQ(image.menu_folder, "/pf/Temp/VELNO/");
  EXPECT_EQ(image.back_line, "APPEND /isolinux.cfg");
  EXPECT_EQ(image.timeout_section, "ISO");
  EXPECT_EQ(image.timeout_use_key, "TimeoutUseISO");
  EXPECT_EQ(image.timeout_key, "TimeoutISO");
  EXPECT_EQ(image.menu_rule, "PathMenuISO");
  EXPECT_TRUE(image.IsImage() && !image.IsDrive());

  // An update writes straight onto the drive and reads the same USB keys as drive creation.
  const MenuContext update = MenuContext::DriveUpdate("/media/u", sink);
  EXPECT_EQ(update.target_root, "/media/u/");
  EXPECT_EQ(update.main_file, "/media/u/syslinux.cfg");
  EXPECT_EQ(update.menu_folder, "/media/u/VELNO/");
  EXPECT_EQ(update.menu_rule, "PathMenuUSB");
  EXPECT_TRUE(update.IsUpdate() && update.IsDrive() && !update.IsCreation());
  EXPECT_EQ(update.sink, &sink);
}

// ListOfCatalogue returns the pointer set for the catalogue whose file name matches exactly, case
// included; a list left unset gives null.
TEST(MenuContextTest, SourcesFindListsByCatalogueFile) {
  auto item = std::make_shared<Software>();
  item->SetID("x");
  SoftwareList av{item}, win;
  MenuSources s;
  s.av = &av;
  s.win = &win;
  EXPECT_EQ(s.ListOfCatalogue("ZAM_AVR.xml"), &av);
  EXPECT_EQ(s.ListOfCatalogue(kMenuWindowsCatalogue), &win);
  EXPECT_EQ(s.ListOfCatalogue("ZAM_UTI.xml"), nullptr);  // not given
  EXPECT_EQ(s.ListOfCatalogue("zam_avr.xml"), nullptr);  // exact names only
  // FindById searches the given list by ID, and a null list gives null instead of failing.
  EXPECT_EQ(MenuSources::FindById(&av, "x"), item);
  EXPECT_EQ(MenuSources::FindById(&av, "y"), nullptr);
  EXPECT_EQ(MenuSources::FindById(nullptr, "x"), nullptr);
}

}  // namespace
}  // namespace velno
