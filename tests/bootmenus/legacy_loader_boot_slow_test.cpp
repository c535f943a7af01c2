// The shipped legacy menu loader (boot/grub/grub.exe and its copy in
// boot/grub044, from the tools archive VELNO_1) booted by syslinux's KERNEL
// under SeaBIOS: it opens the menu file that the entry's --config-file= names,
// and /boot/grub/menu.lst when the entry names none, names commands, or names
// a file that is not on the drive.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "boot_harness.h"
#include "bootmenus/splits.h"
#include "catalogue/user_catalogues.h"
#include "core/helpers.h"
#include "test_support.h"

namespace velno::test {
namespace {

namespace fs = std::filesystem;

const std::string kShippedTools = ShippedToolsArchive();
constexpr const char* k7z = "/usr/lib/p7zip/7z";
// The title of the shipped /boot/grub/menu.lst.
constexpr const char* kMenuLstTitle = "Boot from the first hard disk";

class LegacyLoaderBootSlowTest : public ProgramFolderTest {
 protected:
  void SetUp() override {
    ProgramFolderTest::SetUp();
    for (const char* tool : {"qemu-system-x86_64", "syslinux", "mcopy", "mkfs.vfat"})
      if (RunProcess("which", {tool}).exit_code != 0) GTEST_SKIP() << tool << " is not installed";
    if (!fs::exists(kShippedTools)) GTEST_SKIP() << "the program folder is not built (target program_folder)";
    if (!fs::exists(k7z)) GTEST_SKIP() << k7z << " is missing (package p7zip-full)";
  }

  // A tree with the shipped boot/ folder and two menu files of the user's own.
  std::string MakeTree() {
    const std::string tree = Pf("tree");
    fs::create_directories(tree + "/ExtraMenu/My Menus");
    ProcessResult x = RunProcess(k7z, {"x", "-bd", "-y", "-o" + tree, kShippedTools, "boot"});
    EXPECT_EQ(x.exit_code, 0) << x.output;
    EXPECT_TRUE(Exists(tree + "/boot/grub/grub.exe") && Exists(tree + "/boot/grub044/grub.exe"));
    EXPECT_TRUE(Exists(tree + "/boot/grub/menu.lst"));
    WriteFile(tree + "/ExtraMenu/Other.lst", "timeout 60\ndefault 0\ntitle Other Menu Title\nreboot\n");
    WriteFile(tree + "/ExtraMenu/My Menus/w.lst", "timeout 60\ndefault 0\ntitle Quoted Menu Title\nreboot\n");
    return tree;
  }
  // An ISO image with isolinux that says `words`: a small Extra image.
  std::string SayingIso(const std::string& name, const std::string& words, std::string& error) {
    const std::string root = Pf(name + "-tree");
    fs::create_directories(root);
    for (const char* f : {"/usr/lib/ISOLINUX/isolinux.bin", "/usr/lib/syslinux/modules/bios/ldlinux.c32"})
      fs::copy_file(f, root + "/" + fs::path(f).filename().string());
    WriteFile(root + "/isolinux.cfg", "SAY " + words + "\nPROMPT 1\nTIMEOUT 0\n");
    const std::string iso = Pf(name + ".iso");
    return MakeIsolinuxIso(iso, root, error) ? iso : std::string();
  }
};

// One drive whose syslinux prompt starts each entry by its one-letter label;
// every entry is booted in a machine of its own.
TEST_F(LegacyLoaderBootSlowTest, EachEntryOpensTheMenuItsConfigFileNames) {
  const std::string tree = MakeTree();
  if (HasFailure()) return;
  WriteFile(tree + "/syslinux.cfg",
            "PROMPT 1\nTIMEOUT 0\n"
            "LABEL a\n  KERNEL /boot/grub/grub.exe\n  APPEND --config-file=/ExtraMenu/Other.lst\n"
            "LABEL b\n  KERNEL /boot/grub/grub.exe\n"
            "LABEL c\n  KERNEL /boot/grub/grub.exe\n"
            "  APPEND --config-file=\"find --set-root --ignore-floppies /ExtraMenu/Other.lst;configfile "
            "/ExtraMenu/Other.lst\"\n"
            "LABEL d\n  KERNEL /boot/grub/grub.exe\n  APPEND --config-file=/ExtraMenu/Missing.lst\n"
            "LABEL e\n  KERNEL /boot/grub044/grub.exe\n  APPEND --config-file=/extramenu/OTHER.LST\n"
            "LABEL f\n  KERNEL /boot/grub/grub.exe\n  APPEND quiet --config-file=\"/ExtraMenu/My Menus/w.lst\" x=1\n");
  std::string error;
  fs::copy_file("/usr/lib/syslinux/modules/bios/ldlinux.c32", tree + "/ldlinux.c32");
  const std::string image = Pf("usb.img");
  ASSERT_TRUE(MakeSyslinuxDisk(image, 64, tree, error)) << error;

  const struct {
    const char* label;
    const char* what;
    const char* title;
  } cases[] = {
      {"a", "a path", "Other Menu Title"},
      {"b", "no command line", kMenuLstTitle},
      {"c", "commands instead of a path", kMenuLstTitle},
      {"d", "a path that is not on the drive", kMenuLstTitle},
      {"e", "the (GRUB 0.44) copy, names compared as FAT compares them", "Other Menu Title"},
      {"f", "a quoted path with a blank, among other words", "Quoted Menu Title"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("entry ") + c.label + ": " + c.what);
    QemuMachine vm(dir_.path());
    ASSERT_TRUE(vm.Start({"-drive", "format=raw,file=" + image}, 120, error)) << error;
    std::string screen;
    ASSERT_TRUE(vm.WaitForText({"boot:"}, 60, &screen)) << screen;
    vm.SendKey(c.label);
    vm.SendKey("ret");
    EXPECT_TRUE(vm.WaitForText({"GNU GRUB", c.title}, 60, &screen)) << screen;
    for (const char* other : {"Other Menu Title", "Quoted Menu Title", kMenuLstTitle, "error"}) {
      if (std::string(other) != c.title) {
        EXPECT_EQ(screen.find(other), std::string::npos) << screen;
      }
    }
  }
}

// The entries of Extra images in the two "GRUB" boot modes, as the Extra
// dialog's templates make them for an image whose name has blanks: the
// loader maps the image and starts it through memdisk. Without such an entry,
// from the drive, the default menu's "first hard disk" is the machine's disk.
TEST_F(LegacyLoaderBootSlowTest, GrubModeExtraEntriesStartTheirImage) {
  const std::string tree = MakeTree();
  if (HasFailure()) return;
  std::string error;
  const std::string extra = SayingIso("extra", "Extra image in GRUB mode started", error);
  ASSERT_FALSE(extra.empty()) << error;
  const std::string on_drive = ExtraImageTargetName("grub mode image.iso");
  fs::create_directories(tree + "/Extra");
  fs::copy_file(extra, tree + "/Extra/" + on_drive);
  fs::copy_file("/usr/lib/syslinux/memdisk", tree + "/memdisk");
  std::string cfg = "PROMPT 1\nTIMEOUT 0\n";
  for (const auto& [label, mode] : {std::pair{"g", kBootGrub}, std::pair{"r", kBootGrubRam}}) {
    std::string value = ExtraTemplate(mode);
    for (const auto& [from, to] : {std::pair{"name_software", "Mine"}, std::pair{"name_iso", on_drive.c_str()}}) {
      for (size_t at = value.find(from); at != std::string::npos; at = value.find(from, at + std::strlen(to)))
        value.replace(at, std::strlen(from), to);
    }
    const std::vector<std::string> p = SplitNormalEntry(value);
    ASSERT_EQ(p.size(), 3u) << value;
    cfg += std::string("LABEL ") + label + "\n  " + p[1] + "\n  APPEND " + p[2] + "\n";
  }
  cfg += "LABEL h\n  KERNEL /boot/grub/grub.exe\n";
  WriteFile(tree + "/syslinux.cfg", cfg);
  fs::copy_file("/usr/lib/syslinux/modules/bios/ldlinux.c32", tree + "/ldlinux.c32");
  const std::string image = Pf("usb.img");
  ASSERT_TRUE(MakeSyslinuxDisk(image, 64, tree, error)) << error;
  // The machine's own disk: syslinux on a hard disk of its own, saying so.
  const std::string disk_tree = Pf("disk-tree");
  fs::create_directories(disk_tree);
  fs::copy_file("/usr/lib/syslinux/modules/bios/ldlinux.c32", disk_tree + "/ldlinux.c32");
  WriteFile(disk_tree + "/syslinux.cfg", "SAY The machine's own disk started\nPROMPT 1\nTIMEOUT 0\n");
  const std::string disk = Pf("disk.img");
  ASSERT_TRUE(MakeSyslinuxDisk(disk, 64, disk_tree, error)) << error;

  const struct {
    const char* label;
    const char* what;
    std::vector<std::string> words;
  } cases[] = {
      {"g", "GRUB", {"Extra image in GRUB mode started"}},
      {"r", "GRUB in RAM", {"Extra image in GRUB mode started"}},
      // The default menu's first entry, started by its time-out.
      {"h", "no command line", {"The machine's own disk started"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("entry ") + c.label + ": " + c.what);
    QemuMachine vm(dir_.path());
    ASSERT_TRUE(vm.Start({"-drive", "format=raw,file=" + image, "-drive", "format=raw,file=" + disk}, 150, error))
        << error;
    std::string screen;
    ASSERT_TRUE(vm.WaitForText({"boot:"}, 60, &screen)) << screen;
    vm.SendKey(c.label);
    vm.SendKey("ret");
    EXPECT_TRUE(vm.WaitForText(c.words, 90, &screen)) << screen;
    EXPECT_EQ(screen.find("error"), std::string::npos) << screen;
  }
}

// The same loader from an image's isolinux, which finds its folder on the
// ISO 9660 file system.
TEST_F(LegacyLoaderBootSlowTest, ImageEntryOpensTheMenuItsConfigFileNames) {
  const std::string tree = MakeTree();
  if (HasFailure()) return;
  for (const char* f : {"/usr/lib/ISOLINUX/isolinux.bin", "/usr/lib/syslinux/modules/bios/ldlinux.c32"})
    fs::copy_file(f, tree + "/" + fs::path(f).filename().string());
  WriteFile(tree + "/isolinux.cfg",
            "DEFAULT a\nPROMPT 0\nLABEL a\n  KERNEL /boot/grub/grub.exe\n  APPEND --config-file=/ExtraMenu/Other.lst\n");
  const std::string iso = Pf("image.iso");
  std::string error;
  ASSERT_TRUE(MakeIsolinuxIso(iso, tree, error)) << error;
  QemuMachine vm(dir_.path());
  ASSERT_TRUE(vm.Start({"-cdrom", iso}, 120, error)) << error;
  std::string screen;
  EXPECT_TRUE(vm.WaitForText({"GNU GRUB", "Other Menu Title"}, 60, &screen)) << screen;
}

}  // namespace
}  // namespace velno::test
