// Where the drive tools find the outside programs and system files they use,
// and the root-command road they all take. Tests point the entries at their own
// programs and files; the program keeps the defaults.
#pragma once

#include <string>
#include <vector>

#include "core/process.h"

namespace velno {

struct DriveTools {
  // Partition listing and mounting.
  std::string fdisk = "/sbin/fdisk";
  std::string df = "/bin/df";
  std::string mount = "mount";
  std::string umount = "umount";
  std::string mkdir = "mkdir";
  std::string dosfslabel = "dosfslabel";
  // Folders of the device links the scan reads (each ends with "/").
  std::string by_id = "/dev/disk/by-id/";
  std::string by_label = "/dev/disk/by-label/";
  std::string by_uuid = "/dev/disk/by-uuid/";
  // System tables the format guard reads.
  std::string mountinfo = "/proc/self/mountinfo";
  std::string swaps = "/proc/swaps";
  // Formatting.
  std::string mkfs_vfat = "mkfs.vfat";
  std::string mke2fs = "mke2fs";
  // Virtual machines and disks.
  std::string qemu64 = "qemu-system-x86_64";
  std::string qemu32 = "qemu-system-i386";
  std::string qemu_img = "qemu-img";
  std::string which = "which";
  // Extra arguments appended to every QEMU command line (tests: -display none ...).
  std::vector<std::string> qemu_extra;
  // Disc recording tool, relative to the program folder.
  std::string cdrecord = "tools/cdrecord_linux";
  // The shutdown attempts, in order, and the pause after each.
  std::vector<std::vector<std::string>> shutdown_commands = {
      {"/usr/bin/dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.login1",
       "/org/freedesktop/login1", "org.freedesktop.login1.Manager.PowerOff", "boolean:true"},
      {"/sbin/shutdown", "-h", "now"},
      {"/usr/sbin/shutdown", "-h", "now"},
  };
  int shutdown_pause_ms = 30000;
};

// The tools in use (one set for the whole program; tests replace entries).
DriveTools& Tools();

// Runs program with args as root with SudoPassword (RunAsRoot, core/process.h).
ProcessResult RunRoot(const std::string& program, const std::vector<std::string>& args,
                      ProcessOptions options = {});

// Starts program with args as root with SudoPassword (StartAsRoot, core/process.h).
Process StartRoot(const std::string& program, const std::vector<std::string>& args,
                  ProcessOptions options = {});

// The command line as one text for the log (arguments that hold blanks are quoted).
std::string CommandText(const std::string& program, const std::vector<std::string>& args);

}  // namespace velno

#include "core/held_place.h"

namespace velno {

// A private copy of a helper program that is about to run as root: a fresh
// folder of mode 0700 under the system's temporary folder (walked by the link
// rule and held) holding the program (mode 0700), made and reached only
// through the held folder; Path() names it under the folder's /proc path, so
// no name in the temporary folder can be changed under it. The folder is
// removed when the copy goes. Path() is empty when the copy could not be made.
class PrivateHelperCopy {
 public:
  explicit PrivateHelperCopy(const std::string& source);
  ~PrivateHelperCopy();
  PrivateHelperCopy(const PrivateHelperCopy&) = delete;
  PrivateHelperCopy& operator=(const PrivateHelperCopy&) = delete;
  const std::string& Path() const { return path_; }

 private:
  HeldFolder temp_, folder_;
  std::string path_;
};

}  // namespace velno
