// The syslinux menus of whole runs, byte for byte, against the golden files
// of tests/bootmenus/golden/ (each case in its own context).
#include <gtest/gtest.h>

#include "bootmenus/syslinux_menu.h"
#include "bootmenus/tools_menu.h"
#include "core/ini.h"
#include "core/messages.h"
#include "menu_fixture.h"

namespace velno::test {
namespace {

// Adds nothing to MenuTest; each case uses the fixture's program folder (Pf), drive, temporary
// target and the sink that collects panel, report and log lines.
class SyslinuxGoldenTest : public MenuTest {};

TEST_F(SyslinuxGoldenTest, EmptyDriveCreationWritesMainAndToolsOnly) {
  WriteFile(Pf("CFG/extra.ini"), "");
  // In drive creation the menus go to the temporary target, which is why the golden check reads
  // Temp() and the drive is expected to stay empty.
  auto ctx = MenuContext::DriveCreation(Drive(), false, Temp(), sink_);
  ASSERT_TRUE(BuildSyslinuxMenu(ctx, MenuSources{}));
  ExpectGolden(Temp(), "01_empty_drive");
  // syslinux.cfg: the standard header (27 lines), the hard-disk entry (6) and
  // "timeout 400", "#", the Tools entry (8) and "#", the reboot block (5) and the
  // F1 line. tools.cfg: the header, the "Tools:" title (3), the back block (4),
  // "#", the back block again, the reboot block and the F1 line.
  EXPECT_EQ(Lines(ReadFile(Temp() + "/syslinux.cfg")).size(), 27u + 6 + 1 + 1 + 8 + 1 + 5 + 1);
  // The main file comes to 27 + 6 + 1 + 1 + 8 + 1 + 5 + 1 = 50 lines and tools.cfg to 27 + 3 + 4 +
  // 1 + 4 + 5 + 1 = 45, the same count the catalogue test expects when no tool entry is written.
  EXPECT_EQ(Lines(ReadFile(Temp() + "/VELNO/tools.cfg")).size(), 27u + 3 + 4 + 1 + 4 + 5 + 1);
  EXPECT_TRUE(Tree(Drive()).empty());
  // Creation puts only the building and built messages in the panel and nothing in the report; the
  // update case below also expects report lines.
  EXPECT_EQ(sink_.panel, (std::vector<std::string>{Msg("rsbuildingmenu"), Msg("rsmenubuilt")}));
  EXPECT_TRUE(sink_.report.empty());
}

TEST_F(SyslinuxGoldenTest, DriveUpdateFromInventory) {
  SoftwareList av{Item("s-av-1", "Rescue Disk", "ZAM_AVR.xml", {}, "Scans the disks"),
                  Item("s-av-2", "Auto One", "ZAM_AVR.xml", {}, "First automenu"),
                  Item("s-av-3", "Auto Two", "ZAM_AVR.xml", {}, "Second automenu")};
  SoftwareList ex{WithTipo(Item("s-ex-1", "My Tool", "ZAM_EXT.xml", {}, "Own tool"), "Utility")};
  SoftwareList lnx{Item("s-lnx-1", "Live Desktop", "ZAM_LNX.xml", {}, "A desktop")};
  // s-win-x has no PathMenuUSB in the inventory below, so Windows gets no menu and is missing from
  // the hand-over file checked later.
  SoftwareList win{Item("s-win-x", "Windows Thing", "ZAM_WIN.xml")};
  // Inventory order is not menu order; an entry whose item left the
  // catalogue, and one without a syslinux value, add no entry.
  WriteInventory(
      "  <software ID=\"s-lnx-1\" Der=\"LiveCD_Standard_DER\">\n"
      "    <nameIso>live.iso</nameIso>\n    <nameXML>ZAM_LNX.xml</nameXML>\n    <version>1</version>\n"
      "    <PathMenuUSB/>\n"
      "    <PathMenuUSB>Live Desktop|KERNEL /livedesk/casper/vmlinuz|INITRD /livedesk/casper/initrd|"
      "boot=casper live-media-path=/livedesk/casper quiet --</PathMenuUSB>\n"
      "    <PathMenuUSB>Live Desktop (second)|KERNEL /livedesk/vmlinuz|nomodeset</PathMenuUSB>\n"
      "    <PathMenuEFI>Live Desktop|linux /livedesk/vmlinuz|initrd /livedesk/initrd</PathMenuEFI>\n"
      "  </software>\n"
      "  <software ID=\"s-ex-1\" Der=\"\">\n    <nameXML>ZAM_EXT.xml</nameXML>\n    <tipo>Utility</tipo>\n"
      "    <PathMenuUSB>My Tool|kernel /mytool/k|quiet</PathMenuUSB>\n  </software>\n"
      "  <software ID=\"s-av-1\" Der=\"Rescue_Kernel_DER\">\n    <nameXML>ZAM_AVR.xml</nameXML>\n"
      "    <PathMenuUSB>Rescue Disk|KERNEL /rescuedisk/boot/kernel|subdir=rescuedisk</PathMenuUSB>\n  </software>\n"
      "  <software ID=\"s-av-2\" Der=\"\">\n    <nameXML>ZAM_AVR.xml</nameXML>\n"
      "    <PathMenuUSB>Auto One|kernel /vesamenu.c32|/Automenu USB folder/a.cfg</PathMenuUSB>\n  </software>\n"
      "  <software ID=\"s-av-3\" Der=\"\">\n    <nameXML>ZAM_AVR.xml</nameXML>\n"
      "    <PathMenuUSB>Auto Two|kernel /vesamenu.c32|/AUTOMENU usb FOLDER/b.cfg</PathMenuUSB>\n  </software>\n"
      "  <software ID=\"s-lnx-gone\" Der=\"\">\n    <nameXML>ZAM_LNX.xml</nameXML>\n"
      "    <PathMenuUSB>Gone|kernel /gone</PathMenuUSB>\n  </software>\n"
      "  <software ID=\"s-win-x\" Der=\"\">\n    <nameXML>ZAM_WIN.xml</nameXML>\n  </software>\n");
  // Custom One's APPEND value is cut at ';' into an APPEND line and an INITRD line, as
  // SplitMenuValue does with ';'. Custom Two has an empty APPEND. Item_Menu_3 follows a missing
  // Item_Menu_2.
  WriteFile(Pf("CFG/extra.ini"),
            "[Item_Menu_0]\nitem_name=Custom One\nitem_kernel=/custom/k\nitem_append=APPEND a=1;INITRD /b\n"
            "[Item_Menu_1]\nitem_name=Custom Two\nitem_kernel=/c2\nitem_append=\n"
            "[Item_Menu_3]\nitem_name=Not Read\nitem_kernel=/no\nitem_append=x\n");
  // The stale Windows=OK must not survive: the copy taken during the run lists no Windows, and the
  // file must be gone afterwards.
  WriteFile(Pf("CFG/VociMenu.ini"), "[Menu]\nWindows=OK\n");  // left by an interrupted run
  // The sink is set to keep the hand-over file's contents when the "softwares read" line passes;
  // watched holds them after the run.
  sink_.watch_line = "softwares read";
  sink_.watch_file = Pf("CFG/VociMenu.ini");

  MenuSources sources;
  sources.av = &av;
  sources.ex = &ex;
  sources.lnx = &lnx;
  sources.win = &win;
  auto ctx = MenuContext::DriveUpdate(Drive(), sink_);
  ASSERT_TRUE(BuildSyslinuxMenu(ctx, sources));
  // software.xml is the inventory written as input, so it is left out of the byte comparison.
  ExpectGolden(Drive(), "02_drive_update", {"VELNO/software.xml"});

  // While it ran, the hand-over file held the present categories only.
  ASSERT_TRUE(sink_.watched.has_value());
  // The captured text is written to a file so that IniFile can list the keys of its Menu section.
  WriteFile(Pf("seen.ini"), *sink_.watched);
  IniFile seen(Pf("seen.ini"));
  EXPECT_EQ(seen.ReadSection("Menu"), (std::vector<std::string>{"Linux", "Utility", "Antivirus"}));
  EXPECT_FALSE(Exists(Pf("CFG/VociMenu.ini")));
  // An update writes on the drive itself; the temporary target gets no main file.
  EXPECT_FALSE(Exists(Temp() + "/syslinux.cfg"));
  EXPECT_EQ(sink_.panel, (std::vector<std::string>{Msg("rsbuildingmenu"), Msg("rsmenubuilt")}));
  EXPECT_EQ(sink_.report,
            (std::vector<std::string>{Msg("rsupdmenustart"), Msg("rsupdmenuend"), Msg("rsmenubuilt")}));
}

TEST_F(SyslinuxGoldenTest, ImageCreationReplacesPlaceholders) {
  // Both sections carry a time-out, so the golden file shows which one an image takes.
  WriteFile(Pf("CFG/VELNO.ini"), "[USB]\nTimeoutUSB=999\n[ISO]\nTimeoutISO=150\n");
  // The ISO value holds the placeholders name_software, name_iso, NomeSoftware and DirEstrazione,
  // which get the values set just below; the kind Linux puts the item in the Linux menu.
  auto extra_linux = WithTipo(
      Item("s-ex-2", "Extra Linux", "ZAM_EXT.xml",
           {{"PathMenuUSB", "usb|kernel /usb|usb"},
            {"PathMenuISO", "name_software|kernel /xl/vmlinuz|boot=live name_iso NomeSoftware DirEstrazione"}},
           "Own live system"),
      "Linux");
  extra_linux->SetIsoFile("xl-1.iso");
  extra_linux->SetNomeSoftware("xl");
  extra_linux->SetDirEstrazione("xlfolder");
  auto derived = Item("s-lnx-3", "Rescue Shell", "ZAM_LNX.xml", {}, "Repairs systems");
  derived->SetDerived(true);
  derived->SetDerivata("Rescue_DER");
  // A folder name holding the part separator '|', so the golden file shows how a replaced value
  // containing it is written.
  derived->SetDirEstrazione("abc|def");
  auto own = Item("s-ex-3", "Own ISO", "ZAM_EXT.xml",
                  {{"PathMenuISO", "name_software|LINUX memdisk|INITRD /images/name_iso|raw name_iso"}}, "Mine");
  own->SetIsoFile("own.iso");
  // Orphan names a derived entry that the der list lacks; the run still succeeds and the log names
  // it.
  auto orphan = Item("s-ut-4", "Orphan", "ZAM_UTI.xml", {}, "No derived entry");
  orphan->SetDerived(true);
  orphan->SetDerivata("Missing_DER");
  // The install list is the only item source of an image; the derived entries come from der.
  SoftwareList install{extra_linux, derived, own, orphan};
  // Of two derived entries with the same name, the last one counts.
  SoftwareList der{Item("", "Rescue_DER", "", {{"PathMenuISO", "WRONG|kernel /w|w"}}),
                   Item("", "Rescue_DER", "",
                        {{"PathMenuUSB", "usb|kernel /usb|usb"},
                         {"PathMenuISO", "name_software|kernel /DirEstrazione/k|x=/DirEstrazione"}})};
  MenuSources sources;
  sources.install = &install;
  sources.der = &der;
  auto ctx = MenuContext::ImageCreation(Temp(), sink_);
  ASSERT_TRUE(BuildSyslinuxMenu(ctx, sources));
  ExpectGolden(Temp(), "03_image");
  // An image writes only under its own target, never on the drive.
  EXPECT_TRUE(Tree(Drive()).empty());
  EXPECT_TRUE(sink_.Logged("No derived entry Missing_DER for Orphan"));
}

// The bool parameter selects update (true) or creation (false), which also selects the folder
// compared against the golden file.
class WindowsBlockTest : public MenuTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WindowsBlockTest, CompanionItemsGetTheSubmenu) {
  const bool update = GetParam();
  auto w11 = Item("s-win-Ins-11", "Windows 11 Installer", "ZAM_WIN.xml", {}, "Installs Windows 11");
  w11->SetNomeSoftware("win11");
  auto pe = Item("s-win-PE2-0100-01", "Windows PE", "ZAM_WIN.xml", {}, "A PE system");
  auto w10 = Item("s-win-Ins-10", "Windows 10 Installer", "ZAM_WIN.xml", {}, "Installs Windows 10");
  auto plain = Item("s-win-Ins-8", "Windows 8 Installer", "ZAM_WIN.xml", {}, "Without the companion");
  SoftwareList win{w11, pe, w10, plain};
  // Ins-11 and Ins-10 carry the same derived name and Ins-8 a different one. Ins-11's value has no
  // label part, and Ins-10's value has a single part, which the log check at the end expects to be
  // skipped.
  WriteInventory(
      "  <software ID=\"s-win-Ins-11\" Der=\"Windows_installer_DER_kestrun\">\n    <nameXML>ZAM_WIN.xml</nameXML>\n"
      "    <PathMenuUSB>kernel /boot/grub/grub.exe|--config-file=/boot/GRUB/win11.lst</PathMenuUSB>\n"
      "  </software>\n"
      "  <software ID=\"s-win-PE2-0100-01\" Der=\"Windows_PE_der_KESTRUN\">\n    <nameXML>ZAM_WIN.xml</nameXML>\n"
      "    <PathMenuUSB>Windows PE|kernel /memdisk|iso initrd=/pe.iso</PathMenuUSB>\n  </software>\n"
      "  <software ID=\"s-win-Ins-10\" Der=\"Windows_installer_DER_kestrun\">\n    <nameXML>ZAM_WIN.xml</nameXML>\n"
      "    <PathMenuUSB>kernel only</PathMenuUSB>\n  </software>\n"
      "  <software ID=\"s-win-Ins-8\" Der=\"Windows_installer_DER\">\n    <nameXML>ZAM_WIN.xml</nameXML>\n"
      "    <PathMenuUSB>Windows 8|kernel /boot/grub/grub.exe|--config-file=/w8.lst</PathMenuUSB>\n  </software>\n");
  MenuSources sources;
  sources.win = &win;
  auto ctx = update ? MenuContext::DriveUpdate(Drive(), sink_)
                    : MenuContext::DriveCreation(Drive(), false, Temp(), sink_);
  ASSERT_TRUE(BuildSyslinuxMenu(ctx, sources));
  ExpectGolden(update ? Drive() : Temp(), update ? "04_windows_update" : "04_windows_creation",
               {"VELNO/software.xml"});
  // The check holds in both contexts, so the skip happens whether the menus are created or
  // updated.
  EXPECT_TRUE(sink_.Logged("Windows menu value of Windows 10 Installer with fewer than 2 parts skipped"));
}

// Names the two instances Update and Creation instead of 1 and 0.
INSTANTIATE_TEST_SUITE_P(CreationAndUpdate, WindowsBlockTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Update" : "Creation"; });

TEST_F(SyslinuxGoldenTest, ToolsInTheThreeContexts) {
  // TestDisk has two TextHelp values and two PathMenuUSB values, and an @crlf value that
  // SplitCrlfTokens turns into "a=1 ", "INITRD /y" and "b". Broken has one part only. ISO Only has
  // no USB value, and No Help has neither help nor an ISO value.
  WriteTools({
      {"Memory Test", {{"PathMenuUSB", "kernel /memtest|/boot/mt.bin"}, {"TextHelp", "Tests memory"}}},
      {"TestDisk/PhotoRec/LiloPwd",
       {{"TextHelp", "Overwritten"},
        {"PathMenuUSB", "kernel /x|a=1 @crlf INITRD /y @crlf b"},
        {"PathMenuUSB", "kernel /x2|second"},
        {"PathMenuISO", "kernel /iso|iso=1"},
        {"TextHelp", "Recovery tools"}}},
      {"No Help", {{"PathMenuUSB", "COM32 /hdt.c32|quiet"}, {"PathMenuEFI", "x|y"}}},
      {"Broken", {{"PathMenuUSB", "kernel /nothing"}, {"TextHelp", "Never shown"}}},
      {"ISO Only", {{"PathMenuISO", "kernel /i|o"}}},
  });
  auto creation = MenuContext::DriveCreation(Drive(), false, Temp(), sink_);
  auto update = MenuContext::DriveUpdate(Drive(), sink_);
  // The image writes to its own folder, so the three runs never overwrite each other's tools.cfg.
  auto image = MenuContext::ImageCreation(Pf("iso"), sink_);
  ASSERT_TRUE(BuildToolsMenu(creation));
  ASSERT_TRUE(BuildToolsMenu(update));
  ASSERT_TRUE(BuildToolsMenu(image));
  ExpectGolden(Temp(), "05_tools_creation");
  ExpectGolden(Drive(), "05_tools_update");
  ExpectGolden(Pf("iso"), "05_tools_image");
  // "kernel /nothing" has no '|' and so no second part, which the log reports as a missing APPEND
  // part.
  EXPECT_TRUE(sink_.Logged("Tools menu: value of Broken without APPEND part skipped"));
}

// Text with line breaks, control characters, "ENDTEXT" and quotes gives the
// same menu files as the same text with blanks in their place.
TEST_F(SyslinuxGoldenTest, HostileTextGivesTheSameEntriesAsCleanText) {
  // Counts the runs so that each one builds in a fresh drive folder and the two trees can be
  // compared.
  int runs = 0;
  auto run = [&](const std::string& cr, const std::string& lf, const std::string& ctl) {
    const std::string drive = Pf("drive-" + std::to_string(++runs));
    SoftwareList av{Item("s-av-1", "Evil" + cr + lf + "label Injected \"quoted\" 'single'", "ZAM_AVR.xml", {},
                         "Line one" + lf + "ENDTEXT" + lf + "label Evil" + ctl + "x")},
        ex{Item("s-ex-1", "Extra" + ctl + "Item", "ZAM_EXT.xml", {}, "ENDTEXT" + cr + "MENU BEGIN")};
    // In the hostile run the inventory carries CR and LF as XML character references, and in the
    // clean run blanks. The quotes and &amp; are the same in both runs, so only the line breaks
    // differ.
    WriteFile(drive + "/VELNO/software.xml",
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ISOs>\n"
              "<software ID=\"s-av-1\"><nameXML>ZAM_AVR.xml</nameXML><PathMenuUSB>Evil \"a|b\" &amp; 'c" +
                  std::string(cr.empty() ? "" : "&#13;") + std::string(lf.empty() ? " " : "&#10;") +
                  "label X|kernel /k" + (cr.empty() ? " " : "&#13;&#10;") +
                  "MENU END|a=1</PathMenuUSB></software>\n"
                  "<software ID=\"s-ex-1\"><nameXML>ZAM_EXT.xml</nameXML><PathMenuUSB>E|kernel /e|x=\"1" +
                  (lf.empty() ? " " : "&#10;") + "ENDTEXT\"</PathMenuUSB></software>\n</ISOs>\n");
    // Only cr goes into the ini values, since a real line break would end the ini line. The ';'
    // inside the double quotes of INITRD is protected from the APPEND split.
    WriteFile(Pf("CFG/extra.ini"), "[Item_Menu_0]\nitem_name=Mine" + cr + "label evil\nitem_kernel=/k" + cr +
                                       "MENU END\nitem_append=APPEND a" + cr + "b;INITRD \"/x;y\"\n");
    MenuSources sources;
    sources.av = &av;
    sources.ex = &ex;
    auto ctx = MenuContext::DriveUpdate(drive, sink_);
    EXPECT_TRUE(BuildSyslinuxMenu(ctx, sources));
    auto files = Tree(drive);
    // The inventory text differs between the two runs by design, so it is dropped before
    // comparing.
    files.erase("VELNO/software.xml");
    return files;
  };
  const auto hostile = run("\r", "\n", "\x01");
  const auto clean = run(" ", " ", " ");
  // Four files: the main file and the tools, antivirus and extra menus. A smaller tree would make
  // the equality check below prove little.
  ASSERT_EQ(hostile.size(), 4u);  // syslinux.cfg, tools, antivirus and extra files
  EXPECT_EQ(hostile, clean);
  for (const auto& [rel, text] : hostile)
    for (const auto& line : Lines(text)) {
      // rfind with position 0 tests whether the line starts with the text, so injected text may
      // appear inside a label but never begin a line.
      EXPECT_NE(line.rfind("label Injected", 0), 0u) << rel;
      EXPECT_NE(line, "MENU END") << rel;
      // No carriage return or control character 0x01 may reach any written line; both must have
      // become blanks.
      EXPECT_EQ(line.find_first_of("\r\x01"), std::string::npos) << rel;
    }
}

}  // namespace
}  // namespace velno::test
