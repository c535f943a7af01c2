// A syslinux menu that MenuGrub2ToSyslinux made from an image's GRUB2 menu,
// booted for real (SeaBIOS under QEMU, -accel tcg, under `timeout`): the
// text-mode menu module shows the converted entries, with the title from the
// standard header and hostile GRUB2 titles and help texts kept inside their
// own lines.
#include <gtest/gtest.h>

#include <filesystem>

#include "boot_harness.h"
#include "bootmenus/grub_converters.h"
#include "test_support.h"

namespace velno::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMemtest = "/boot/memtest86+x64.bin";

class GrubConvertersBootSlowTest : public ProgramFolderTest {
 protected:
  void SetUp() override {
    ProgramFolderTest::SetUp();
    for (const char* tool : {"qemu-system-x86_64", "syslinux", "mcopy", "mkfs.vfat", "fdisk"})
      if (RunProcess("which", {tool}).exit_code != 0) GTEST_SKIP() << tool << " is not installed";
    if (!fs::exists(kMemtest)) GTEST_SKIP() << kMemtest << " is missing (package memtest86+)";
  }
  test::EnvVar web_root_{"VELNO_WEB_ROOT", "http://127.0.0.1:1"};
};

TEST_F(GrubConvertersBootSlowTest, ConvertedMenuShowsItsEntries) {
  const std::string tree = Pf("tree");
  WriteFile(tree + "/boot/grub/image.cfg",
            "set timeout=5\n"
            "menuentry \"Memory Test\" {\n"
            "  echo \"Tests the memory\"\n"
            "  linux /memtest/mt86\n"
            "}\n"
            "menuentry \"Second\rmenu title Injected\" {\n"
            "  echo \"ENDTEXT\"\n"
            "  linux /memtest/mt86 boot=cdrom\n"
            "  initrd /none\n"
            "}\n");
  Software item;
  item.SetCatalogueFile("ZAM_UTI.xml");
  MenuGrub2ToSyslinux(item, "boot/grub/image.cfg", "syslinux.cfg", tree + "/", "USB");
  const std::string menu = ReadFile(tree + "/syslinux.cfg");
  ASSERT_NE(menu.find("label Menu Memory Test \n"), std::string::npos) << menu;
  std::string error;
  ASSERT_TRUE(CopySyslinuxModules(tree, true, error)) << error;
  fs::create_directories(tree + "/memtest");
  fs::copy_file(kMemtest, tree + "/memtest/mt86");
  ASSERT_TRUE(MakeSyslinuxDisk(Pf("usb.img"), 64, tree, error)) << error;
  QemuMachine vm(dir_.path());
  ASSERT_TRUE(vm.Start({"-drive", "format=raw,file=" + Pf("usb.img")}, 180, error)) << error;
  std::string screen;
  ASSERT_TRUE(vm.WaitForText({"VELNO", "Memory Test", "Second menu title Injected"}, 90, &screen))
      << screen;
  EXPECT_EQ(screen.find("\n Injected"), std::string::npos) << screen;
  // The first entry boots the memory tester.
  vm.SendKey("ret");
  EXPECT_TRUE(vm.WaitForText({"Memtest86+ v"}, 90, &screen)) << screen;
  vm.Stop();
}

}  // namespace
}  // namespace velno::test
