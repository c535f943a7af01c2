// The shipped Tools menu and GRUB2 menus on a drive that a real Create USB
// job made from the shipped tools archive and tools catalogue: every tool of
// the Tools menu boots under SeaBIOS to its own screen (the hard disk one to
// the computer's disk, not back to the drive). Under OVMF the drive's GRUB2
// starts and opens every category without a single error line, its UEFI
// Shell is readable, its "Boot from first hard disk" starts the other disk's
// EFI loader, an Extra item in "EFI File" mode starts its file from the drive
// and from an image, and rEFInd starts the GRUB2 of the firmware's word size
// by itself on 64-bit and on 32-bit firmware.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include "boot_harness.h"
#include "catalogue/user_catalogues.h"
#include "core/helpers.h"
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
// well: bright colours (the white and light grey of GRUB's text, the yellow
// of the UEFI Shell's prompt) become black, the blues of the background and
// the dark rest white.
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
    const int luma = (299 * static_cast<unsigned char>(rgb[3 * i]) + 587 * static_cast<unsigned char>(rgb[3 * i + 1]) +
                      114 * static_cast<unsigned char>(rgb[3 * i + 2])) /
                     1000;
    grey[i] = static_cast<char>(luma > 150 ? 0 : 255);
  }
  std::ofstream out(pgm, std::ios::binary | std::ios::trunc);
  out << "P5\n" << w << " " << h << "\n255\n" << grey;
  return static_cast<bool>(out);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Blanks dropped, small letters, and the letters OCR mixes up with "l" made
// "l": how the screens and the words looked for are compared.
std::string Norm(const std::string& s) {
  std::string out;
  for (char c : Lower(s)) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    out += (c == '1' || c == '|' || c == '!' || c == 'i') ? 'l' : c;
  }
  return out;
}

// Reads a machine's screen by OCR: each new screendump once.
class ScreenReader {
 public:
  ScreenReader(QemuMachine& vm, std::string dir) : vm_(vm), dir_(std::move(dir)) {}

  // Reads new screens until one shows every word; false after timeout_s.
  bool WaitFor(const std::vector<std::string>& words, int timeout_s) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (std::chrono::steady_clock::now() < end) {
      const std::string ppm = dir_ + "/screen.ppm", pgm = dir_ + "/screen-" + std::to_string(shot_++) + ".pgm";
      if (!vm_.Screendump(ppm)) return false;
      const std::string picture = ReadFile(ppm);
      if (picture == previous_) continue;  // the same screen: nothing new to read
      previous_ = picture;
      if (!PpmToInkPgm(ppm, pgm)) continue;  // caught while the display changed its mode
      ProcessOptions ocr;
      ocr.err = Stream::Discard;
      ocr.env = {"OMP_THREAD_LIMIT=1"};  // one thread: several threads make it far slower here
      const std::string text = RunProcess("tesseract", {pgm, "-", "--psm", "6"}, ocr).output;
      screens_.push_back(text);
      const std::string norm = Norm(text);
      const auto shown = [&](const std::string& w) { return norm.find(Norm(w)) != std::string::npos; };
      if (std::all_of(words.begin(), words.end(), shown)) return true;
    }
    return false;
  }
  // Every screen read so far.
  std::string All() const {
    std::string all;
    for (const auto& s : screens_) all += s + "\n----\n";
    return all;
  }

 private:
  QemuMachine& vm_;
  std::string dir_, previous_;
  std::vector<std::string> screens_;
  int shot_ = 0;
};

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

  // An item whose archive holds the folder `id` with one file.
  SoftwarePtr SmallItem(const std::string& id, const std::string& name, const std::string& catalogue) {
    const std::string stage = Pf("img");
    fs::create_directories(stage + "/" + id);
    WriteFile(stage + "/" + id + "/read.me", "an item\n");
    ProcessOptions o;
    o.workdir = stage;
    EXPECT_EQ(RunProcess(Pf("7z"), {"a", "-t7z", "-bd", "-y", Pf(id + ".7z"), id}, o).exit_code, 0);
    auto item = Item(id, name, catalogue);
    item->SetPathIso(Pf(""));
    item->SetIsoFile(id + ".7z");
    AddRule(*item, "Extract", "x|" + id);
    return item;
  }

  // Create USB with the UEFI menus on, for one small item without menus of
  // its own, or for the items given (each in its catalogue's list).
  void CreateDrive(std::vector<SoftwarePtr> items = {}) {
    if (items.empty()) items.push_back(SmallItem("notes", "Notes", "ZAM_UTI.xml"));
    CreationJob job;
    job.Mode = "USB";
    job.TempFolder = Pf("Temp");
    job.Loop = &loop_;
    job.MountPoint = drive_;
    job.LabelUSB = "VELNO";
    job.FileSystem = "FAT32";
    job.PartitionUSB = disk_ + "1";
    job.UEFIEnabled = true;
    AddItems(job, items);
    job.Execute();
    ASSERT_TRUE(job.Built) << job.Failure();
  }

  // Each item in its catalogue's list, an Extra item among the job's Extra items.
  void AddItems(CreationJob& job, const std::vector<SoftwarePtr>& items) {
    for (const auto& item : items) {
      const std::string& file = item->GetCatalogueFile();
      (file == "ZAM_EXT.xml" ? job.ExtraItems : job.Items).push_back(item);
      (file == "ZAM_AVR.xml" ? av_ : file == "ZAM_LNX.xml" ? lnx_ : file == "ZAM_EXT.xml" ? ex_ : ut_).push_back(item);
    }
    job.Sources.av = &av_;
    job.Sources.ut = &ut_;
    job.Sources.lnx = &lnx_;
    job.Sources.ex = &ex_;
  }

  // A UEFI application of the tests' own (gnu-efi) that prints `words` and
  // waits; empty (with a failure) when it cannot be built.
  std::string SayingEfi(const std::string& words) {
    WriteFile(Pf("say.c"), "#include <efi.h>\n#include <efilib.h>\n"
                           "EFI_STATUS efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {\n"
                           "  InitializeLib(image, st);\n  Print(L\"" + words + "\\r\\n\");\n"
                           "  for (;;) uefi_call_wrapper(st->BootServices->Stall, 1, 1000000);\n}\n");
    auto run = [](const std::string& program, const std::vector<std::string>& args) {
      ProcessOptions o;
      o.err = Stream::ToStdout;
      ProcessResult r = RunProcess(program, args, o);
      EXPECT_EQ(r.exit_code, 0) << program << ": " << r.output;
      return r.Ok();
    };
    const bool built =
        run("gcc", {"-I/usr/include/efi", "-I/usr/include/efi/x86_64", "-fpic", "-ffreestanding",
                    "-fno-stack-protector", "-fno-stack-check", "-fshort-wchar", "-mno-red-zone",
                    "-maccumulate-outgoing-args", "-DEFI_FUNCTION_WRAPPER", "-c", Pf("say.c"), "-o", Pf("say.o")}) &&
        run("ld", {"-shared", "-Bsymbolic", "-nostdlib", "-L/usr/lib", "-T/usr/lib/elf_x86_64_efi.lds",
                   "/usr/lib/crt0-efi-x86_64.o", Pf("say.o"), "-o", Pf("say.so"), "-lefi", "-lgnuefi"}) &&
        run("objcopy", {"-j", ".text", "-j", ".sdata", "-j", ".data", "-j", ".rodata", "-j", ".dynamic", "-j",
                        ".dynsym", "-j", ".rel", "-j", ".rela", "-j", ".rel.*", "-j", ".rela.*", "-j", ".reloc",
                        "--target=efi-app-x86_64", "--subsystem=10", Pf("say.so"), Pf("say.efi")});
    return built ? Pf("say.efi") : std::string();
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
  SoftwareList av_, ut_, lnx_, ex_;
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

// GRUB2 under OVMF, read by OCR (once the font is loaded the menus draw on
// the graphic terminal and the serial line goes quiet): from its start,
// through each category to the item it lists, no screen shows an error line;
// the default entry " Shell EFI 64" then leaves a UEFI Shell whose prompt
// reads on the screen.
TEST_F(ToolsBootSlowTest, GrubCategoriesAndShellUnderOvmf) {
  const struct {
    const char* id;
    const char* name;
    const char* catalogue;
  } items[] = {
      {"s-av-scan", "Scanner Rescue Disk", "ZAM_AVR.xml"},
      {"s-ut-notes", "Notes Utility", "ZAM_UTI.xml"},
      {"s-lnx-live", "Live Desktop System", "ZAM_LNX.xml"},
  };
  std::vector<SoftwarePtr> list;
  for (const auto& i : items) {
    list.push_back(SmallItem(i.id, i.name, i.catalogue));
    AddRule(*list.back(), "CreaMenuGRUB2", std::string(i.id) + "/menu.cfg|Start " + i.name + "|echo start");
  }
  CreateDrive(list);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(GrubScriptsOkBelow(drive_ + "/boot/grub"));
  for (const auto& i : items) EXPECT_TRUE(GrubScriptOk(drive_ + "/" + i.id + "/menu.cfg")) << i.id;
  if (RunProcess("which", {"tesseract"}).exit_code != 0) GTEST_SKIP() << "tesseract is not installed";

  QemuMachine vm(dir_.path());
  std::string error;
  std::vector<std::string> args = OvmfArgs(false, disk_, Pf("vars.fd"));
  args.insert(args.end(), {"-serial", "file:" + Pf("serial.txt")});
  ASSERT_TRUE(vm.Start(args, 540, error)) << error;
  ScreenReader screen(vm, dir_.path());
  ASSERT_TRUE(screen.WaitFor({"System shutdown"}, 180)) << "GRUB2's menu never showed:\n"
                                                        << screen.All() << "serial:\n" << ReadFile(Pf("serial.txt"));
  EXPECT_NE(screen.All().find("Boot menu built with VELNO"), std::string::npos) << screen.All();
  // The main menu: " Shell EFI 64", then the categories in their order.
  for (int downs = 1; downs <= 3; ++downs) {
    const char* name = items[downs - 1].name;
    SCOPED_TRACE(name);
    for (int i = 0; i < downs; ++i) vm.SendKey("down");
    vm.SendKey("ret");
    ASSERT_TRUE(screen.WaitFor({name}, 90)) << "the category never listed its item:\n" << screen.All();
    vm.SendKey("ret");  // "<== back"
    ASSERT_TRUE(screen.WaitFor({"System shutdown"}, 90)) << screen.All();
  }
  EXPECT_EQ(Lower(screen.All()).find("error"), std::string::npos) << screen.All();

  vm.SendKey("ret");  // " Shell EFI 64"
  EXPECT_TRUE(screen.WaitFor({"Shell>"}, 120)) << "the Shell's prompt never read on the screen:\n" << screen.All();
}

// "Boot from first hard disk" under OVMF starts the EFI loader of the
// machine's other disk, whose words then read on the screen.
TEST_F(ToolsBootSlowTest, FirstHardDiskStartsTheOtherDisksLoaderUnderOvmf) {
  for (const char* f : {"/usr/lib/crt0-efi-x86_64.o", "/usr/lib/elf_x86_64_efi.lds", "/usr/include/efi/efi.h"})
    if (!fs::exists(f)) GTEST_SKIP() << "gnu-efi is not installed";
  if (RunProcess("which", {"tesseract"}).exit_code != 0) GTEST_SKIP() << "tesseract is not installed";
  CreateDrive();
  if (HasFatalFailure()) return;

  // The other disk: GPT, one EFI system partition whose standard loader
  // prints its words and waits.
  const std::string words = "OTHER DISK LOADER STARTED";
  ASSERT_FALSE(SayingEfi(words).empty());
  auto run = [](const std::string& program, const std::vector<std::string>& args, const std::string& input = "") {
    ProcessOptions o;
    o.err = Stream::ToStdout;
    o.input = input;
    ProcessResult r = RunProcess(program, args, o);
    EXPECT_EQ(r.exit_code, 0) << program << ": " << r.output;
    return r.Ok();
  };
  const std::string other = Pf("other.img");
  ASSERT_TRUE(run("truncate", {"-s", "40M", other}));
  ASSERT_TRUE(run("fdisk", {other}, "g\nn\n1\n\n\nt\n1\nw\n"));
  ASSERT_TRUE(run("mkfs.vfat", {"--offset", "2048", other, "32768"}));
  const std::string part = other + "@@" + std::to_string(kDiskPartitionOffset);
  ProcessOptions mt;
  mt.env = {"MTOOLS_SKIP_CHECK=1"};
  ASSERT_EQ(RunProcess("mmd", {"-i", part, "::/EFI", "::/EFI/BOOT"}, mt).exit_code, 0);
  ASSERT_EQ(RunProcess("mcopy", {"-i", part, Pf("say.efi"), "::/EFI/BOOT/BOOTX64.EFI"}, mt).exit_code, 0);

  QemuMachine vm(dir_.path());
  std::string error;
  std::vector<std::string> args = OvmfArgs(false, disk_, Pf("vars.fd"));
  args.insert(args.end(), {"-drive", "format=raw,file=" + other});
  ASSERT_TRUE(vm.Start(args, 400, error)) << error;
  ScreenReader screen(vm, dir_.path());
  ASSERT_TRUE(screen.WaitFor({"System shutdown", "Boot from first hard disk"}, 180)) << screen.All();
  for (int i = 0; i < 3; ++i) vm.SendKey("down");  // past " Shell EFI 64", shutdown and restart
  vm.SendKey("ret");
  EXPECT_TRUE(screen.WaitFor({words}, 120)) << screen.All();
  EXPECT_EQ(Lower(screen.All()).find("error"), std::string::npos) << screen.All();
}

// An Extra item in "EFI File" mode whose file's name holds a blank, written
// by a real Create USB and a real Create ISO job: under 64-bit OVMF its
// entry starts the file the job copied, whose words then read on the screen
// (or on the serial line), and no screen from the first one on shows an
// error. The image is read by a GRUB2 of the test's own from a disk beside
// it, which opens the image's own menus.
TEST_F(ToolsBootSlowTest, EfiFileExtraItemStartsItsFileUnderOvmf) {
  for (const char* f : {"/usr/lib/crt0-efi-x86_64.o", "/usr/lib/elf_x86_64_efi.lds", "/usr/include/efi/efi.h"})
    if (!fs::exists(f)) GTEST_SKIP() << "gnu-efi is not installed";
  for (const char* tool : {"tesseract", "grub-mkstandalone"})
    if (RunProcess("which", {tool}).exit_code != 0) GTEST_SKIP() << tool << " is not installed";
  const std::string words = "EXTRA EFI FILE STARTED";
  const std::string efi = SayingEfi(words);
  ASSERT_FALSE(efi.empty());
  fs::create_directories(Pf("images"));
  fs::copy_file(efi, Pf("images/saying tool.efi"));
  auto item = [&] {
    auto s = Item("s-ex-ISO-0-7", "Saying Tool", "ZAM_EXT.xml");
    s->SetPathIso(Pf("images/"));
    s->SetIsoFile("saying tool.efi");
    AddRule(*s, "CreaMenuGRUB2", ExtraTemplate(kBootEfiFile));
    AddRule(*s, "Uninstall", "/Extra/name_iso");
    return s;
  };
  const std::string target = ExtraImageTargetName("saying tool.efi");

  // Main menu, " Extra", the item, its entry: the file's words, no error.
  // A screen is read by OCR or, while GRUB2 draws on the firmware's text
  // console (before its font is loaded), on the serial line.
  auto boot = [&](const std::vector<std::string>& args) {
    QemuMachine vm(dir_.path());
    std::string error;
    std::vector<std::string> all = args;
    const std::string serial_file = Pf("serial.txt");
    fs::remove(serial_file);
    all.insert(all.end(), {"-serial", "file:" + serial_file});
    ASSERT_TRUE(vm.Start(all, 540, error)) << error;
    ScreenReader screen(vm, dir_.path());
    static const std::regex escapes("\x1b\\[[0-9;?]*[A-Za-z]|\x1b[()][A-Za-z0-9]|\r");
    size_t serial_from = 0;
    auto serial = [&] { return std::regex_replace(ReadFile(serial_file), escapes, ""); };
    auto shown = [&](const std::vector<std::string>& needles, int timeout_s) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
      while (std::chrono::steady_clock::now() < end) {
        const bool read = screen.WaitFor(needles, 5);
        const std::string text = serial();
        const std::string part = text.size() > serial_from ? text.substr(serial_from) : std::string();
        const bool on_serial = std::all_of(needles.begin(), needles.end(),
                                           [&](const std::string& n) { return part.find(n) != std::string::npos; });
        if (read || on_serial) {
          serial_from = text.size();
          return true;
        }
      }
      return false;
    };
    ASSERT_TRUE(shown({"first hard disk", "Extra"}, 180)) << screen.All() << "serial:\n" << serial();
    vm.SendKey("down");
    vm.SendKey("ret");
    ASSERT_TRUE(shown({"Saying Tool"}, 90)) << "the category never listed the item:\n" << screen.All();
    vm.SendKey("down");
    vm.SendKey("ret");
    ASSERT_TRUE(shown({"Saying Tool - EFI"}, 90)) << "the item's menu never showed:\n" << screen.All();
    vm.SendKey("down");
    vm.SendKey("ret");
    EXPECT_TRUE(shown({words}, 120)) << screen.All() << "serial:\n" << serial();
    // From the first screen on: the main menu's own start (its font and
    // picture, which the image holds under efi/boot) shows no error either.
    EXPECT_EQ(Lower(screen.All()).find("error"), std::string::npos) << screen.All();
    const std::string whole_serial = serial();
    EXPECT_EQ(Lower(whole_serial).find("error"), std::string::npos) << whole_serial;
  };

  {
    SCOPED_TRACE("from the drive");
    CreateDrive({item()});
    if (HasFatalFailure()) return;
    EXPECT_EQ(ReadFile(drive_ + "/Extra/" + target), ReadFile(efi));
    EXPECT_TRUE(GrubScriptOk(drive_ + "/Extra/" + target + ".cfg"));
    boot(OvmfArgs(false, disk_, Pf("vars.fd")));
    if (HasFatalFailure()) return;
  }

  SCOPED_TRACE("from the image");
  CreationJob job;
  job.Mode = "ISO";
  job.TempFolder = Pf("Temp");
  job.Loop = &loop_;
  job.UEFIEnabled = true;
  job.ISOFileName = Pf("velno.iso");
  AddItems(job, {item()});
  job.Execute();
  ASSERT_TRUE(job.Built) << job.Failure();
  // The test's own GRUB2 on a small disk finds the image by its .disk/info
  // and opens the image's main menu.
  const std::string helper = Pf("helper.img");
  WriteFile(Pf("embed.cfg"), "insmod part_msdos\ninsmod fat\ninsmod iso9660\n"
                             "search --no-floppy --file --set=root /.disk/info\n"
                             "configfile ($root)/boot/grub/grub.cfg\n");
  ProcessOptions quiet;
  quiet.err = Stream::ToStdout;
  ProcessResult r = RunProcess("grub-mkstandalone", {"-O", "x86_64-efi", "-o", Pf("BOOTX64.EFI"),
                                                     "boot/grub/grub.cfg=" + Pf("embed.cfg")}, quiet);
  ASSERT_TRUE(r.Ok()) << r.output;
  ASSERT_TRUE(RunProcess("truncate", {"-s", "40M", helper}).Ok());
  ASSERT_TRUE(RunProcess("mkfs.vfat", {helper}, quiet).Ok());
  ProcessOptions mt;
  mt.env = {"MTOOLS_SKIP_CHECK=1"};
  ASSERT_EQ(RunProcess("mmd", {"-i", helper, "::/EFI", "::/EFI/BOOT"}, mt).exit_code, 0);
  ASSERT_EQ(RunProcess("mcopy", {"-i", helper, Pf("BOOTX64.EFI"), "::/EFI/BOOT/BOOTX64.EFI"}, mt).exit_code, 0);
  std::vector<std::string> args = OvmfArgs(false, helper, Pf("vars.fd"));
  args.insert(args.end(), {"-cdrom", job.ISOFileName});
  boot(args);
}

// A drive with rEFInd as its UEFI boot manager: on 64-bit and on 32-bit
// firmware rEFInd offers the GRUB2 of the firmware's word size and starts
// it by itself, without a key.
TEST_F(ToolsBootSlowTest, RefindStartsTheGrubOfTheFirmwaresWordSize) {
  if (RunProcess("which", {"tesseract"}).exit_code != 0) GTEST_SKIP() << "tesseract is not installed";
  if (!fs::exists("/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd")) GTEST_SKIP() << "32-bit OVMF is not installed";
  WriteFile(Pf("CFG/VELNO.ini"), "[Settings]\nUEFI=REFIND\n");
  CreateDrive();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Exists(drive_ + "/efi/boot/REFIND_UEFI"));
  for (const bool ia32 : {false, true}) {
    SCOPED_TRACE(ia32 ? "32-bit firmware" : "64-bit firmware");
    QemuMachine vm(dir_.path());
    std::string error;
    std::vector<std::string> args = OvmfArgs(ia32, disk_, Pf("vars.fd"));
    ASSERT_TRUE(vm.Start(args, 400, error)) << error;
    ScreenReader screen(vm, dir_.path());
    // rEFInd's menu names the loader it will start.
    EXPECT_TRUE(screen.WaitFor({ia32 ? "GRUB2\\bootia32.efi" : "GRUB2\\bootx64.efi", "Automatic boot"}, 180))
        << screen.All();
    EXPECT_TRUE(screen.WaitFor({"Boot menu built with VELNO"}, 120)) << "GRUB2 never started:\n" << screen.All();
    EXPECT_TRUE(screen.WaitFor({"System shutdown"}, 120)) << screen.All();
    EXPECT_EQ(Lower(screen.All()).find("invalid loader"), std::string::npos) << screen.All();
    vm.Stop();
  }
}

}  // namespace
}  // namespace velno::test
