// The shipped Tools menu and GRUB2 menus on a drive that a real Create USB
// job made from the shipped tools archive and tools catalogue: every tool of
// the Tools menu boots under SeaBIOS to its own screen (the hard disk one to
// the computer's disk, not back to the drive), and the drive's GRUB2
// starts under OVMF without a single error line.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "boot_harness.h"
#include "core/events.h"
#include "core/globals.h"
#include "core/keys.h"
#include "create_fixture.h"
#include "creation/create_job.h"
#include "grub_check.h"

namespace velno::test {
namespace {

namespace fs = std::filesystem;

const std::string kShipped = std::string(VELNO_BINARY_DIR) + "/VELNO/";

// A screendump (binary PPM) as a black-on-white grey picture that OCR reads
// well: the white and light grey of GRUB's text become black, the blues of
// the background and the dark rest white.
bool PpmToInkPgm(const std::string& ppm, const std::string& pgm) {
  std::ifstream in(ppm, std::ios::binary);
  std::string magic;
  int w = 0, h = 0, max = 0;
  in >> magic >> w >> h >> max;
  in.get();
  if (magic != "P6" || w <= 0 || h <= 0 || max != 255) return false;
  std::string rgb(static_cast<size_t>(w) * h * 3, '\0');
  if (!in.read(rgb.data(), static_cast<std::streamsize>(rgb.size()))) return false;
  std::string grey(static_cast<size_t>(w) * h, '\0');
  for (size_t i = 0; i < grey.size(); ++i) {
    const int low = std::min({static_cast<unsigned char>(rgb[3 * i]), static_cast<unsigned char>(rgb[3 * i + 1]),
                              static_cast<unsigned char>(rgb[3 * i + 2])});
    grey[i] = static_cast<char>(low > 150 ? 0 : 255);
  }
  std::ofstream out(pgm, std::ios::binary | std::ios::trunc);
  out << "P5\n" << w << " " << h << "\n255\n" << grey;
  return static_cast<bool>(out);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class ToolsBootSlowTest : public CreationTest {
 protected:
  void SetUp() override {
    CreationTest::SetUp();
    saved_key_ = DataKey;
    DataKey = BuildDataKey();  // the key that opens the shipped catalogues, as the program's start makes it
    for (const char* tool : {"qemu-system-x86_64", "syslinux", "mcopy", "mkfs.vfat", "grub-script-check"})
      if (RunProcess("which", {tool}).exit_code != 0) GTEST_SKIP() << tool << " is not installed";
    if (!Exists(kShipped + "VELNO_1") || !Exists(kShipped + "CFG/ZAM_TLS.xml"))
      GTEST_SKIP() << "the program folder is not built (target program_folder)";
    fs::copy_file(kShipped + "CFG/ZAM_TLS.xml", Pf("CFG/ZAM_TLS.xml"));
    WriteFile(Pf("CFG/VELNO.ini"), "[Settings]\nUEFI=GRUB2\n");
    fs::copy_file(kShipped + "VELNO_1", Pf("VELNO_1"));
    drive_ = Pf("drive");
    disk_ = Pf("usbdisk");
    ASSERT_NO_FATAL_FAILURE(MakeStandInDrive(drive_, disk_));
  }

  void TearDown() override {
    DataKey = saved_key_;
    CreationTest::TearDown();
  }

  // Create USB with the UEFI menus on, for one small item.
  void CreateDrive() {
    const std::string stage = Pf("img");
    fs::create_directories(stage + "/notes");
    WriteFile(stage + "/notes/read.me", "an item\n");
    ProcessOptions o;
    o.workdir = stage;
    ASSERT_EQ(RunProcess(Pf("7z"), {"a", "-t7z", "-bd", "-y", Pf("notes.7z"), "notes"}, o).exit_code, 0);
    auto item = Item("s-ut-notes", "Notes", "ZAM_UTI.xml");
    item->SetPathIso(Pf(""));
    item->SetIsoFile("notes.7z");
    AddRule(*item, "Extract", "x|notes");
    CreationJob job;
    job.Mode = "USB";
    job.TempFolder = Pf("Temp");
    job.Loop = &loop_;
    job.MountPoint = drive_;
    job.LabelUSB = "VELNO";
    job.FileSystem = "FAT32";
    job.PartitionUSB = disk_ + "1";
    job.UEFIEnabled = true;
    job.Items.push_back(item);
    job.Execute();
    ASSERT_TRUE(job.Built) << job.Failure();
  }

  // A copy of the drive whose graphic menu module is the text-mode one, so
  // that the syslinux menus can be read from the VGA text screen.
  std::string TextMenuDisk() {
    const std::string disk = Pf("bios.img");
    fs::copy_file(disk_, disk, fs::copy_options::overwrite_existing);
    ProcessOptions mt;
    mt.env = {"MTOOLS_SKIP_CHECK=1"};
    for (const char* target : {"::/vesamenu.c32", "::/VELNO/vesamenu.c32"})
      RunProcess("mcopy", {"-o", "-i", disk + "@@" + std::to_string(kDiskPartitionOffset),
                           "/usr/lib/syslinux/modules/bios/menu.c32", target},
                 mt);
    return disk;
  }

  // A 1 MiB disk whose boot code prints `words` through the BIOS and halts.
  std::string SayingHardDisk(const std::string& words) {
    static const unsigned char kCode[] = {
        0xfa, 0x31, 0xc0, 0x8e, 0xd8, 0x8e, 0xd0, 0xbc, 0x00, 0x7c, 0xfb,  // cli; ds = ss = 0; sp = 7c00; sti
        0xbe, 0x1f, 0x7c,                                                  // si = the words at 7c1f
        0xac, 0x84, 0xc0, 0x74, 0x09,                                      // next: lodsb; a zero ends
        0xb4, 0x0e, 0xbb, 0x07, 0x00, 0xcd, 0x10, 0xeb, 0xf2,              // teletype the byte; next
        0xf4, 0xeb, 0xfd};                                                 // hlt for ever
    std::string sector(512, '\0');
    std::copy(std::begin(kCode), std::end(kCode), sector.begin());
    std::copy(words.begin(), words.end(), sector.begin() + sizeof kCode);
    sector[510] = '\x55';
    sector[511] = '\xaa';
    const std::string disk = Pf("harddisk.img");
    WriteFile(disk, sector + std::string(1024 * 1024 - 512, '\0'));
    return disk;
  }

  QueuedEventLoop loop_;
  std::string drive_, disk_, saved_key_;
};

TEST_F(ToolsBootSlowTest, EveryToolBootsUnderSeaBios) {
  CreateDrive();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(GrubScriptsOkBelow(drive_ + "/boot/grub"));
  const std::string tools = ReadFile(drive_ + "/VELNO/tools.cfg");
  for (const char* entry : {"LABEL Memory Test", "LABEL Hardware Detection Tool", "LABEL GRUB4DOS Command Line"})
    EXPECT_NE(tools.find(entry), std::string::npos) << entry << "\n" << tools;

  // Each tool from the main menu's Tools entry: the rows below "<==Back" and
  // the words its own screen shows. The machine has a hard disk behind the
  // drive, whose boot code only says so.
  const std::string bios = TextMenuDisk();
  const std::string hard_disk = SayingHardDisk("HARD DISK BOOTED");
  const struct {
    const char* tool;
    int downs;
    std::vector<std::string> words;
  } cases[] = {
      {"Memory Test", 1, {"Memtest86+ v6"}},
      {"Hardware Detection Tool", 2, {"Hardware Detection Tool"}},
      {"Boot From First Hard Disk", 3, {"HARD DISK BOOTED"}},
      {"GRUB4DOS Command Line", 4, {"GNU GRUB", "grub>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    QemuMachine vm(dir_.path());
    std::string error, screen;
    ASSERT_TRUE(vm.Start({"-drive", "format=raw,snapshot=on,file=" + bios, "-drive",
                          "format=raw,snapshot=on,file=" + hard_disk},
                         240, error))
        << error;
    ASSERT_TRUE(vm.WaitForText({"Menu Tools"}, 90, &screen)) << screen;
    vm.SendKey("down");
    vm.SendKey("ret");
    ASSERT_TRUE(vm.WaitForText({"Tools:", c.tool}, 30, &screen)) << screen;
    for (int i = 0; i < c.downs; ++i) vm.SendKey("down");
    vm.SendKey("ret");
    EXPECT_TRUE(vm.WaitForText(c.words, 120, &screen)) << screen;
  }
}

TEST_F(ToolsBootSlowTest, GrubStartsUnderOvmfWithoutAnErrorLine) {
  CreateDrive();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(GrubScriptsOkBelow(drive_ + "/boot/grub"));

  // GRUB2 under OVMF: the screens from its start to its menu, read by OCR
  // (the menus draw on the graphic terminal once the font is loaded, so the
  // serial line goes quiet), hold no error line.
  if (RunProcess("which", {"tesseract"}).exit_code != 0) GTEST_SKIP() << "tesseract is not installed";
  QemuMachine vm(dir_.path());
  std::string error;
  std::vector<std::string> args = OvmfArgs(false, disk_, Pf("vars.fd"));
  args.insert(args.end(), {"-serial", "file:" + Pf("serial.txt")});
  ASSERT_TRUE(vm.Start(args, 240, error)) << error;
  std::vector<std::string> screens;
  std::string previous;
  bool menu = false, banner = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  for (int shot = 0; !menu && std::chrono::steady_clock::now() < end; ++shot) {
    const std::string ppm = Pf("uefi.ppm"), pgm = Pf("uefi-" + std::to_string(shot) + ".pgm");
    if (!vm.Screendump(ppm)) break;
    const std::string picture = ReadFile(ppm);
    if (picture == previous) continue;  // the same screen: nothing new to read
    previous = picture;
    if (!PpmToInkPgm(ppm, pgm)) break;
    ProcessOptions ocr;
    ocr.err = Stream::Discard;
    ocr.env = {"OMP_THREAD_LIMIT=1"};  // one thread: several threads make it far slower here
    const std::string text = RunProcess("tesseract", {pgm, "-", "--psm", "6"}, ocr).output;
    screens.push_back(text);
    banner = banner || text.find("Boot menu built with VELNO") != std::string::npos;
    menu = text.find("System shutdown") != std::string::npos;
  }
  std::string all;
  for (const auto& s : screens) all += s + "\n----\n";
  EXPECT_TRUE(banner) << "the template's first lines never showed:\n" << all << "serial:\n" << ReadFile(Pf("serial.txt"));
  EXPECT_TRUE(menu) << "GRUB2's menu never showed:\n" << all;
  EXPECT_EQ(Lower(all).find("error"), std::string::npos) << all;
}

}  // namespace
}  // namespace velno::test
