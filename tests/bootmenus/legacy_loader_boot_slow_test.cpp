// The shipped legacy menu loader (boot/grub/grub.exe and its copy in
// boot/grub044, from the tools archive VELNO_1) booted by syslinux's KERNEL
// under SeaBIOS: it opens the menu file that the entry's --config-file= names,
// and /boot/grub/menu.lst when the entry names none, names commands, or names
// a file that is not on the drive.
#include <gtest/gtest.h>

#include <filesystem>

#include "boot_harness.h"
#include "test_support.h"

namespace velno::test {
namespace {

namespace fs = std::filesystem;

const std::string kShippedTools = std::string(VELNO_BINARY_DIR) + "/VELNO/VELNO_1";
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
};

// One drive whose syslinux prompt starts each entry by its one-letter label;
// every entry is booted in a machine of its own.
TEST_F(LegacyLoaderBootSlowTest, EachEntryOpensTheMenuItsConfigFileNames) {
  const std::string tree = Pf("tree");
  fs::create_directories(tree);
  ProcessResult x = RunProcess(k7z, {"x", "-bd", "-y", "-o" + tree, kShippedTools, "boot"});
  ASSERT_EQ(x.exit_code, 0) << x.output;
  ASSERT_TRUE(Exists(tree + "/boot/grub/grub.exe") && Exists(tree + "/boot/grub044/grub.exe"));
  ASSERT_TRUE(Exists(tree + "/boot/grub/menu.lst"));
  fs::create_directories(tree + "/ExtraMenu/My Menus");
  WriteFile(tree + "/ExtraMenu/Other.lst", "timeout 60\ndefault 0\ntitle Other Menu Title\nreboot\n");
  WriteFile(tree + "/ExtraMenu/My Menus/w.lst", "timeout 60\ndefault 0\ntitle Quoted Menu Title\nreboot\n");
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

}  // namespace
}  // namespace velno::test
