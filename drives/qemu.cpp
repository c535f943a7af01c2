/*
 * Builds and runs QEMU test boots from the [Qemu] settings. ReadQemuSettings feeds DriveTestArgs
 * or ImageTestArgs, which write each disk as a "file=<escaped path>,..." option. OpenForMachine
 * then replaces that path with a /proc descriptor path and yields the descriptor, which
 * QemuSession::Start closes when the machine ends. The session's watcher thread, guarded by mu_
 * and the atomic running_, records the exit status and calls the end callback. CreateVirtualDisk
 * makes qemu-img write into a temporary file in a held folder and renames it only on success. The
 * VGA helpers map the stored card to a combo index.
 */
#include "drives/qemu.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <filesystem>

#include "core/globals.h"
#include "core/held_place.h"
#include "core/link_walk.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/settings.h"
#include "drives/tools.h"

namespace velno {

namespace fs = std::filesystem;

QemuSettings ReadQemuSettings(int default_memory_mb) {
  QemuSettings s;
  // Writing 64bit first means the false default below applies only when that write did not take.
  if (ReadSettingString("Qemu", "64bit").empty()) WriteSettingBool("Qemu", "64bit", true);
  s.bit64 = ReadSettingBool("Qemu", "64bit", false);
  s.f12_menu = ReadSettingBool("Qemu", "F12menu", false);
  s.kvm = ReadSettingBool("Qemu", "KVM", false);
  s.memory_mb = ReadSettingInteger("Qemu", "memoryRAM", default_memory_mb);
  s.vga = ReadSettingString("Qemu", "VGA", "cirrus");
  s.enable_vhd = ReadSettingBool("Qemu", "EnableVHD", false);
  if (s.enable_vhd) s.vhd = ReadSettingString("Qemu", "PositionVirtualHD");
  s.vhd_first = ReadSettingBool("Qemu", "UseVHDhda", false);
  return s;
}

std::string QemuProgram(const QemuSettings& s) { return s.bit64 ? Tools().qemu64 : Tools().qemu32; }

bool FindQemu(const QemuSettings& s) {
  try {
    ProcessOptions o;
    o.err = Stream::ToStdout;
    // Found when which prints anything; a failure to run which counts as not found.
    return !RunProcess(Tools().which, {QemuProgram(s)}, o).output.empty();
  } catch (const ProcessError&) {
    return false;
  }
}

// "a,b" becomes "a,,b", so a comma in a path is not taken for QEMU's option separator.
std::string QemuOptionValue(const std::string& value) {
  std::string out;
  for (char c : value) {
    out += c;
    if (c == ',') out += ',';
  }
  return out;
}

// The extension is compared in lower case, so ".QCOW2" gives "qcow2"; ".vhd" maps to QEMU's format
// name "vpc".
std::string DiskImageFormat(const std::string& path) {
  std::string ext = LowerAscii(fs::path(path).extension().string());
  if (ext == ".raw" || ext == ".img") return "raw";
  for (const char* f : {"qcow2", "vmdk", "vdi", "vhdx"})
    if (ext == std::string(".") + f) return f;
  if (ext == ".vhd") return "vpc";
  try {
    ProcessResult r = RunProcess(Tools().qemu_img, {"info", "--output=json", path});
    // Takes the first quoted string after the colon that follows the "format" key: "format":
    // "qcow2" yields qcow2. Any other outcome, a failed run included, falls through to "raw".
    size_t k = r.output.find("\"format\"");
    if (k != std::string::npos) {
      size_t q1 = r.output.find('"', r.output.find(':', k) + 1);
      size_t q2 = q1 == std::string::npos ? q1 : r.output.find('"', q1 + 1);
      if (q2 != std::string::npos) return r.output.substr(q1 + 1, q2 - q1 - 1);
    }
  } catch (const ProcessError&) {
  }
  return "raw";
}

namespace {

void CommonArgs(const QemuSettings& s, std::vector<std::string>& a) {
  if (s.f12_menu) a.insert(a.end(), {"-boot", "menu=on"});
  if (s.kvm) a.push_back("-enable-kvm");
}

// DiskDrive("/dev/sdb", "raw", 0, true) gives
// "file=/dev/sdb,format=raw,if=ide,index=0,media=disk,snapshot=on".
std::string DiskDrive(const std::string& file, const std::string& format, int index, bool snapshot) {
  std::string d = "file=" + QemuOptionValue(file) + ",format=" + format + ",if=ide,index=" + std::to_string(index) +
                  ",media=disk";
  if (snapshot) d += ",snapshot=on";
  return d;
}

}  // namespace

std::vector<std::string> DriveTestArgs(const QemuSettings& s, const std::string& disk, bool mounted) {
  std::vector<std::string> a;
  CommonArgs(s, a);
  a.insert(a.end(), {"-vga", s.vga, "-m", std::to_string(s.memory_mb), "-rtc", "base=localtime", "-M", "pc", "-usb"});
  int drive_index = 0;
  // vhd_first swaps the two IDE slots: the virtual disk takes index 0 and the drive index 1;
  // otherwise the drive is 0 and the virtual disk 1. Only the drive gets a snapshot, and only when
  // it is mounted.
  if (s.enable_vhd && !s.vhd.empty()) {
    int vhd_index = s.vhd_first ? 0 : 1;
    drive_index = s.vhd_first ? 1 : 0;
    a.insert(a.end(), {"-drive", DiskDrive(disk, "raw", drive_index, mounted)});
    a.insert(a.end(), {"-drive", DiskDrive(s.vhd, DiskImageFormat(s.vhd), vhd_index, false)});
  } else {
    a.insert(a.end(), {"-drive", DiskDrive(disk, "raw", drive_index, mounted)});
  }
  a.insert(a.end(), Tools().qemu_extra.begin(), Tools().qemu_extra.end());
  return a;
}

std::vector<std::string> ImageTestArgs(const QemuSettings& s, const std::string& image) {
  std::vector<std::string> a;
  CommonArgs(s, a);
  // The image is a read-only CD-ROM at IDE index 2 and is booted first ("-boot d"), so a virtual
  // disk at index 0 or 1 never collides with it.
  a.insert(a.end(), {"-drive", "file=" + QemuOptionValue(image) + ",format=raw,if=ide,index=2,media=cdrom,readonly=on",
                     "-boot", "d", "-vga", s.vga, "-m", std::to_string(s.memory_mb), "-rtc", "base=localtime", "-M",
                     "pc"});
  if (s.enable_vhd && !s.vhd.empty())
    a.insert(a.end(), {"-drive", DiskDrive(s.vhd, DiskImageFormat(s.vhd), s.vhd_first ? 0 : 1, false)});
  a.insert(a.end(), Tools().qemu_extra.begin(), Tools().qemu_extra.end());
  return a;
}

bool DiskNeedsRoot(const std::string& disk, bool snapshot) {
  // access checks with the real user id; a snapshot needs only read access because writes go
  // elsewhere.
  return ::access(disk.c_str(), snapshot ? R_OK : (R_OK | W_OK)) != 0;
}

// Stopping and joining here keeps the watcher thread from outliving the object it writes to.
QemuSession::~QemuSession() {
  if (Running()) Stop();
  if (watcher_.joinable()) watcher_.join();
}

void QemuSession::Start(const std::string& program, const std::vector<std::string>& args, bool as_root,
                        std::function<void(int)> on_end, std::vector<int> open_files) {
  // Held through a shared_ptr: if Start throws before the watcher takes a copy, the last reference
  // drops here and the descriptors are closed.
  struct Closer {
    std::vector<int> fds;
    ~Closer() {
      for (int fd : fds) ::close(fd);
    }
  };
  auto files = std::make_shared<Closer>();
  files->fds = std::move(open_files);
  // A previous watcher that has finished is joined before the thread object is reused.
  if (watcher_.joinable()) {
    if (Running()) throw ProcessError("a virtual machine already runs");
    watcher_.join();
  }
  ProcessOptions o;
  o.out = Stream::Discard;
  o.err = Stream::Discard;
  Process p = as_root ? StartRoot(program, args, o) : Process::Start(program, args, o);
  {
    std::lock_guard lock(mu_);
    pid_ = p.Pid();
    as_root_ = as_root;
    process_.emplace(std::move(p));
    running_ = true;
  }
  watcher_ = std::thread([this, on_end = std::move(on_end), files] {
    int status = process_->Wait();
    // Cleared after closing so the Closer's destructor does not close the same numbers again.
    for (int fd : files->fds) ::close(fd);
    files->fds.clear();
    {
      std::lock_guard lock(mu_);
      status_ = status;
      running_ = false;
    }
    // Runs on the watcher thread, after running_ has turned false.
    if (on_end) on_end(status);
  });
}

bool QemuSession::Running() const { return running_; }

pid_t QemuSession::Pid() const {
  std::lock_guard lock(mu_);
  return pid_;
}

void QemuSession::Stop(int grace_ms) {
  pid_t pid = Pid();
  // When as_root is set, pid is the sudo process, not QEMU itself.
  if (running_ && pid > 0) {
    // A machine started through sudo is ended through sudo's signal relay.
    ::kill(pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
    while (running_ && std::chrono::steady_clock::now() < deadline) SleepMs(20);
    if (running_) ::kill(pid, SIGKILL);
  }
  if (watcher_.joinable()) watcher_.join();
}

int QemuSession::Wait() {
  if (watcher_.joinable()) watcher_.join();
  std::lock_guard lock(mu_);
  // -1 when no machine was ever started.
  return status_;
}

std::string VirtualDiskSizeArg(const std::string& entry) {
  // "512 Mb" loses its last character ("512 M"), then its blanks ("512M"); an empty entry stays
  // empty.
  std::string s = entry.empty() ? entry : entry.substr(0, entry.size() - 1);
  std::string out;
  for (char c : s)
    if (c != ' ') out += c;
  return out;
}

const std::vector<std::string>& VirtualDiskFormats() {
  static const std::vector<std::string> f = {"raw", "qcow2", "vmdk"};
  return f;
}

const std::vector<std::string>& VirtualDiskSizes() {
  static const std::vector<std::string> s = {"512 Mb", "1 Gb", "2 Gb", "4 Gb", "8 Gb", "16 Gb", "32 Gb"};
  return s;
}

bool OpenForMachine(std::vector<std::string>& args, const std::string& path, bool write, int* fd,
                    std::string* why) {
  // A disk the machine writes to is reached through a link only where the
  // link's owner could write it himself.
  const LinkWalk walk = WalkPath(path, write ? WalkFor::kFileToWrite : WalkFor::kFile);
  if (!walk.Found()) {
    if (why) *why = walk.Missing() ? "it does not exist" : walk.Refusal();
    return false;
  }
  *fd = walk.Open(write ? O_RDWR : O_RDONLY);
  if (*fd < 0) {
    if (why) *why = std::strerror(errno);
    return false;
  }
  // The prefix matches exactly what DiskDrive and ImageTestArgs wrote, escaped path and comma
  // included. "file=/home/u/a.img,format=raw,..." becomes "file=/proc/1234/fd/7,format=raw,...".
  // Arguments without the prefix are left as they are, and the descriptor stays open even if none
  // matched.
  const std::string named = "file=" + QemuOptionValue(path) + ",";
  const std::string opened = "file=/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(*fd) + ",";
  for (std::string& a : args)
    if (a.rfind(named, 0) == 0) a = opened + a.substr(named.size());
  return true;
}

// The disk is made where the user chose through its folder, walked by the
// link rule for a folder written into and held: qemu-img writes into a new file of the program's own,
// opened there, which then takes the chosen name. Whatever had the name, a
// link included, is replaced, never written through.
bool CreateVirtualDisk(const std::string& format, const std::string& file, const std::string& size_entry,
                       std::string* error) {
  const std::filesystem::path chosen(file);
  const std::string name = chosen.filename().string();
  std::string why;
  HeldFolder folder =
      HeldFolder::WalkToWrite(chosen.has_parent_path() ? chosen.parent_path().string() : ".", &why);
  std::string part;
  // fd is also -1 when the folder walk failed; why then holds the walk's reason, otherwise errno's
  // text is used.
  const int fd = folder ? folder.CreateTemp("." + name + ".part-", &part, 0644) : -1;
  if (fd < 0) {
    if (why.empty()) why = std::strerror(errno);
    if (error) *error = file + ": " + why;
    WriteLog("qemu-img create failed: %s", {file + ": " + why});
    return false;
  }
  ProcessResult r;
  try {
    ProcessOptions o;
    o.err = Stream::ToStdout;
    // qemu-img writes through the open descriptor, so it fills exactly the file created in the
    // held folder.
    const std::string into = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
    r = RunProcess(Tools().qemu_img, {"create", "-f", format, into, VirtualDiskSizeArg(size_entry)}, o);
  } catch (const ProcessError& e) {
    ::close(fd);
    folder.Remove(part);
    if (error) *error = e.what();
    return false;
  }
  ::close(fd);
  // A failed rename is turned into a failed result, so the branch below removes the temporary
  // file.
  if (r.Ok() && !folder.Rename(part, name)) {
    r.exit_code = 1;
    r.output = file + ": " + std::strerror(errno);
  }
  if (!r.Ok()) {
    folder.Remove(part);
    if (error) *error = Trim(r.output);
    WriteLog("qemu-img create failed: %s", {Trim(r.output)});
    return false;
  }
  WriteSetting("Qemu", "PositionVirtualHD", file);
  WriteSettingBool("Qemu", "EnableVHD", true);
  return true;
}

const std::vector<std::string>& VgaCards() {
  static const std::vector<std::string> v = {"std", "cirrus", "vmware"};
  return v;
}

// "cirrus" gives 1, its position in VgaCards.
int StoredVgaIndex() {
  std::string v = ReadSettingString("Qemu", "VGA", "cirrus");
  for (size_t i = 0; i < VgaCards().size(); ++i)
    if (VgaCards()[i] == v) return static_cast<int>(i);
  return -1;
}

// The combo text is stored as it stands, without checking it against VgaCards.
void SaveVga(const std::string& combo_text) { WriteSetting("Qemu", "VGA", combo_text); }

}  // namespace velno
