#include "drives/format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/helpers.h"
#include "core/log.h"
#include "core/root.h"
#include "core/target_path.h"
#include "drives/drive_parse.h"
#include "drives/drive_scan.h"
#include "drives/tools.h"

namespace velno {

namespace fs = std::filesystem;

namespace {

bool DeviceNumber(const std::string& path, dev_t& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return false;
  out = st.st_rdev;
  return true;
}

bool AllDigits(const std::string& s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// True when other devices are built on the device (device mapper, RAID, ...).
bool HasHolders(dev_t dev) {
  std::error_code ec;
  fs::path holders = "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev)) + "/holders";
  fs::directory_iterator it(holders, ec);
  return !ec && it != fs::directory_iterator();
}

}  // namespace

bool IsDriveMountPoint(const std::string& point) {
  const std::string own = "/mnt/VELNO";
  if (StartsWith(point, own)) return AllDigits(point.substr(own.size()));
  for (const std::string base : {"/media/", "/run/media/"}) {
    if (!StartsWith(point, base) || point.size() == base.size()) continue;
    // Mount table entries are absolute and clean; refuse anything that climbs.
    return point.find("/../") == std::string::npos && point.substr(point.size() - 3) != "/..";
  }
  return false;
}

std::string FormatRefusal(const std::string& device) {
  dev_t dev = 0;
  if (!DeviceNumber(device, dev)) return device + " is no block device";
  if (HasHolders(dev)) return device + " is in use by another device";

  std::ifstream mi(Tools().mountinfo);
  if (!mi) return "the mount table cannot be read";
  bool any_entry = false;
  for (std::string line; std::getline(mi, line);) {
    // id parent major:minor root mount-point options ... - type source super-options
    std::vector<std::string> w = Words(line);
    if (w.size() < 5) continue;
    any_entry = true;
    std::string point = UnescapeMountField(w[4]);
    std::string source;
    for (size_t i = 5; i + 2 < w.size(); ++i)
      if (w[i] == "-") source = UnescapeMountField(w[i + 2]);
    unsigned maj = 0, min = 0;
    bool same = source == device ||
                (std::sscanf(w[2].c_str(), "%u:%u", &maj, &min) == 2 && maj == major(dev) && min == minor(dev));
    dev_t src = 0;
    if (!same && StartsWith(source, "/") && DeviceNumber(source, src)) same = src == dev;
    if (same && !IsDriveMountPoint(point)) return device + " is mounted at " + point;
  }
  if (!any_entry) return "the mount table cannot be read";

  std::ifstream sw(Tools().swaps);
  if (!sw) return "the swap list cannot be read";
  std::string line;
  std::getline(sw, line);  // header
  while (std::getline(sw, line)) {
    std::vector<std::string> w = Words(line);
    if (w.empty()) continue;
    std::string name = UnescapeMountField(w[0]);
    dev_t src = 0;
    if (name == device || (DeviceNumber(name, src) && src == dev)) return device + " is an active swap area";
  }
  return {};
}

bool IsSystemPartition(const std::string& device) { return !FormatRefusal(device).empty(); }

bool FormatSucceeded(const FormatOutcome& outcome) {
  if (outcome.refused || !outcome.format_ok || outcome.mount_folder.empty()) return false;
  if (!IsMountPoint(outcome.mount_folder)) return false;
  std::vector<std::string> files;
  ListFilesRecursive(files, outcome.mount_folder, "*", true);
  return files.empty();
}

TExec::TExec(std::string device, std::string unit_name, JobEvents& events, EndEvent on_format_ended)
    : events_(events), on_format_ended_(std::move(on_format_ended)) {
  outcome_.device = std::move(device);
  outcome_.unit_name = std::move(unit_name);
}

TExec::~TExec() { Join(); }

void TExec::Body() {
  const std::string& device = outcome_.device;
  if (std::string why = FormatRefusal(device); !why.empty()) {
    outcome_.refused = true;
    WriteLog("Format refused: %s", {why});
  } else {
    try {
      RunRoot(Tools().umount, {device});
      ProcessOptions o;
      o.err = Stream::ToStdout;
      ProcessResult r = RunRoot(Tools().mkfs_vfat, {"-F", "32", "-n", "VELNO", "-I", device}, o);
      outcome_.format_ok = r.Ok();
      if (!r.Ok()) WriteLog("mkfs.vfat failed on %s: %s", {device, Trim(r.output)});
      outcome_.mount_folder = FreeMountPoint();
      std::error_code ec;
      if (!fs::exists(outcome_.mount_folder, ec))
        RunRoot(Tools().mkdir, {"-p", "-m", "0755", outcome_.mount_folder});
      RunRoot(Tools().mount, {"-o", DriveMountOptions(), device, outcome_.mount_folder});
    } catch (const ProcessError& e) {
      WriteLog("Format command not run: %s", {e.what()});
      outcome_.format_ok = false;
    }
  }
  if (on_format_ended_) {
    FormatOutcome copy = outcome_;
    events_.OnGui([&] { on_format_ended_(copy); });
  }
}

namespace {

// The device mounted at point as the kernel's mount table names it (its
// last mount there); "" when none.
std::string DeviceMountedAt(const std::string& point) {
  std::ifstream mi(Tools().mountinfo);
  std::string device;
  for (std::string line; std::getline(mi, line);) {
    std::vector<std::string> w = Words(line);
    if (w.size() < 5 || UnescapeMountField(w[4]) != point) continue;
    for (size_t i = 5; i + 2 < w.size(); ++i)
      if (w[i] == "-") device = UnescapeMountField(w[i + 2]);
  }
  return device;
}

// The drive whose mount point is point, its device read from the mount table.
USB_info DriveAt(const std::string& point) {
  USB_info drive;
  drive.MountPoint = point;
  if (!point.empty()) drive.DeviceUSB = DeviceMountedAt(point);
  return drive;
}

// The persistence file open for writing on the drive; the descriptor goes
// before the drive's place.
struct OpenPersistence {
  std::shared_ptr<DrivePlace> place;
  int fd = -1;
  OpenPersistence() = default;
  OpenPersistence(const OpenPersistence&) = delete;
  OpenPersistence& operator=(const OpenPersistence&) = delete;
  ~OpenPersistence() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens the file the user named below his mount point of the drive, never
// by his path: beneath the drive's place for root's work (DrivePlace::ForWork,
// a folder only root can change), no link followed on the way or at its end.
// The descriptor is then checked: a regular file, open for writing, on the
// drive's file system. "" when it is open in out, else why not. What the
// user's path shows first only gives an early answer without a mount.
std::string OpenPersistenceFile(const std::string& file, const USB_info& drive, OpenPersistence& out) {
  const std::string& point = drive.MountPoint;
  if (point.empty() || !IsMountPoint(point)) return "no drive is mounted";
  std::error_code ec;
  const fs::path named = fs::absolute(file, ec).lexically_normal();
  const fs::path rel = ec ? fs::path() : named.lexically_relative(fs::path(point).lexically_normal());
  if (rel.empty() || rel == "." || *rel.begin() == "..") return file + " is not on the drive " + point;
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return file + " does not exist";
  if (S_ISLNK(st.st_mode)) return file + " is a link";
  if (!S_ISREG(st.st_mode)) return file + " is not a regular file";

  std::string why;
  out.place = DrivePlace::ForWork(drive, &why);
  if (!out.place) return why;
  const std::string root = out.place->Path();
  if (!StatBeneath(root, rel.string(), &st)) return file + " is not on the drive " + point;
  if (S_ISLNK(st.st_mode)) return file + " is a link";
  if (!S_ISREG(st.st_mode)) return file + " is not a regular file";
  out.fd = OpenBeneath(root, rel.string(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (out.fd < 0) {
    if (errno == ELOOP) return file + " is a link";
    if (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY) return file + " is not writable";
    return file + " is not on the drive " + point;
  }
  struct stat opened {}, top {};
  if (::fstat(out.fd, &opened) != 0 || !S_ISREG(opened.st_mode)) return file + " is not a regular file";
  if (!StatBeneath(root, "", &top) || top.st_dev != opened.st_dev) return file + " is not on the drive's file system";
  return {};
}

}  // namespace

std::string PersistenceFileRefusal(const std::string& file, const std::string& drive_mount_point) {
  OpenPersistence opened;
  return OpenPersistenceFile(file, DriveAt(drive_mount_point), opened);
}

bool FormatPersistenceFile(const std::string& file, const USB_info& drive, std::string* refused) {
  OpenPersistence opened;
  if (std::string why = OpenPersistenceFile(file, drive, opened); !why.empty()) {
    WriteLog("Persistence format refused: %s", {why});
    if (refused) *refused = why;
    return false;
  }
  // mke2fs formats the file opened and checked above, whatever stands at its
  // name meanwhile: by its descriptor's /proc name (sudo hands a root tool no
  // descriptor of ours, so the name of this process's).
  const std::string held = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(opened.fd);
  const std::string label = fs::path(file).stem().string();
  try {
    return RunRoot(Tools().mke2fs, {"-F", "-L", label, held}).Ok();
  } catch (const ProcessError&) {
    return false;
  }
}

bool FormatPersistenceFile(const std::string& file, const std::string& drive_mount_point) {
  std::string point = drive_mount_point;
  if (point.empty()) {
    // The mount point holding the file, when it is a drive's.
    std::error_code ec;
    for (fs::path p = fs::canonical(fs::absolute(file, ec).parent_path(), ec); !ec && !p.empty();
         p = p.parent_path()) {
      if (IsMountPoint(p.string())) {
        if (IsDriveMountPoint(p.string())) point = p.string();
        break;
      }
      if (p == p.root_path()) break;
    }
  }
  return FormatPersistenceFile(file, DriveAt(point));
}

}  // namespace velno
