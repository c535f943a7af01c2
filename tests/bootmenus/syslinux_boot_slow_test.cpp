// Real boots of the syslinux menus under SeaBIOS and QEMU (-accel tcg): the
// drive-update tree (every category, the Windows submenu, hostile texts, the
// user's own menu files) on a partitioned FAT32 disk, and the image-creation
// tree on an ISO. The text-mode menu module stands in for the graphic one so
// that the screen can be read; one boot keeps a screendump of the real one.
#include <gtest/gtest.h>

#include <filesystem>
#include <cstring>
#include <fstream>
#include <set>

#include "boot_harness.h"
#include "bootmenus/syslinux_menu.h"
#include "menu_fixture.h"

namespace velno::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMemtest = "/boot/memtest86+x64.bin";
// What the memory tester's own screen shows (the menus show "Memtest86+" too).
constexpr const char* kMemtestBanner = "Memtest86+ v";

class SyslinuxBootSlowTest : public MenuTest {
 protected:
  void SetUp() override {
    MenuTest::SetUp();
    for (const char* tool : {"qemu-system-x86_64", "syslinux", "mcopy", "mkfs.vfat", "genisoimage", "grub-mkimage"})
      if (RunProcess("which", {tool}).exit_code != 0) GTEST_SKIP() << tool << " is not installed";
    if (!fs::exists(kMemtest)) GTEST_SKIP() << kMemtest << " is missing (package memtest86+)";
    if (!fs::exists(ShippedToolsArchive())) GTEST_SKIP() << "the program folder is not built (target program_folder)";
  }

  // The drive of the update case: the menus written by the drive update from
  // its inventory, with the boot files a drive carries.
  void BuildUpdateTree(bool text_menu) {
    av_ = {Item("s-av-1", "Rescue Disk", "ZAM_AVR.xml", {}, "ENDTEXT\nlabel Injected"),
           Item("s-av-2", "Evil\r\nlabel Injected", "ZAM_AVR.xml", {}, "Line one\nENDTEXT\nMENU END")};
    ex_ = {WithTipo(Item("s-ex-1", "My Tool", "ZAM_EXT.xml", {}, "Own tool"), "Utility")};
    lnx_ = {Item("s-lnx-1", "Memtest86+", "ZAM_LNX.xml", {}, "Tests the memory")};
    auto w = Item("s-win-Ins-11", "Windows 11 Installer", "ZAM_WIN.xml", {}, "Installs \"Windows\" 11");
    w->SetNomeSoftware("win11");
    win_ = {w};
    WriteInventory(
        "<software ID=\"s-lnx-1\"><nameXML>ZAM_LNX.xml</nameXML>"
        "<PathMenuUSB>Memtest86+|KERNEL /memtest/mt86</PathMenuUSB></software>\n"
        "<software ID=\"s-ex-1\"><nameXML>ZAM_EXT.xml</nameXML><tipo>Utility</tipo>"
        "<PathMenuUSB>My Tool|kernel /vesamenu.c32|/VELNO/utility.cfg</PathMenuUSB></software>\n"
        "<software ID=\"s-av-1\"><nameXML>ZAM_AVR.xml</nameXML>"
        "<PathMenuUSB>Rescue Disk|kernel /vesamenu.c32|/VELNO/antivirus.cfg</PathMenuUSB></software>\n"
        "<software ID=\"s-av-2\"><nameXML>ZAM_AVR.xml</nameXML>"
        "<PathMenuUSB>Evil \"a|b\" 'c&#13;&#10;label Injected|kernel /k&#10;MENU END|a=1</PathMenuUSB></software>\n"
        "<software ID=\"s-win-Ins-11\" Der=\"Windows_installer_DER_kestrun\"><nameXML>ZAM_WIN.xml</nameXML>"
        "<PathMenuUSB>kernel /boot/grub/grub.exe|--config-file=/boot/grub/menu.lst</PathMenuUSB></software>\n");
    WriteFile(Pf("mine/m1.cfg"),
              "default /vesamenu.c32\nprompt 0\nmenu title Own isolinux menu\n"
              "label own\nmenu label Own Menu Entry\nkernel /vesamenu.c32\nappend /syslinux.cfg\n");
    WriteFile(Pf("mine/g.lst"), "timeout 60\ndefault 0\ntitle Legacy Entry One\nchainloader +1\n");
    WriteFile(Pf("CFG/extra.ini"),
              "[Extra]\nmenu_isolinux=" + Pf("mine/m1.cfg") + "\nmenu_grub4dos=" + Pf("mine/g.lst") +
                  "\n[Item_Menu_0]\nitem_name=Custom\rlabel Injected\nitem_kernel=/vesamenu.c32\n"
                  "item_append=APPEND /syslinux.cfg\n");
    WriteTools({{"Memory Test", {{"PathMenuUSB", "kernel /memtest/mt86|quiet"}, {"TextHelp", "ENDTEXT"}}}});
    MenuSources sources;
    sources.av = &av_;
    sources.ex = &ex_;
    sources.lnx = &lnx_;
    sources.win = &win_;
    auto ctx = MenuContext::DriveUpdate(Drive(), sink_);
    ASSERT_TRUE(BuildSyslinuxMenu(ctx, sources));
    AddBootFiles(Drive(), text_menu);
    std::string error;
    ASSERT_TRUE(LayShippedLegacyLoader(Drive(), error)) << error;
  }

  void AddBootFiles(const std::string& tree, bool text_menu) {
    std::string error;
    ASSERT_TRUE(CopySyslinuxModules(tree, text_menu, error)) << error;
    fs::create_directories(tree + "/memtest");
    fs::copy_file(kMemtest, tree + "/memtest/mt86", fs::copy_options::overwrite_existing);
    WriteFile(tree + "/VELNO/help.msg", "Help\n");
  }

  void BootDisk(QemuMachine& vm) {
    const std::string image = Pf("usb.img");
    std::string error;
    ASSERT_TRUE(MakeSyslinuxDisk(image, 64, Drive(), error)) << error;
    ASSERT_TRUE(vm.Start({"-drive", "format=raw,file=" + image}, 240, error)) << error;
  }

  // The main menu's entries, in this order.
  void ExpectMainMenu(QemuMachine& vm) {
    std::string screen;
    ASSERT_TRUE(vm.WaitForText({"Boot from HD (default)", "Menu Tools", "Menu Extra", "Reboot"}, 90, &screen))
        << screen;
    size_t last = 0;
    for (const char* entry : {"Boot from HD (default)", "Menu Tools", "Menu Antivirus", "Menu Utility", "Menu Linux",
                              "Menu Windows", "Menu Extra", "Reboot"}) {
      const size_t at = screen.find(entry);
      ASSERT_NE(at, std::string::npos) << entry << "\n" << screen;
      EXPECT_GT(at, last) << entry;
      last = at;
    }
  }

  // Opens the main menu's entry `downs` rows below the first one.
  void Open(QemuMachine& vm, int downs) {
    for (int i = 0; i < downs; ++i) vm.SendKey("down");
    vm.SendKey("ret");
  }

  void ExpectScreen(QemuMachine& vm, const std::vector<std::string>& texts) {
    std::string screen;
    EXPECT_TRUE(vm.WaitForText(texts, 30, &screen)) << screen;
    // Hostile text stays inside its entry's row: no row of its own.
    size_t pos = 0;
    while (pos < screen.size()) {
      size_t nl = screen.find('\n', pos);
      if (nl == std::string::npos) nl = screen.size();
      const std::string row = screen.substr(pos, nl - pos);
      const size_t start = row.find_first_not_of(' ');
      if (start != std::string::npos) {
        for (const char* word : {"Injected", "label", "MENU", "ENDTEXT"}) {
          EXPECT_NE(row.compare(start, std::strlen(word), word), 0) << row;
        }
      }
      pos = nl + 1;
    }
  }

  SoftwareList av_, ex_, lnx_, win_;
};

TEST_F(SyslinuxBootSlowTest, DriveUpdateMenusOpenEveryMenuAndBootAnItem) {
  BuildUpdateTree(true);
  if (HasFatalFailure()) return;
  QemuMachine vm(dir_.path());
  BootDisk(vm);
  if (HasFatalFailure()) return;
  ExpectMainMenu(vm);
  if (HasFatalFailure()) return;
  const std::vector<std::pair<int, std::vector<std::string>>> menus = {
      {1, {"Tools:", "<==Back", "Memory Test"}},
      {2, {"Antivirus:", "<==Back", "Boot from Rescue Disk", "Boot from Evil \"a|b\" 'c  label"}},
      {3, {"Utility:", "<==Back", "Boot from My Tool"}},
      {4, {"Linux:", "<==Back", "Boot from Memtest86+"}},
      {6, {"Extra:", "<==Back", "Boot from Custom label Injected", "Boot from m1", "Boot from g", "Boot from My Tool"}},
  };
  for (const auto& [downs, texts] : menus) {
    Open(vm, downs);
    ExpectScreen(vm, texts);
    vm.SendKey("ret");  // <==Back
    ExpectMainMenu(vm);
    if (HasFatalFailure()) return;
  }
  // The Windows menu and its submenu, and back through both.
  Open(vm, 5);
  ExpectScreen(vm, {"Windows:", "<==Back", "Windows 11 Installer"});
  vm.SendKey("down");
  vm.SendKey("ret");
  ExpectScreen(vm, {"Alternative boot methods:", "Boot from Windows 11 Installer (memdisk)",
                    "Boot from Windows 11 Installer (Default)", "Boot from Windows 11 Installer (GRUB 0.44)"});
  vm.SendKey("ret");
  ExpectScreen(vm, {"Windows:", "Windows 11 Installer"});
  vm.SendKey("ret");
  ExpectMainMenu(vm);
  if (HasFatalFailure()) return;
  // One real item: the memory tester of the Linux menu.
  Open(vm, 4);
  ExpectScreen(vm, {"Linux:"});
  vm.SendKey("down");
  vm.SendKey("ret");
  std::string screen;
  EXPECT_TRUE(vm.WaitForText({kMemtestBanner}, 90, &screen)) << screen;
}

TEST_F(SyslinuxBootSlowTest, ExtraMenusOpenTheUsersMenuFiles) {
  BuildUpdateTree(true);
  if (HasFatalFailure()) return;
  QemuMachine vm(dir_.path());
  BootDisk(vm);
  if (HasFatalFailure()) return;
  ExpectMainMenu(vm);
  if (HasFatalFailure()) return;
  // Extra: "<==Back", the custom item, m1, g.
  Open(vm, 6);
  ExpectScreen(vm, {"Extra:", "Boot from m1"});
  vm.SendKey("down");
  vm.SendKey("down");
  vm.SendKey("ret");
  ExpectScreen(vm, {"Own Menu Entry"});
  vm.SendKey("ret");  // its entry opens the main menu again
  ExpectMainMenu(vm);
  if (HasFatalFailure()) return;
  Open(vm, 6);
  ExpectScreen(vm, {"Extra:", "Boot from g"});
  for (int i = 0; i < 3; ++i) vm.SendKey("down");
  vm.SendKey("ret");
  std::string screen;
  EXPECT_TRUE(vm.WaitForText({"Legacy Entry One"}, 90, &screen)) << screen;
}

TEST_F(SyslinuxBootSlowTest, ImageCreationTreeBootsFromAnIso) {
  auto item = Item("s-lnx-1", "Memtest86+", "ZAM_LNX.xml",
                   {{"PathMenuISO", "name_software|KERNEL /memtest/mt86"}}, "Tests the memory");
  SoftwareList install{item};
  MenuSources sources;
  sources.install = &install;
  auto ctx = MenuContext::ImageCreation(Temp(), sink_);
  ASSERT_TRUE(BuildSyslinuxMenu(ctx, sources));
  AddBootFiles(Temp(), true);
  if (HasFatalFailure()) return;
  fs::copy_file("/usr/lib/ISOLINUX/isolinux.bin", Temp() + "/isolinux.bin");
  const std::string iso = Pf("image.iso");
  std::string error;
  ASSERT_TRUE(MakeIsolinuxIso(iso, Temp(), error)) << error;
  QemuMachine vm(dir_.path());
  ASSERT_TRUE(vm.Start({"-cdrom", iso}, 200, error)) << error;
  std::string screen;
  ASSERT_TRUE(vm.WaitForText({"Boot from HD (default)", "Menu Tools", "Menu Linux", "Reboot"}, 90, &screen))
      << screen;
  Open(vm, 2);
  ExpectScreen(vm, {"Linux:", "<==Back", "Boot from Memtest86+"});
  vm.SendKey("ret");  // back to /isolinux.cfg
  EXPECT_TRUE(vm.WaitForText({"Boot from HD (default)", "Menu Linux"}, 30, &screen)) << screen;
  Open(vm, 2);
  ExpectScreen(vm, {"Linux:"});
  vm.SendKey("down");
  vm.SendKey("ret");
  EXPECT_TRUE(vm.WaitForText({kMemtestBanner}, 90, &screen)) << screen;
}

// With the time-out on, an untouched machine leaves the menu when the time
// runs out and starts the default entry, the machine's own disk (hd1 behind
// a drive, hd0 behind a disc): here a disk whose syslinux says who it is.
TEST_F(SyslinuxBootSlowTest, TimeoutStartsTheHardDiskEntry) {
  WriteFile(Pf("CFG/VELNO.ini"), "[USB]\nTimeoutUseUSB=1\nTimeoutUSB=30\n[ISO]\nTimeoutUseISO=1\nTimeoutISO=30\n");
  const std::string disk_tree = Pf("machine-disk");
  fs::create_directories(disk_tree);
  fs::copy_file("/usr/lib/syslinux/modules/bios/ldlinux.c32", disk_tree + "/ldlinux.c32");
  WriteFile(disk_tree + "/syslinux.cfg", "SAY The machine's own disk started\nPROMPT 1\nTIMEOUT 0\n");
  const std::string disk = Pf("disk.img");
  std::string error;
  ASSERT_TRUE(MakeSyslinuxDisk(disk, 64, disk_tree, error)) << error;

  BuildUpdateTree(true);
  if (HasFatalFailure()) return;
  const std::string usb = Pf("usb.img");
  ASSERT_TRUE(MakeSyslinuxDisk(usb, 64, Drive(), error)) << error;

  auto ctx = MenuContext::ImageCreation(Temp(), sink_);
  ASSERT_TRUE(BuildSyslinuxMenu(ctx, MenuSources{}));
  AddBootFiles(Temp(), true);
  if (HasFatalFailure()) return;
  fs::copy_file("/usr/lib/ISOLINUX/isolinux.bin", Temp() + "/isolinux.bin");
  const std::string iso = Pf("image.iso");
  ASSERT_TRUE(MakeIsolinuxIso(iso, Temp(), error)) << error;

  const struct {
    const char* what;
    std::vector<std::string> drives;
  } cases[] = {
      {"drive", {"-drive", "format=raw,file=" + usb, "-drive", "format=raw,file=" + disk}},
      {"disc", {"-cdrom", iso, "-boot", "d", "-drive", "format=raw,file=" + disk}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QemuMachine vm(dir_.path());
    ASSERT_TRUE(vm.Start(c.drives, 200, error)) << error;
    // No key is sent: only the menu's time-out can reach the machine's disk.
    std::string screen;
    EXPECT_TRUE(vm.WaitForText({"The machine's own disk started"}, 120, &screen)) << screen;
  }
}

// Distinct colours of a binary PPM (P6, 8 bits), sampled; 0 unless the
// picture has the menu's 640x480 graphics mode (the firmware's text screen
// is 720x400).
size_t PpmColours(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int w = 0, h = 0, max = 0;
  in >> magic >> w >> h >> max;
  in.get();
  if (magic != "P6" || w != 640 || h != 480) return 0;
  std::vector<char> pixels(static_cast<size_t>(w) * h * 3);
  in.read(pixels.data(), static_cast<std::streamsize>(pixels.size()));
  std::set<uint32_t> colours;
  for (size_t i = 0; i + 2 < pixels.size(); i += 3 * 7)
    colours.insert((uint32_t(uint8_t(pixels[i])) << 16) | (uint32_t(uint8_t(pixels[i + 1])) << 8) |
                   uint8_t(pixels[i + 2]));
  return colours.size();
}

// The real graphic menu module on the same drive: a screendump for a human
// look, kept in the build folder (test-artifacts/syslinux-menu.ppm).
TEST_F(SyslinuxBootSlowTest, GraphicMenuScreendump) {
  BuildUpdateTree(false);
  if (HasFatalFailure()) return;
  QemuMachine vm(dir_.path());
  BootDisk(vm);
  if (HasFatalFailure()) return;
  const std::string shot = dir_.path() + "/menu.ppm";
  size_t colours = 0;
  for (int i = 0; i < 60 && colours < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    if (vm.Screendump(shot)) colours = PpmColours(shot);
  }
  EXPECT_GE(colours, 3u) << "the graphic menu did not appear";
  const std::string keep = std::string(VELNO_BINARY_DIR) + "/test-artifacts";
  fs::create_directories(keep);
  fs::copy_file(shot, keep + "/syslinux-menu.ppm", fs::copy_options::overwrite_existing);
}

}  // namespace
}  // namespace velno::test
