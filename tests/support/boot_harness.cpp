/*
 * Builds disk and CD images for BIOS boot tests by running external tools, and drives a QEMU
 * machine through its monitor socket. The image builders run each step through `Run`, stop at the
 * first failing step, and return its message in `error`. `QemuMachine::Start` must succeed before
 * `Command`, `Screen`, `WaitForText`, `SendKey` or `Screendump` can do anything, because each one
 * sends monitor commands over `fd_`. `Screen` reads the text-mode screen from guest memory, and
 * `WaitForText` polls it; `Stop`, also run by the destructor, quits QEMU and closes the socket.
 */
#include "boot_harness.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace velno::test {

namespace fs = std::filesystem;

namespace {

// Merges stderr into stdout so that a failing tool's message ends up in `error`. Returns false
// both when the program cannot be started and when it exits unsuccessfully.
bool Run(const std::string& program, const std::vector<std::string>& args, std::string& error,
         ProcessOptions options = {}) {
  options.err = Stream::ToStdout;
  ProcessResult r;
  try {
    r = RunProcess(program, args, options);
  } catch (const ProcessError& e) {
    error = program + ": " + e.what();
    return false;
  }
  if (!r.Ok()) {
    error = program + " failed (" + std::to_string(r.exit_code) + "): " + r.output;
    return false;
  }
  return true;
}

bool CopyInto(const std::string& from, const std::string& to, std::string& error) {
  std::error_code ec;
  fs::create_directories(fs::path(to).parent_path(), ec);
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) error = "copy " + from + ": " + ec.message();
  return !ec;
}

}  // namespace

bool MakeSyslinuxDisk(const std::string& image, int size_mb, const std::string& tree, std::string& error) {
  {
    // The scoped stream creates or empties the file and closes it before `resize_file` and the
    // tools touch it.
    std::ofstream out(image, std::ios::binary | std::ios::trunc);
    if (!out) {
      error = "cannot create " + image;
      return false;
    }
  }
  fs::resize_file(image, static_cast<uintmax_t>(size_mb) * 1024 * 1024);
  ProcessOptions fdisk;
  // Answers for fdisk's prompts: a new DOS table, one primary partition with default start and
  // end, type c, the boot flag, then write.
  fdisk.input = "o\nn\np\n1\n\n\nt\nc\na\nw\n";
  if (!Run("fdisk", {image}, error, fdisk)) return false;
  // Copies only the first 440 bytes, the boot code, and `notrunc` keeps both the rest of the image
  // and the partition table just written.
  if (!Run("dd", {"if=/usr/lib/syslinux/mbr/mbr.bin", "of=" + image, "bs=440", "count=1", "conv=notrunc"}, error))
    return false;
  // The FAT32 size in 1 KiB blocks is the image minus the bytes before the partition.
  const long blocks = (static_cast<long>(size_mb) * 1024 * 1024 - kDiskPartitionOffset) / 1024;
  if (!Run("mkfs.vfat", {"-F", "32", "--offset", "2048", image, std::to_string(blocks)}, error)) return false;
  ProcessOptions mt;
  mt.env = {"MTOOLS_SKIP_CHECK=1"};
  const std::string drive = image + "@@" + std::to_string(kDiskPartitionOffset);
  // Four fixed arguments; the loop adds each top-level entry of `tree`, and `::/` makes five plus
  // one per entry.
  std::vector<std::string> args = {"-s", "-n", "-i", drive};
  for (const auto& e : fs::directory_iterator(tree)) args.push_back(e.path().string());
  args.push_back("::/");
  // With five arguments `tree` is empty, so mcopy is skipped.
  if (args.size() > 5 && !Run("mcopy", args, error, mt)) return false;
  return Run("syslinux", {"--offset", std::to_string(kDiskPartitionOffset), "--install", image}, error);
}

bool MakeIsolinuxIso(const std::string& iso, const std::string& tree, std::string& error) {
  return Run("genisoimage", {"-quiet", "-o", iso, "-b", "isolinux.bin", "-c", "boot.cat", "-no-emul-boot",
                             "-boot-load-size", "4", "-boot-info-table", "-J", "-R", tree},
             error);
}

bool CopySyslinuxModules(const std::string& tree, bool text_menu, std::string& error) {
  const std::string bios = "/usr/lib/syslinux/modules/bios/";
  for (const char* m : {"ldlinux.c32", "libutil.c32", "libcom32.c32", "chain.c32", "reboot.c32"})
    if (!CopyInto(bios + m, tree + "/" + m, error)) return false;
  // Either menu module is saved as `vesamenu.c32`, so the boot configuration can name one file in
  // both cases.
  return CopyInto(bios + (text_menu ? "menu.c32" : "vesamenu.c32"), tree + "/vesamenu.c32", error);
}

std::string ShippedToolsArchive() { return std::string(VELNO_BINARY_DIR) + "/VELNO/VELNO_1"; }

bool LayShippedLegacyLoader(const std::string& tree, std::string& error) {
  if (!fs::exists(ShippedToolsArchive())) {
    error = ShippedToolsArchive() + " is not built (target program_folder)";
    return false;
  }
  // Extracts only the two loader files, keeping their `boot/grub` paths under `tree`.
  return Run("/usr/lib/p7zip/7z",
             {"x", "-bd", "-y", "-o" + tree, ShippedToolsArchive(), "boot/grub/grub.exe", "boot/grub/grubexe"}, error);
}

QemuMachine::QemuMachine(std::string workdir) : workdir_(std::move(workdir)), socket_(workdir_ + "/mon.sock") {}

QemuMachine::~QemuMachine() { Stop(); }

bool QemuMachine::Start(const std::vector<std::string>& args, int limit_s, std::string& error) {
  // `timeout` wraps QEMU, so the machine is killed after `limit_s` seconds even if `Stop` is never
  // called.
  std::vector<std::string> all = {std::to_string(limit_s), "qemu-system-x86_64", "-accel", "tcg", "-m", "256",
                                  "-display", "none", "-no-reboot", "-monitor",
                                  "unix:" + socket_ + ",server,nowait"};
  all.insert(all.end(), args.begin(), args.end());
  ProcessOptions options;
  options.out = Stream::Discard;
  options.err = Stream::Discard;
  try {
    process_ = Process::Start("timeout", all, options);
  } catch (const ProcessError& e) {
    error = e.what();
    return false;
  }
  // Tries to connect about every 100 ms, up to 100 times, and gives up early if QEMU has already
  // exited.
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!process_.Running()) break;
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      // The monitor sends a banner and prompt on connect. Reading them here keeps them out of the
      // first real command's answer.
      Command("");  // the greeting
      return true;
    }
    ::close(fd_);
    fd_ = -1;
  }
  error = "QEMU did not start";
  return false;
}

std::string QemuMachine::Command(const std::string& command) {
  // Without a connected monitor every command is a no-op that returns an empty string.
  if (fd_ < 0) return {};
  if (!command.empty()) {
    const std::string line = command + "\n";
    if (::write(fd_, line.data(), line.size()) < 0) return {};
  }
  // Read up to the next prompt.
  std::string answer;
  char buf[4096];
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Stops at the prompt, at EOF or a read error, or after 10 s. Each `select` wait lasts 200 ms,
  // so the deadline is checked regularly.
  while (answer.find("(qemu) ") == std::string::npos && std::chrono::steady_clock::now() < end) {
    timeval tv{0, 200000};
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd_, &set);
    if (::select(fd_ + 1, &set, nullptr, nullptr, &tv) <= 0) continue;
    const ssize_t n = ::read(fd_, buf, sizeof(buf));
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  return answer;
}

std::string QemuMachine::Screen() {
  const std::string dump = workdir_ + "/vga.bin";
  std::error_code ec;
  // Removing the old dump first prevents a failed `pmemsave` from leaving a stale screen to be
  // read.
  fs::remove(dump, ec);
  // 4000 bytes of text memory at 0xb8000 hold 80×25 cells of two bytes each, a character followed
  // by its attribute.
  Command("pmemsave 0xb8000 4000 \"" + dump + "\"");
  std::ifstream in(dump, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string bytes = ss.str();
  std::string screen;
  for (size_t i = 0; i + 1 < bytes.size() && i < 4000; i += 2) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    // Code page 437: ASCII below 0x80; lines and blocks above read as blanks.
    screen += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : ' ';
    // Cell i/2 ends a row at column 79, so each row of 80 characters is followed by a newline.
    if ((i / 2) % 80 == 79) screen += '\n';
  }
  return screen;
}

bool QemuMachine::WaitForText(const std::vector<std::string>& needles, int timeout_s, std::string* last) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  std::string screen;
  for (;;) {
    screen = Screen();
    bool all = true;
    // Every needle must appear on the same screen capture.
    for (const auto& n : needles) all = all && screen.find(n) != std::string::npos;
    if (all) {
      if (last) *last = screen;
      return true;
    }
    // Also stops as soon as QEMU exits, since its screen can no longer change.
    if (std::chrono::steady_clock::now() >= end || !process_.Running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  if (last) *last = screen;
  return false;
}

void QemuMachine::SendKey(const std::string& key) {
  Command("sendkey " + key);
  // The pause gives the guest time to handle the key before the next call reads the screen.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

bool QemuMachine::Screendump(const std::string& ppm_path) {
  Command("screendump \"" + ppm_path + "\"");
  std::error_code ec;
  // Succeeds only if the monitor wrote a non-empty file at `ppm_path`.
  return fs::file_size(ppm_path, ec) > 0 && !ec;
}

void QemuMachine::Stop() {
  if (fd_ >= 0) {
    Command("quit");
    ::close(fd_);
    // Setting `fd_` to -1 makes a second `Stop`, for example from the destructor, skip the quit
    // and close.
    fd_ = -1;
  }
  if (process_.Pid() > 0 && process_.Running()) process_.Terminate();
}

}  // namespace velno::test
