// A real UEFI boot of the GRUB2 menus the program writes: OVMF under QEMU
// (-accel tcg, under `timeout`), GRUB2 as EFI/BOOT/BOOTX64.EFI on a
// partitioned FAT32 disk (built without mounting), the menus read on the
// serial console, keys sent through the monitor socket. Catalogue titles with
// quotes, "$", backslashes and line breaks show as written and add no entry;
// each category opens and "<== back" returns; " Shell EFI 64" chainloads the
// firmware's UEFI Shell, whose startup.nsh leaves a file for mtools. An item
// menu file that two categories' items name shows each category its own.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "bootmenus/grub_menu.h"
#include "core/process.h"
#include "grub_check.h"
#include "menu_fixture.h"

namespace velno::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOvmfCode = "/usr/share/OVMF/OVMF_CODE_4M.fd";
constexpr const char* kOvmfVars = "/usr/share/OVMF/OVMF_VARS_4M.fd";
constexpr const char* kShellGuid = "7C04A583-9E3E-4F1C-AD65-E05268D0B4D1";
constexpr long kOffset = 2048L * 512;

bool RunTool(const std::string& program, const std::vector<std::string>& args, std::string& error,
         const ProcessOptions& options = {}) {
  ProcessOptions o = options;
  o.err = Stream::ToStdout;
  ProcessResult r = RunProcess(program, args, o);
  if (r.Ok()) return true;
  error = program + " failed (" + std::to_string(r.exit_code) + "): " + r.output;
  return false;
}

// The serial console as plain text: terminal escapes and CRs dropped.
std::string SerialText(const std::string& path) {
  static const std::regex escapes("\x1b\\[[0-9;?]*[A-Za-z]|\x1b[()][A-Za-z0-9]|\r");
  return std::regex_replace(ReadFile(path), escapes, "");
}

class GrubBootSlowTest : public MenuTest {
 protected:
  void SetUp() override {
    MenuTest::SetUp();
    for (const char* tool : {"qemu-system-x86_64", "grub-mkstandalone", "UEFIExtract", "mcopy", "mkfs.vfat", "fdisk"})
      if (RunProcess("which", {tool}).exit_code != 0) GTEST_SKIP() << tool << " is not installed";
    if (!fs::exists(kOvmfCode) || !fs::exists(kOvmfVars)) GTEST_SKIP() << "OVMF is not installed";
  }
  void TearDown() override {
    // A machine still running is ended through its monitor, else through
    // `timeout`, which passes SIGTERM on to QEMU (a SIGKILL would orphan it).
    if (fd_ >= 0) {
      const std::string quit = "quit\n";
      if (::write(fd_, quit.data(), quit.size()) < 0) {
      }
      ::close(fd_);
    }
    if (qemu_.Pid() > 0) {
      for (int i = 0; i < 50 && qemu_.Running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (qemu_.Running()) qemu_.Terminate();
      qemu_.Wait();
    }
    MenuTest::TearDown();
  }

  // The boot files around the menus: GRUB2 that finds the drive by its tag
  // file, the firmware's UEFI Shell at the root and the shell's start script.
  void AddBootFiles(const std::string& tree) {
    std::string error;
    WriteFile(tree + "/velno-grub-boot.tag", "");
    WriteFile(Pf("embed.cfg"),
              "insmod part_msdos\ninsmod fat\nsearch --no-floppy --file --set=root /velno-grub-boot.tag\n"
              "configfile ($root)/boot/grub/grub.cfg\n");
    fs::create_directories(tree + "/EFI/BOOT");
    ASSERT_TRUE(RunTool("grub-mkstandalone", {"-O", "x86_64-efi", "-o", tree + "/EFI/BOOT/BOOTX64.EFI",
                                          "boot/grub/grub.cfg=" + Pf("embed.cfg")},
                    error))
        << error;
    fs::create_directories(Pf("shell"));
    fs::copy_file(kOvmfCode, Pf("shell/code.fd"));
    ProcessOptions in_shell;
    in_shell.workdir = Pf("shell");
    ASSERT_TRUE(RunTool("UEFIExtract", {"code.fd", kShellGuid, "-m", "body"}, error, in_shell)) << error;
    std::string shell;
    for (const auto& e : fs::recursive_directory_iterator(Pf("shell/code.fd.dump")))
      if (e.is_regular_file() && e.path().filename().string().rfind("body", 0) == 0 && e.file_size() > 100000)
        shell = e.path().string();
    ASSERT_FALSE(shell.empty()) << "no UEFI Shell in " << kOvmfCode;
    fs::copy_file(shell, tree + "/shellx64.efi");
    WriteFile(tree + "/startup.nsh", "fs0:\r\necho shell-reached >a fs0:\\shell.txt\r\nreset -s\r\n");
  }

  // A 64 MiB disk: one bootable FAT32 partition holding the tree.
  void MakeDisk(const std::string& tree) {
    std::string error;
    const std::string img = Pf("disk.img");
    ASSERT_TRUE(RunTool("truncate", {"-s", "64M", img}, error)) << error;
    ProcessOptions fdisk_input;
    fdisk_input.input = "o\nn\np\n1\n\n\nt\nc\na\nw\n";
    ASSERT_TRUE(RunTool("fdisk", {img}, error, fdisk_input)) << error;
    ASSERT_TRUE(RunTool("mkfs.vfat", {"-F", "32", "--offset", "2048", img,
                                  std::to_string((64L * 1024 * 1024 - kOffset) / 1024)},
                    error))
        << error;
    std::vector<std::string> args = {"-s", "-i", img + "@@" + std::to_string(kOffset)};
    for (const auto& e : fs::directory_iterator(tree)) args.push_back(e.path().string());
    args.push_back("::/");
    ASSERT_TRUE(RunTool("mcopy", args, error, Mtools())) << error;
  }
  static ProcessOptions Mtools() {
    ProcessOptions o;
    o.env = {"MTOOLS_SKIP_CHECK=1"};
    return o;
  }

  void StartQemu() {
    fs::copy_file(kOvmfVars, Pf("vars.fd"));
    const std::string sock = Pf("mon.sock");
    qemu_ = Process::Start("timeout", {"240", "qemu-system-x86_64", "-accel", "tcg", "-machine", "q35", "-m", "512",
                                       "-display", "none", "-no-reboot", "-net", "none", "-drive",
                                       std::string("if=pflash,format=raw,readonly=on,file=") + kOvmfCode, "-drive",
                                       "if=pflash,format=raw,file=" + Pf("vars.fd"), "-drive",
                                       "format=raw,file=" + Pf("disk.img"), "-serial", "file:" + Pf("serial.txt"),
                                       "-monitor", "unix:" + sock + ",server,nowait"},
                           [] {
                             ProcessOptions o;
                             o.out = Stream::Discard;
                             return o;
                           }());
    for (int i = 0; i < 100 && fd_ < 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        fd_ = fd;
      } else {
        ::close(fd);
      }
    }
    ASSERT_GE(fd_, 0) << "no QEMU monitor";
  }

  void Key(const std::string& key) {
    const std::string line = "sendkey " + key + "\n";
    ASSERT_EQ(::write(fd_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }

  // Waits until the serial text after `from` holds every needle; returns the
  // text's length then (the next wait's start).
  size_t WaitSerial(size_t from, const std::vector<std::string>& needles, int timeout_s) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    std::string text;
    for (;;) {
      text = SerialText(Pf("serial.txt"));
      std::string part = text.size() > from ? text.substr(from) : std::string();
      bool all = true;
      for (const auto& n : needles) all = all && part.find(n) != std::string::npos;
      if (all) return text.size();
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "serial console never showed " << ::testing::PrintToString(needles) << "; it shows:\n"
                      << part.substr(part.size() > 4000 ? part.size() - 4000 : 0);
        return std::string::npos;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }

  Process qemu_;
  int fd_ = -1;
};

TEST_F(GrubBootSlowTest, MenusBootUnderOvmf) {
  SoftwareList av{Item("s-av-1", "Cost $root \\ \"quoted\"", "ZAM_AVR.xml"),
                  Item("s-av-2", "Ev\"\r\n}\nmenuentry \"Inj\" {", "ZAM_AVR.xml")};
  SoftwareList lnx{Item("s-lnx-1", "Live One", "ZAM_LNX.xml")};
  WriteInventory(
      "  <software ID=\"s-av-1\"><nameXML>ZAM_AVR.xml</nameXML>"
      "<CreaMenuGRUB2>rescue/menu.cfg|Rescue $prefix|echo \"rescue\"</CreaMenuGRUB2></software>\n"
      "  <software ID=\"s-av-2\"><nameXML>ZAM_AVR.xml</nameXML>"
      "<CreaMenuGRUB2>rescue/two.cfg|Two|echo two</CreaMenuGRUB2>"
      "<PathMenuEFI>Ev2\" ; reboot ; echo \"|echo two</PathMenuEFI></software>\n"
      "  <software ID=\"s-lnx-1\"><nameXML>ZAM_LNX.xml</nameXML>"
      "<PathMenuEFI>Live One Boot|echo live</PathMenuEFI></software>\n");
  MenuSources sources;
  sources.av = &av;
  sources.lnx = &lnx;
  GrubMenuOptions options;
  options.tools_archive = Pf("none");
  auto ctx = MenuContext::DriveUpdate(Drive(), sink_);
  ASSERT_TRUE(BuildGrubEfiMenu(ctx, sources, options));
  ASSERT_TRUE(GrubScriptsOkBelow(Drive() + "/boot"));
  fs::remove_all(Drive() + "/VELNO");
  AddBootFiles(Drive());
  MakeDisk(Drive());
  if (HasFatalFailure()) return;
  StartQemu();
  if (HasFatalFailure()) return;

  size_t at = WaitSerial(0, {"Shell EFI 64", " Antivirus", " Linux", "Boot from first hard disk"}, 150);
  ASSERT_NE(at, std::string::npos);
  Key("down");
  Key("ret");
  at = WaitSerial(at, {"<== back", "Cost $root \\ \"quoted\"", "Ev\"  } menuentry \"Inj\" {",
                       "Ev2\" ; reboot ; echo \""},
                  60);
  ASSERT_NE(at, std::string::npos);
  // The hostile title shows as one entry: "Inj" never stands alone.
  const std::string shown = SerialText(Pf("serial.txt"));
  EXPECT_EQ(shown.find("  Inj  "), std::string::npos);
  Key("down");
  Key("ret");  // the first item's own menu file
  at = WaitSerial(at, {"<== back", "Rescue $prefix"}, 60);
  ASSERT_NE(at, std::string::npos);
  Key("ret");  // back to the category
  at = WaitSerial(at, {"<== back", "Cost $root \\ \"quoted\""}, 60);
  ASSERT_NE(at, std::string::npos);
  Key("ret");  // back to the main menu
  at = WaitSerial(at, {"Shell EFI 64", "Boot from first hard disk"}, 60);
  ASSERT_NE(at, std::string::npos);
  Key("down");
  Key("down");
  Key("ret");
  at = WaitSerial(at, {"<== back", "Live One Boot"}, 60);
  ASSERT_NE(at, std::string::npos);
  Key("ret");
  at = WaitSerial(at, {"Shell EFI 64", "Boot from first hard disk"}, 60);
  ASSERT_NE(at, std::string::npos);
  Key("ret");  // " Shell EFI 64"
  WaitSerial(at, {"UEFI Interactive Shell"}, 60);
  EXPECT_EQ(qemu_.Wait(), 0) << "the shell's startup.nsh did not end the machine";
  ProcessResult r = RunProcess("mtype", {"-i", Pf("disk.img") + "@@" + std::to_string(kOffset), "::/shell.txt"},
                               Mtools());
  EXPECT_NE(r.output.find("shell-reached"), std::string::npos) << r.output;
}


// Two "EFI File" Extra items, typed Utility and Linux, whose rules name one
// menu file: entering each category's item shows that category's entry
// alone, and its "<== back" returns to that category.
TEST_F(GrubBootSlowTest, ItemMenuFileSharedByTwoCategoriesShowsEachItsOwn) {
  SoftwareList ex{WithTipo(Item("s-ex-ISO-1-1", "Util Item", "ZAM_EXT.xml"), "Utility"),
                  WithTipo(Item("s-ex-ISO-1-2", "Lnx Item", "ZAM_EXT.xml"), "Linux")};
  WriteInventory(
      "  <software ID=\"s-ex-ISO-1-1\"><nameXML>ZAM_EXT.xml</nameXML><tipo>Utility</tipo>"
      "<CreaMenuGRUB2>Extra\\tool.efi.cfg|Start util efi|echo util</CreaMenuGRUB2></software>\n"
      "  <software ID=\"s-ex-ISO-1-2\"><nameXML>ZAM_EXT.xml</nameXML><tipo>Linux</tipo>"
      "<CreaMenuGRUB2>Extra\\tool.efi.cfg|Start lnx efi|echo lnx</CreaMenuGRUB2></software>\n");
  MenuSources sources;
  sources.ex = &ex;
  GrubMenuOptions options;
  options.tools_archive = Pf("none");
  auto ctx = MenuContext::DriveUpdate(Drive(), sink_);
  ASSERT_TRUE(BuildGrubEfiMenu(ctx, sources, options));
  ASSERT_TRUE(GrubScriptsOkBelow(Drive() + "/boot"));
  fs::remove_all(Drive() + "/VELNO");
  AddBootFiles(Drive());
  MakeDisk(Drive());
  if (HasFatalFailure()) return;
  StartQemu();
  if (HasFatalFailure()) return;

  // What the console shows from `from` until the screen has settled.
  const auto screen = [&](size_t from, const std::vector<std::string>& needles, size_t* next) {
    *next = WaitSerial(from, needles, 60);
    if (*next == std::string::npos) return std::string();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const std::string text = SerialText(Pf("serial.txt"));
    *next = text.size();
    return text.substr(from);
  };
  size_t at = WaitSerial(0, {"Shell EFI 64", " Utility", " Linux", "Boot from first hard disk"}, 150);
  ASSERT_NE(at, std::string::npos);
  struct Way {
    int downs;  // from the main menu's first entry to the category
    const char* item;
    const char* own;
    const char* other;
    const char* other_item;
  };
  for (const Way& way : {Way{1, "Util Item", "Start util efi", "Start lnx efi", "Lnx Item"},
                         Way{2, "Lnx Item", "Start lnx efi", "Start util efi", "Util Item"}}) {
    SCOPED_TRACE(way.item);
    for (int i = 0; i < way.downs; ++i) Key("down");
    Key("ret");
    std::string shown = screen(at, {"<== back", way.item}, &at);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(shown.find(way.other_item), std::string::npos) << shown;
    Key("down");
    Key("ret");  // the item's menu file
    shown = screen(at, {"<== back", way.own}, &at);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(shown.find(way.other), std::string::npos) << shown;
    Key("ret");  // back: to this category
    shown = screen(at, {"<== back", way.item}, &at);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(shown.find(way.other_item), std::string::npos) << shown;
    Key("ret");  // back to the main menu
    at = WaitSerial(at, {"Shell EFI 64", "Boot from first hard disk"}, 60);
    ASSERT_NE(at, std::string::npos);
  }
}

}  // namespace
}  // namespace velno::test
