// The syslinux writers' failures, the user's own menu files, the timeout and
// an unreadable tools catalogue.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "bootmenus/syslinux_menu.h"
#include "bootmenus/tools_menu.h"
#include "core/helpers.h"
#include "core/messages.h"
#include "menu_fixture.h"

namespace velno::test {
namespace {

namespace fs = std::filesystem;

class SyslinuxMenuTest : public MenuTest {
 protected:
  // A drive with one Linux item in its inventory.
  MenuSources LinuxDrive() {
    lnx_ = {Item("s-lnx-1", "Live", "ZAM_LNX.xml", {}, "help")};
    WriteInventory("<software ID=\"s-lnx-1\"><nameXML>ZAM_LNX.xml</nameXML>"
                   "<PathMenuUSB>Live|kernel /l|quiet</PathMenuUSB></software>\n");
    MenuSources s;
    s.lnx = &lnx_;
    return s;
  }
  std::string FileError() const {
    for (const auto& p : sink_.panel)
      if (p.rfind("File handling error occurred. Details: FileCreateError/", 0) == 0) return p;
    return {};
  }
  SoftwareList lnx_;
};

TEST_F(SyslinuxMenuTest, MainFileThatCannotBeCreatedFailsTheRun) {
  const MenuSources sources = LinuxDrive();
  fs::create_directories(Drive() + "/syslinux.cfg");  // a folder in its place
  auto ctx = MenuContext::DriveUpdate(Drive(), sink_);
  EXPECT_FALSE(BuildSyslinuxMenu(ctx, sources));
  EXPECT_NE(FileError(), "");
  // The error, with the file it concerns, stays in panel 1.
  EXPECT_EQ(sink_.panel.back(), FileError() + " (" + Drive() + "/syslinux.cfg)");
  EXPECT_EQ(std::count(sink_.report.begin(), sink_.report.end(), Msg("rsmenubuilt")), 0);
  EXPECT_TRUE(sink_.Logged("File handling error occurred"));
  bool reported = false;
  for (const auto& r : sink_.report) reported |= r.find("FileCreateError") != std::string::npos;
  EXPECT_TRUE(reported);
  // Nothing else was written, and the hand-over file is gone.
  EXPECT_FALSE(Exists(Drive() + "/VELNO/tools.cfg"));
  EXPECT_FALSE(Exists(Drive() + "/VELNO/linux.cfg"));
  EXPECT_FALSE(Exists(Pf("CFG/VociMenu.ini")));
}

TEST_F(SyslinuxMenuTest, SubMenuThatCannotBeWrittenFailsTheRunButTheOthersAreWritten) {
  const MenuSources sources = LinuxDrive();
  fs::create_directories(Temp() + "/VELNO/tools.cfg");
  auto ctx = MenuContext::DriveCreation(Drive(), false, Temp(), sink_);
  EXPECT_FALSE(BuildSyslinuxMenu(ctx, sources));
  EXPECT_EQ(sink_.panel.back(), FileError() + " (" + Temp() + "/VELNO/tools.cfg)");
  EXPECT_NE(FileError(), "");
  EXPECT_TRUE(sink_.report.empty());  // creation shows no report lines
  // The main file and the Linux file are whole.
  EXPECT_NE(ReadFile(Temp() + "/syslinux.cfg").find("label Menu Linux"), std::string::npos);
  EXPECT_EQ(Lines(ReadFile(Temp() + "/syslinux.cfg")).back(), "F1 VELNO/help.msg");
  EXPECT_NE(ReadFile(Temp() + "/VELNO/linux.cfg").find("label Boot from Live"), std::string::npos);
}

TEST_F(SyslinuxMenuTest, UnreadableInventoryLeavesTheMenusAlone) {
  WriteFile(Drive() + "/syslinux.cfg", "old menu\n");
  WriteFile(Drive() + "/VELNO/software.xml", "<ISOs><software ID=");
  auto ctx = MenuContext::DriveUpdate(Drive(), sink_);
  EXPECT_FALSE(BuildSyslinuxMenu(ctx, MenuSources{}));
  EXPECT_EQ(ReadFile(Drive() + "/syslinux.cfg"), "old menu\n");
  EXPECT_FALSE(Exists(Drive() + "/VELNO/tools.cfg"));
  ASSERT_FALSE(sink_.report.empty());
  EXPECT_NE(sink_.report.back().find("inventory cannot be read"), std::string::npos);
  EXPECT_EQ(sink_.panel.back(), sink_.report.back());
}

TEST_F(SyslinuxMenuTest, InventoryKindsMarkOnlyCategories) {
  SoftwareList ex{WithTipo(Item("s-ex-1", "Low", "ZAM_EXT.xml"), "utility"),
                  WithTipo(Item("s-ex-2", "Odd", "ZAM_EXT.xml"), "a=b")};
  WriteInventory("<software ID=\"s-ex-1\"><nameXML>ZAM_EXT.xml</nameXML><tipo>utility</tipo>"
                 "<PathMenuUSB>Low|kernel /l</PathMenuUSB></software>\n"
                 "<software ID=\"s-ex-2\"><nameXML>ZAM_EXT.xml</nameXML><tipo>a=b</tipo>"
                 "<PathMenuUSB>Odd|kernel /o</PathMenuUSB></software>\n"
                 "<software ID=\"s-ex-3\"><nameXML>ZAM_EXT.xml</nameXML><tipo></tipo>"
                 "<PathMenuUSB>None|kernel /n</PathMenuUSB></software>\n");
  MenuSources sources;
  sources.ex = &ex;
  auto ctx = MenuContext::DriveUpdate(Drive(), sink_);
  ASSERT_TRUE(BuildSyslinuxMenu(ctx, sources));
  const std::string main = ReadFile(Drive() + "/syslinux.cfg");
  EXPECT_NE(main.find("label Menu Utility"), std::string::npos);  // the kind's spelling is not the name's
  EXPECT_EQ(main.find("label Menu Extra"), std::string::npos);    // an empty kind marks nothing
  EXPECT_NE(ReadFile(Drive() + "/VELNO/utility.cfg").find("label Boot Low"), std::string::npos);
}

// An Extra item whose kind is "Extra" is found by its kind and by its
// catalogue file; the Extra menu still boots it once.
TEST_F(SyslinuxMenuTest, ExtraItemOfKindExtraGetsOneEntry) {
  SoftwareList ex{WithTipo(Item("s-ex-9", "Twice", "ZAM_EXT.xml"), "Extra")};
  WriteInventory("<software ID=\"s-ex-9\"><nameXML>ZAM_EXT.xml</nameXML><tipo>Extra</tipo>"
                 "<PathMenuUSB>Twice|kernel /t</PathMenuUSB></software>\n");
  MenuSources sources;
  sources.ex = &ex;
  for (bool update : {true, false}) {
    auto ctx = update ? MenuContext::DriveUpdate(Drive(), sink_) : MenuContext::DriveCreation(Drive(), true, Temp(), sink_);
    ASSERT_TRUE(BuildSyslinuxMenu(ctx, sources));
    const std::string extra = ReadFile(Drive() + "/VELNO/extra.cfg");
    size_t count = 0;
    for (size_t at = extra.find("#boot di Twice\n"); at != std::string::npos; at = extra.find("#boot di Twice\n", at + 1))
      ++count;
    EXPECT_EQ(count, 1u) << extra;
  }
}

TEST_F(SyslinuxMenuTest, UnreadableExtraSettingsGiveNoExtraEntries) {
  fs::create_directories(Pf("CFG/extra.ini"));  // a folder in its place
  auto ctx = MenuContext::ImageCreation(Temp(), sink_);
  ASSERT_TRUE(BuildSyslinuxMenu(ctx, MenuSources{}));
  EXPECT_EQ(ReadFile(Temp() + "/isolinux.cfg").find("label Menu Extra"), std::string::npos);
  EXPECT_TRUE(sink_.Logged("Extra entries not read"));
}

// In an image, an entry's kernel, initrd and APPEND parts name the item's
// folder: no placeholder is left for the boot loader to look for.
TEST_F(SyslinuxMenuTest, ImageEntriesNameTheItemsFolderInEveryPart) {
  auto live = Item("s-lnx-7", "Live", "ZAM_LNX.xml", {}, "help");
  live->SetDerived(true);
  live->SetDerivata("Live_DER");
  live->SetDirEstrazione("livefolder");
  SoftwareList install{live};
  SoftwareList der{Item("", "Live_DER", "",
                        {{"PathMenuISO", "name_software|KERNEL /DirEstrazione/vmlinuz|INITRD /direstrazione/initrd|"
                                         "boot=live path=/DirEstrazione --"}})};
  MenuSources sources;
  sources.install = &install;
  sources.der = &der;
  auto ctx = MenuContext::ImageCreation(Temp(), sink_);
  ASSERT_TRUE(BuildSyslinuxMenu(ctx, sources));
  const std::string menu = ReadFile(Temp() + "/VELNO/linux.cfg");
  EXPECT_NE(menu.find("    KERNEL /livefolder/vmlinuz\n    INITRD /livefolder/initrd\n"
                      "    APPEND boot=live path=/livefolder --\n"),
            std::string::npos)
      << menu;
  EXPECT_EQ(menu.find("DirEstrazione"), std::string::npos);
}

// An Extra image whose name has blanks lies in the image's Extra/ under a
// name without them; its entry names that file (syslinux cuts INITRD at
// blanks) in the category file that lists it: the Extra menu, or the menu of
// the kind the item was given.
TEST_F(SyslinuxMenuTest, ImageExtraEntryNamesTheImageWithoutBlanks) {
  const struct {
    const char* tipo;  // nullptr: no kind
    const char* menu;
  } cases[] = {
      {nullptr, "extra.cfg"},
      {"Linux", "linux.cfg"},
      {"Utility", "utility.cfg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tipo ? c.tipo : "no kind");
    fs::remove_all(Temp());
    fs::create_directories(Temp());
    auto own = Item("s-ex-1", "Rescue", "ZAM_EXT.xml",
                    {{"PathMenuISO", "name_software - memdisk|LINUX memdisk|INITRD /Extra/name_iso|iso"}}, "Mine");
    if (c.tipo) own = WithTipo(own, c.tipo);
    own->SetIsoFile("grub rescue cdrom.iso");
    SoftwareList install{own};
    MenuSources sources;
    sources.install = &install;
    auto ctx = MenuContext::ImageCreation(Temp(), sink_);
    ASSERT_TRUE(BuildSyslinuxMenu(ctx, sources));
    const std::string menu = ReadFile(Temp() + "/VELNO/" + c.menu);
    EXPECT_NE(menu.find("label Boot from Rescue - memdisk\nmenu label Boot from ^Rescue - memdisk\nMENU INDENT 1\n"
                        "    LINUX memdisk\n    INITRD /Extra/" + ExtraImageTargetName("grub rescue cdrom.iso") +
                        "\n    APPEND iso\n"),
              std::string::npos)
        << menu;
    EXPECT_EQ(menu.find("name_iso"), std::string::npos) << menu;
  }
}

// With the time-out on, the hard disk's entry is the menu's default, which
// the menu starts when the time runs out (the header's "default" names the
// menu module, no entry); with it off, no entry is marked.
TEST_F(SyslinuxMenuTest, TimeoutFromTheContextsSettings) {
  const struct {
    const char* settings;
    bool image;
    const char* lines;
  } cases[] = {
      {nullptr, false, "    MENU DEFAULT\ntimeout 400\n"},
      {"[USB]\nTimeoutUseUSB=0\nTimeoutUSB=50\n", false, "timeout 0\n"},
      {"[USB]\nTimeoutUseUSB=1\nTimeoutUSB=50\n", false, "    MENU DEFAULT\ntimeout 50\n"},
      {"[USB]\nTimeoutUSB=50\n", true, "    MENU DEFAULT\ntimeout 400\n"},
      {"[ISO]\nTimeoutUseISO=0\n[USB]\nTimeoutUseUSB=1\n", true, "timeout 0\n"},
  };
  for (const auto& c : cases) {
    fs::remove(Pf("CFG/VELNO.ini"));
    if (c.settings) WriteFile(Pf("CFG/VELNO.ini"), c.settings);
    auto ctx = c.image ? MenuContext::ImageCreation(Temp(), sink_)
                       : MenuContext::DriveCreation(Drive(), false, Temp(), sink_);
    ASSERT_TRUE(BuildSyslinuxMenu(ctx, MenuSources{}));
    const std::string menu = ReadFile(ctx.main_file);
    // From a drive the machine's disk is the second one; a disc is none.
    const std::string hd_entry = std::string("label 0\nmenu label  Boot from ^HD (default)\n    kernel /chain.c32\n") +
                                 (c.image ? "    APPEND hd0 0\n" : "    APPEND hd1 0\n");
    EXPECT_NE(menu.find(hd_entry + c.lines + "#\nlabel Menu tools\n"), std::string::npos)
        << (c.settings ? c.settings : "no settings") << "\n" << menu;
    EXPECT_EQ(menu.find("MENU DEFAULT"), menu.rfind("MENU DEFAULT")) << menu;
  }
}

TEST_F(SyslinuxMenuTest, UsersMenuFilesAreCopiedAndOpened) {
  WriteFile(Pf("mine/m1.cfg"), "MENU TITLE mine\n");
  WriteFile(Pf("mine/g.lst"), "title x\n");
  WriteFile(Pf("CFG/extra.ini"), "[Extra]\nmenu_isolinux=" + Pf("mine/m1.cfg") + "|" + Pf("mine/missing.cfg") +
                                     "\nmenu_grub4dos=" + Pf("mine/g.lst") + "\n");
  WriteFile(Temp() + "/ExtraMenu/m1.cfg", "older copy\n");
  auto ctx = MenuContext::ImageCreation(Temp(), sink_);
  ASSERT_TRUE(BuildSyslinuxMenu(ctx, MenuSources{}));
  EXPECT_NE(ReadFile(Temp() + "/isolinux.cfg").find("label Menu Extra"), std::string::npos);
  const std::string extra = ReadFile(Temp() + "/VELNO/extra.cfg");
  EXPECT_NE(extra.find("#boot di m1\nlabel Boot from m1\nmenu label Boot from ^m1\nMENU INDENT 1\n"
                       "    kernel /vesamenu.c32\n    APPEND /ExtraMenu/m1.cfg\n#\n"),
            std::string::npos);
  EXPECT_NE(extra.find("#boot di g\nlabel Boot from g\nmenu label Boot from ^g\nMENU INDENT 1\n"
                       "    KERNEL /boot/grub/grub.exe\n    APPEND --config-file=/ExtraMenu/g.lst\n#\n"),
            std::string::npos);
  EXPECT_EQ(extra.find("missing"), std::string::npos);
  EXPECT_EQ(ReadFile(Temp() + "/ExtraMenu/m1.cfg"), "MENU TITLE mine\n");
  EXPECT_EQ(ReadFile(Temp() + "/ExtraMenu/g.lst"), "title x\n");
  EXPECT_EQ(Tree(Temp() + "/ExtraMenu").size(), 2u);
}

// The target's ExtraMenu is a link to a folder outside the target: the copy
// is not written through it, and the log names the menu file not copied.
TEST_F(SyslinuxMenuTest, AMenuCopyIsNeverWrittenThroughALinkInTheTarget) {
  WriteFile(Pf("mine/g.lst"), "title x\n");
  WriteFile(Pf("CFG/extra.ini"), "[Extra]\nmenu_grub4dos=" + Pf("mine/g.lst") + "\n");
  fs::create_directories(Pf("elsewhere"));
  fs::create_directories(Temp());
  fs::create_directory_symlink(Pf("elsewhere"), Temp() + "/ExtraMenu");
  auto ctx = MenuContext::ImageCreation(Temp(), sink_);
  ASSERT_TRUE(BuildSyslinuxMenu(ctx, MenuSources{}));
  EXPECT_TRUE(fs::is_empty(Pf("elsewhere")));
  EXPECT_TRUE(sink_.Logged("Menu file not copied: " + Pf("mine/g.lst") + " ("));
}

// Menu files named in a folder of nobody's, who lays links there to root's
// files: one only root may read is not copied (its bytes land nowhere in the
// tree, the report and the log name it), one nobody may read himself is.
TEST_F(SyslinuxMenuTest, UsersMenuFilesAreReadByTheLinkRule) {
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(::chmod(Pf("").c_str(), 0711), 0);  // nobody passes through the program folder
  fs::create_directories(Pf("theirs"));
  ASSERT_EQ(::chown(Pf("theirs").c_str(), kNobody, kNobody), 0);
  struct Case {
    const char* name;
    const char* folder;
    mode_t folder_mode, file_mode;
    bool copied;
  };
  const Case cases[] = {{"closed.cfg", "root_closed", 0700, 0600, false}, {"open.cfg", "root_open", 0755, 0644, true}};
  std::string value;
  for (const Case& c : cases) {
    const std::string own = Pf(std::string(c.folder) + "/own.cfg");
    WriteFile(own, std::string("ROOT BYTES ") + c.folder + "\n");
    ASSERT_EQ(::chmod(own.c_str(), c.file_mode), 0);
    ASSERT_EQ(::chmod(Pf(c.folder).c_str(), c.folder_mode), 0);
    const std::string at = Pf(std::string("theirs/") + c.name);
    ASSERT_EQ(::symlink(own.c_str(), at.c_str()), 0);
    ASSERT_EQ(::lchown(at.c_str(), kNobody, kNobody), 0);
    value += (value.empty() ? "" : "|") + at;
  }
  WriteFile(Pf("CFG/extra.ini"), "[Extra]\nmenu_isolinux=" + value + "\n");
  auto ctx = MenuContext::ImageCreation(Temp(), sink_);
  ASSERT_TRUE(BuildSyslinuxMenu(ctx, MenuSources{}));
  const std::string extra = ReadFile(Temp() + "/VELNO/extra.cfg");
  EXPECT_EQ(extra.find("closed"), std::string::npos) << extra;
  EXPECT_NE(extra.find("APPEND /ExtraMenu/open.cfg\n"), std::string::npos) << extra;
  EXPECT_TRUE(sink_.Logged("Menu file skipped: " + Pf("theirs/closed.cfg") + " ("));
  const std::string skipped = "Menu file skipped: " + Pf("theirs/closed.cfg") + " (it is a link to ";
  EXPECT_EQ(std::count_if(sink_.report.begin(), sink_.report.end(),
                          [&](const std::string& line) { return line.rfind(skipped, 0) == 0; }),
            1);
  for (const auto& [path, bytes] : Tree(Temp())) EXPECT_EQ(bytes.find("ROOT BYTES root_closed"), std::string::npos) << path;
  EXPECT_EQ(ReadFile(Temp() + "/ExtraMenu/open.cfg"), "ROOT BYTES root_open\n");
}

TEST_F(SyslinuxMenuTest, ToolsCatalogueThatDoesNotDecipherGivesNoToolEntries) {
  WriteTools({{"Memory Test", {{"PathMenuUSB", "kernel /memtest|/boot/mt.bin"}}}});
  const std::string good = ReadFile(Pf("CFG/ZAM_TLS.xml"));
  for (const std::string& bad : {std::string("not a cipher text\n"), good.substr(0, good.size() / 2) + "\n"}) {
    WriteFile(Pf("CFG/ZAM_TLS.xml"), bad);
    auto ctx = MenuContext::DriveUpdate(Drive(), sink_);
    ASSERT_TRUE(BuildToolsMenu(ctx));
    EXPECT_EQ(Lines(ReadFile(Drive() + "/VELNO/tools.cfg")).size(), 45u);
    EXPECT_TRUE(sink_.Logged("cannot be deciphered or read"));
    sink_.log.clear();
  }
}

}  // namespace
}  // namespace velno::test
