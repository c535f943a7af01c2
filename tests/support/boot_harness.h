// Booting what the program writes, for the slow tests: a partitioned FAT32
// disk image with syslinux installed (built without mounting: fdisk,
// mkfs.vfat, mtools, syslinux --offset), an ISO image with isolinux, and a
// QEMU machine (always -accel tcg, always under `timeout`) driven through
// its monitor socket: keys in, the VGA text screen out (pmemsave of 0xb8000,
// even bytes, code page 437 read as ASCII), screendumps.
#pragma once

#include <string>
#include <vector>

#include "core/process.h"

namespace velno::test {

// Byte offset of the one partition of MakeSyslinuxDisk's images.
inline constexpr long kDiskPartitionOffset = 2048L * 512;

// Builds `image` (size_mb MiB): an MBR with syslinux's boot code, one
// bootable FAT32 partition holding every file and folder of `tree`, and
// syslinux installed into that partition's root. False with `error` set
// when a tool fails.
bool MakeSyslinuxDisk(const std::string& image, int size_mb, const std::string& tree, std::string& error);

// Builds `iso` from `tree` with genisoimage; `tree` must hold isolinux.bin
// (and its ldlinux.c32) at its root.
bool MakeIsolinuxIso(const std::string& iso, const std::string& tree, std::string& error);

// The tool files a booting syslinux menu needs, copied into `tree`'s root:
// ldlinux.c32, libutil.c32, libcom32.c32, chain.c32, reboot.c32 and, as
// /vesamenu.c32, either the text-mode menu module (readable as text) or the
// real graphic one.
bool CopySyslinuxModules(const std::string& tree, bool text_menu, std::string& error);

// The tools archive of the built program folder.
std::string ShippedToolsArchive();

// The shipped legacy menu loader (boot/grub/grub.exe, which syslinux's KERNEL
// starts and which opens the menu file its --config-file= names, and its
// folder boot/grub/grubexe) laid into `tree` from ShippedToolsArchive().
bool LayShippedLegacyLoader(const std::string& tree, std::string& error);

class QemuMachine {
 public:
  // workdir: a folder for the monitor socket and the screen dumps.
  explicit QemuMachine(std::string workdir);
  ~QemuMachine();
  QemuMachine(const QemuMachine&) = delete;
  QemuMachine& operator=(const QemuMachine&) = delete;

  // Starts qemu-system-x86_64 -accel tcg -m 256 -display none -no-reboot
  // with the monitor socket and `args` (the drives), under `timeout
  // limit_s`. False with `error` set when it does not come up.
  bool Start(const std::vector<std::string>& args, int limit_s, std::string& error);
  // One monitor command; its answer.
  std::string Command(const std::string& command);
  // The 25 rows of 80 characters of the VGA text screen, LF-separated.
  std::string Screen();
  // Polls the screen every 500 ms until it holds every needle; false (and
  // `last` the final screen) after timeout_s.
  bool WaitForText(const std::vector<std::string>& needles, int timeout_s, std::string* last = nullptr);
  // QEMU key names: "down", "up", "ret", "esc", "t" ...
  void SendKey(const std::string& key);
  bool Screendump(const std::string& ppm_path);
  void Stop();

 private:
  std::string workdir_, socket_;
  Process process_;
  int fd_ = -1;
};

}  // namespace velno::test
