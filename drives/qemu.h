// QEMU test boot of a drive or an image, virtual hard disks (qemu-img), and
// the logic of the two QEMU option dialogs (virtual-disk builder, VGA card).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"

namespace velno {

// The [Qemu] settings a test boot reads.
struct QemuSettings {
  bool bit64 = true;        // 64bit
  bool f12_menu = false;    // F12menu
  bool kvm = false;         // KVM
  int memory_mb = 512;      // memoryRAM
  std::string vga = "cirrus";
  bool enable_vhd = false;  // EnableVHD
  std::string vhd;          // PositionVirtualHD (read only with EnableVHD)
  bool vhd_first = false;   // UseVHDhda
};

// Reads the settings (memoryRAM defaults to default_memory_mb). A settings
// file without 64bit gains 64bit = 1 first.
QemuSettings ReadQemuSettings(int default_memory_mb);

std::string QemuProgram(const QemuSettings& s);
// True when the chosen QEMU program is installed (which finds it).
bool FindQemu(const QemuSettings& s);

// Escapes a value for QEMU's option syntax (a "," is written ",,").
std::string QemuOptionValue(const std::string& value);
// The format word of a virtual disk: from its extension (raw, img, qcow2,
// vmdk, vdi, vhd, vhdx), else what qemu-img info reports, else "raw".
std::string DiskImageFormat(const std::string& path);

// Argument lists (without the program). The drive is given whole (/dev/sdb),
// as raw, and read-only through a snapshot when its partition is mounted.
std::vector<std::string> DriveTestArgs(const QemuSettings& s, const std::string& disk, bool mounted);
std::vector<std::string> ImageTestArgs(const QemuSettings& s, const std::string& image);

// True when the user cannot open the disk for what the boot needs (read and
// write, or read only with a snapshot), so QEMU must run as root.
bool DiskNeedsRoot(const std::string& disk, bool snapshot);

// A running virtual machine. The process is waited for by a watcher thread,
// which calls on_end (from that thread) with the exit status when it ends.
class QemuSession {
 public:
  QemuSession() = default;
  ~QemuSession();  // stops a machine that still runs
  QemuSession(const QemuSession&) = delete;
  QemuSession& operator=(const QemuSession&) = delete;

  // Starts program with args, as root when as_root is set. Throws ProcessError.
  // open_files are descriptors the machine reaches through /proc (the files
  // it was given): they are closed when it ends.
  void Start(const std::string& program, const std::vector<std::string>& args, bool as_root,
             std::function<void(int)> on_end = {}, std::vector<int> open_files = {});
  bool Running() const;
  pid_t Pid() const;
  // Ends the machine (SIGTERM, then SIGKILL after grace_ms) and waits for it.
  void Stop(int grace_ms = 3000);
  // Waits for the machine's end; returns its exit status.
  int Wait();

 private:
  mutable std::mutex mu_;
  std::optional<Process> process_;
  pid_t pid_ = -1;
  bool as_root_ = false;
  std::atomic<bool> running_{false};
  int status_ = -1;
  std::thread watcher_;
};

// A file the user chose for the machine (an image, the virtual disk), opened
// by the link rule (read-only, or for writing too) so that QEMU gets the file
// the program opened, never its name, which another account could change
// meanwhile: every "file=<path>" option of args then names
// "/proc/<pid>/fd/<N>" instead and *fd holds N (the caller hands it to
// QemuSession::Start). False, with why, when the rule refuses the path or it
// cannot be opened.
bool OpenForMachine(std::vector<std::string>& args, const std::string& path, bool write, int* fd,
                    std::string* why);

// --- virtual-disk builder (TBuildVHD) ---
// "512 Mb" -> "512M", "1 Gb" -> "1G": the size entry without its last
// character and without blanks.
std::string VirtualDiskSizeArg(const std::string& entry);
const std::vector<std::string>& VirtualDiskFormats();   // "raw", "qcow2", "vmdk"
const std::vector<std::string>& VirtualDiskSizes();     // "512 Mb" ... "32 Gb"
// Runs qemu-img create -f <format> <file> <size> and waits. On success writes
// [Qemu] PositionVirtualHD = file and EnableVHD = 1 and returns true; a failure
// writes nothing, and its output comes back in *error.
bool CreateVirtualDisk(const std::string& format, const std::string& file, const std::string& size_entry,
                       std::string* error = nullptr);

// --- VGA dialog (TVGA) ---
const std::vector<std::string>& VgaCards();  // "std", "cirrus", "vmware"
// The combo entry for the stored [Qemu] VGA (default "cirrus"); -1 for any other value.
int StoredVgaIndex();
void SaveVga(const std::string& combo_text);

}  // namespace velno
