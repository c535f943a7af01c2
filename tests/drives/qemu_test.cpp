// QEMU command lines, virtual disks, the VGA choice, and real test boots of a
// drive and an image under TCG (stopped by the test).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/globals.h"
#include "core/settings.h"
#include "drives/controller.h"
#include "drives/qemu.h"
#include "drives/tools.h"
#include "fakes.h"
#include "world.h"

namespace velno {
namespace {

using Args = std::vector<std::string>;

class QemuArgs : public test::ProgramFolderTest {
 protected:
  void SetUp() override {
    ProgramFolderTest::SetUp();
    std::filesystem::create_directories(Pf("CFG"));
  }
  test::ToolsGuard guard_;
};

TEST_F(QemuArgs, DriveAndImageCommandLines) {
  // The argument becomes the -m memory size: 512 here, 1024 below.
  QemuSettings s = ReadQemuSettings(512);
  EXPECT_EQ(ReadSettingString("Qemu", "64bit"), "1");  // a missing key is written as true first
  // With 64bit on, the x86_64 QEMU is chosen; below, 64bit 0 picks the i386 one.
  EXPECT_EQ(QemuProgram(s), "qemu-system-x86_64");
  // The defaults give no boot menu and no KVM, cirrus VGA, and the drive as a raw IDE disk at
  // index 0.
  EXPECT_EQ(DriveTestArgs(s, "/dev/sdb", false),
            (Args{"-vga", "cirrus", "-m", "512", "-rtc", "base=localtime", "-M", "pc", "-usb", "-drive",
                  "file=/dev/sdb,format=raw,if=ide,index=0,media=disk"}));
  // A mounted drive boots read-only through a snapshot.
  EXPECT_EQ(DriveTestArgs(s, "/dev/sdb", true).back(), "file=/dev/sdb,format=raw,if=ide,index=0,media=disk,snapshot=on");

  // Each setting below adds to the line: F12menu gives -boot menu=on, KVM gives -enable-kvm, VGA
  // replaces cirrus, and EnableVHD adds the virtual disk, whose path holds a comma.
  WriteSetting("Qemu", "64bit", "0");
  WriteSetting("Qemu", "F12menu", "1");
  WriteSetting("Qemu", "KVM", "1");
  WriteSetting("Qemu", "VGA", "std");
  WriteSetting("Qemu", "EnableVHD", "1");
  WriteSetting("Qemu", "PositionVirtualHD", "/vm/disk,1.qcow2");
  WriteSetting("Qemu", "UseVHDhda", "1");
  s = ReadQemuSettings(1024);
  EXPECT_EQ(QemuProgram(s), "qemu-system-i386");
  // QEMU reads commas as option separators, so the comma in the path is doubled. With UseVHDhda
  // on, the virtual disk takes index 0 and the drive moves to index 1.
  EXPECT_EQ(DriveTestArgs(s, "/dev/sdb", false),
            (Args{"-boot", "menu=on", "-enable-kvm", "-vga", "std", "-m", "1024", "-rtc", "base=localtime", "-M", "pc",
                  "-usb", "-drive", "file=/dev/sdb,format=raw,if=ide,index=1,media=disk", "-drive",
                  "file=/vm/disk,,1.qcow2,format=qcow2,if=ide,index=0,media=disk"}));
  // The image is a read-only CD-ROM at IDE index 2, booted with -boot d, and its comma is doubled
  // too; the virtual disk keeps index 0.
  EXPECT_EQ(ImageTestArgs(s, "/iso/a,b.iso"),
            (Args{"-boot", "menu=on", "-enable-kvm", "-drive",
                  "file=/iso/a,,b.iso,format=raw,if=ide,index=2,media=cdrom,readonly=on", "-boot", "d", "-vga", "std",
                  "-m", "1024", "-rtc", "base=localtime", "-M", "pc", "-drive",
                  "file=/vm/disk,,1.qcow2,format=qcow2,if=ide,index=0,media=disk"}));
  WriteSetting("Qemu", "UseVHDhda", "0");
  Args image = ImageTestArgs(ReadQemuSettings(1024), "/a.iso");
  // With UseVHDhda off, the virtual disk goes to index 1 instead.
  EXPECT_EQ(image.back(), "file=/vm/disk,,1.qcow2,format=qcow2,if=ide,index=1,media=disk");
}

TEST_F(QemuArgs, MissingQemuIsToldAndNothingRuns) {
  // An unfindable name makes the 64-bit QEMU, the default chosen above, look missing.
  Tools().qemu64 = "velno-no-such-qemu";
  test::ScriptedUi ui;
  test::RecordingView view;
  test::RecordingEvents events;
  DriveController c(view, events);
  EXPECT_FALSE(c.TestBootImage("/nothing.iso"));
  // Exactly one message box appears, and the daily log also records the failure.
  ASSERT_EQ(ui.shown.size(), 1u);
  EXPECT_EQ(ui.shown[0].text, "Qemu not installed. Install it from repository! (sudo apt-get install qemu)");
  EXPECT_NE(test::TodaysLog().find("QEMU not found"), std::string::npos);
}

TEST_F(QemuArgs, VirtualDiskIsCreatedAndRemembered) {
  // The size text becomes qemu-img's unit letter: "512 Mb" gives 512M, and "32 Gb" gives 32G.
  EXPECT_EQ(VirtualDiskSizeArg("512 Mb"), "512M");
  EXPECT_EQ(VirtualDiskSizeArg("32 Gb"), "32G");
  std::string file = Pf("vhd.qcow2");
  ASSERT_TRUE(CreateVirtualDisk("qcow2", file, "1 Gb"));
  // qemu-img info checks that the file really is qcow2 and that "1 Gb" meant one GiB.
  std::string info = test::Sh("qemu-img info " + file);
  EXPECT_NE(info.find("file format: qcow2"), std::string::npos) << info;
  EXPECT_NE(info.find("virtual size: 1 GiB"), std::string::npos) << info;
  // Success stores the new file and switches the virtual disk on.
  EXPECT_EQ(ReadSettingString("Qemu", "PositionVirtualHD"), file);
  EXPECT_EQ(ReadSettingString("Qemu", "EnableVHD"), "1");
  EXPECT_EQ(DiskImageFormat(file), "qcow2");

  // A failed qemu-img leaves the settings as they were and says why.
  WriteSetting("Qemu", "EnableVHD", "0");
  std::string error;
  // A folder that does not exist makes qemu-img fail, and the error text comes back through the
  // last argument.
  EXPECT_FALSE(CreateVirtualDisk("qcow2", Pf("no/such/folder/x.qcow2"), "512 Mb", &error));
  EXPECT_FALSE(error.empty());
  // EnableVHD is still the 0 written just before and the path is still the earlier file, so a
  // failure that stored anything would show here.
  EXPECT_EQ(ReadSettingString("Qemu", "EnableVHD"), "0");
  EXPECT_EQ(ReadSettingString("Qemu", "PositionVirtualHD"), file);
}

TEST_F(QemuArgs, VgaChoice) {
  EXPECT_EQ(StoredVgaIndex(), 1);  // default cirrus
  // std, cirrus and vmware map to 0, 1 and 2; any other value, such as qxl, gives -1.
  for (auto [value, index] : std::vector<std::pair<std::string, int>>{{"std", 0}, {"vmware", 2}, {"qxl", -1}}) {
    WriteSetting("Qemu", "VGA", value);
    EXPECT_EQ(StoredVgaIndex(), index) << value;
  }
  SaveVga("");  // saving with nothing selected writes the empty text
  // The "x" default shows the key exists and holds empty text rather than being absent.
  EXPECT_EQ(ReadSettingString("Qemu", "VGA", "x"), "");
}

// --- real boots ---

// Dumps the VGA text buffer through the monitor and returns its characters.
std::string VgaText(const std::string& socket_path, const std::string& dump) {
  // A failed connect, as before QEMU has made the socket, yields empty text, and WaitForScreen
  // simply tries again.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf cuts a path longer than sun_path instead of writing past it.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  // pmemsave copies 4000 bytes of guest memory from 0xb8000, the 80×25 text screen at two bytes
  // per cell, into the dump file.
  std::string cmd = "pmemsave 0xb8000 4000 \"" + dump + "\"\n";
  ::usleep(200000);
  (void)!::write(fd, cmd.data(), cmd.size());
  ::usleep(500000);
  ::close(fd);
  std::string raw = test::ReadFile(dump);
  std::string text;
  // Even bytes are characters and odd bytes are their colour attributes, so every second byte is
  // kept; anything outside printable ASCII becomes a space.
  for (size_t i = 0; i < raw.size(); i += 2) text += raw[i] >= 32 && raw[i] < 127 ? raw[i] : ' ';
  return text;
}

bool WaitForScreen(const std::string& sock, const std::string& dump, const std::string& want, std::string* last) {
  // It makes up to 90 tries about a second apart, each also spending about 0.7 s inside VgaText;
  // the last screen is kept for the failure message.
  for (int i = 0; i < 90; ++i) {
    *last = VgaText(sock, dump);
    if (last->find(want) != std::string::npos) return true;
    ::sleep(1);
  }
  return false;
}

class SlowQemuBoot : public test::ProgramFolderTest {
 protected:
  void SetUp() override {
    ProgramFolderTest::SetUp();
    std::filesystem::create_directories(Pf("CFG"));
    // Without the x86_64 QEMU, the boot tests are skipped rather than failed.
    if (::access("/usr/bin/qemu-system-x86_64", X_OK) != 0) GTEST_SKIP() << "qemu-system-x86_64 is not installed";
    sock_ = Pf("mon.sock");
    // The extra arguments select software TCG emulation and no window, put a monitor socket in the
    // program folder that QEMU opens without waiting for a client, and stop QEMU from restarting
    // when the guest reboots.
    Tools().qemu_extra = {"-accel", "tcg", "-display", "none", "-monitor", "unix:" + sock_ + ",server,nowait",
                          "-no-reboot"};
    WriteSetting("Qemu", "memoryRAM", "128");
  }
  test::ToolsGuard guard_;
  test::ScriptedUi ui_;
  test::RecordingView view_;
  test::RecordingEvents events_;
  std::string sock_;
};

TEST_F(SlowQemuBoot, ImageBootsFromTheTestCommand) {
  std::string root = Pf("isoroot");
  std::filesystem::create_directories(root + "/isolinux");
  test::Sh("cp /usr/lib/ISOLINUX/isolinux.bin /usr/lib/syslinux/modules/bios/ldlinux.c32 " + root + "/isolinux/");
  // isolinux prints the SAY text, and PROMPT 1 with TIMEOUT 0 waits at the prompt, so the text
  // stays on screen while it is polled.
  test::WriteFile(root + "/isolinux/isolinux.cfg", "SAY VELNO ISO TEST BOOT\nPROMPT 1\nTIMEOUT 0\n");
  // The space in the image name is quoted in the shell command here, and the controller's own
  // launch must keep it too.
  std::string iso = Pf("test image.iso");
  test::Sh("genisoimage -quiet -o '" + iso + "' -b isolinux/isolinux.bin -c isolinux/boot.cat -no-emul-boot "
           "-boot-load-size 4 -boot-info-table -J -R " + root);
  DriveController c(view_, events_);
  ASSERT_TRUE(c.TestBootImage(iso));
  std::string screen;
  bool booted = WaitForScreen(sock_, Pf("vga.bin"), "VELNO ISO TEST BOOT", &screen);
  EXPECT_TRUE(c.TestBootRunning());
  // QEMU is checked and stopped before booted is judged, so a failed wait still ends the emulator.
  c.StopTestBoot();
  EXPECT_FALSE(c.TestBootRunning());
  EXPECT_TRUE(booted) << screen;
}

TEST_F(SlowQemuBoot, DriveBootsAsTheUserReadOnly) {
  std::string why;
  if (!test::WorldAvailable(&why)) GTEST_SKIP() << why;
  // One 64 MB disk, sdz, whose single whole-disk FAT32 partition is bootable and labelled
  // BOOTTEST, with a USB by-id link.
  test::DriveWorld world({{"sdz", "label: dos\n,,c,*\n", 64, {{1, "BOOTTEST"}}, "usb-Velno_Boot_Disk_77-0:0"}},
                         dir_.path());
  ASSERT_TRUE(world.ok()) << world.error();
  // Make the drive bootable: MBR code, syslinux on the FAT partition, a menu.
  test::WriteFile(Pf("syslinux.cfg"), "SAY VELNO DRIVE TEST BOOT\nPROMPT 1\nTIMEOUT 0\n");
  // dd writes only the first 440 bytes, the MBR boot code, so the partition table after them stays
  // as it is.
  test::Sh("dd if=/usr/lib/syslinux/mbr/mbr.bin of=/dev/sdz bs=440 count=1 conv=notrunc 2>/dev/null && "
           "syslinux --install /dev/sdz1 && MTOOLS_SKIP_CHECK=1 mcopy -i /dev/sdz1 " + Pf("syslinux.cfg") + " ::/");
  // A checksum of the partition before the boot, compared at the end.
  std::string before = test::Sh("md5sum < /dev/sdz1");

  DriveController c(view_, events_);
  // The scan mounts sdz1, so the boot that follows treats the drive as mounted and adds
  // snapshot=on.
  c.SearchDrives();
  ASSERT_EQ(view_.items, (std::vector<std::string>{"/dev/sdz1"}));
  ASSERT_TRUE(c.TestBootDrive());
  // QEMU itself runs, not sudo.
  std::string comm;
  // This polls /proc/<pid>/comm up to 50 times, 50 ms apart, until the name starts with
  // qemu-system; rfind at position 0 is a prefix test.
  for (int i = 0; i < 50 && comm.rfind("qemu-system", 0) != 0; ++i, ::usleep(50000))
    comm = test::ReadFile("/proc/" + std::to_string(c.Qemu().Pid()) + "/comm");
  EXPECT_EQ(comm.rfind("qemu-system", 0), 0u) << comm;
  std::string screen;
  bool booted = WaitForScreen(sock_, Pf("vga.bin"), "VELNO DRIVE TEST BOOT", &screen);
  c.StopTestBoot();
  EXPECT_TRUE(booted) << screen;
  std::string log = test::TodaysLog();
  // The logged command line shows that the drive was passed with snapshot=on.
  EXPECT_NE(log.find("file=/dev/sdz,format=raw,if=ide,index=0,media=disk,snapshot=on"), std::string::npos) << log;
  EXPECT_EQ(test::Sh("md5sum < /dev/sdz1"), before);  // the mounted drive was not written
}

}  // namespace
}  // namespace velno
