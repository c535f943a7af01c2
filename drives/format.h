// Formatting a drive partition as FAT32 (the worker TExec), the guard that
// keeps the running system's partitions out of reach, and the persistence-file
// format.
#pragma once

#include <functional>
#include <string>

#include "core/job.h"
#include "core/job_events.h"
#include "drives/usb_info.h"

namespace velno {

// True for the mount points where a drive may be mounted and still be
// formatted: the program's own mount folders (/mnt/VELNO, /mnt/VELNO1, ...)
// and the removable-media folders (/media/..., /run/media/...).
bool IsDriveMountPoint(const std::string& point);

// Why the device must not be formatted, "" when it may be: it is no block
// device, it is mounted anywhere but at a drive mount point (IsDriveMountPoint),
// it is an active swap area, another device is built on it (a mapping, a RAID
// or volume group member), or the mount table or the swap list cannot be read.
// Devices are compared by their device numbers, so another name for the same
// partition counts too.
std::string FormatRefusal(const std::string& device);

// True when FormatRefusal refuses the device.
bool IsSystemPartition(const std::string& device);

// Outcome of one format job.
struct FormatOutcome {
  std::string device;
  std::string unit_name;      // the label text shown in messages ("No Label" when none)
  std::string mount_folder;   // where the job mounted the fresh file system
  bool format_ok = false;     // mkfs ended with status 0
  bool refused = false;       // the device is a system partition: nothing was run
};

// Whether a finished format left a clean, mounted file system: mkfs succeeded,
// the folder is a mount point, and it holds no file.
bool FormatSucceeded(const FormatOutcome& outcome);

// The format job: unmounts the device, formats it as FAT32 with the volume
// label "VELNO", mounts it again at the first free mount folder (owned by the
// user, DriveMountOptions), and then raises its end event on the GUI thread.
class TExec final : public Job {
 public:
  using EndEvent = std::function<void(const FormatOutcome&)>;
  static constexpr const char* kName = "TExec";
  TExec(std::string device, std::string unit_name, JobEvents& events, EndEvent on_format_ended);
  ~TExec() override;  // waits for the job

 protected:
  void Body() override;

 private:
  FormatOutcome outcome_;
  WorkerEvents events_;
  EndEvent on_format_ended_;
};

// Why the persistence file must not be formatted, "" when it may be: it must
// be a regular file (not a link) inside the drive's mount point (itself a
// mount point) and on the drive's own file system, which the program can
// open for writing. The file is reached on the drive by the drive's place
// for root's work (DrivePlace::ForWork), never by the user's path, and
// checked as opened there (see FormatPersistenceFile); the drive's device is
// the one the mount table names at the mount point.
std::string PersistenceFileRefusal(const std::string& file, const std::string& drive_mount_point);

// Formats a persistence file of the drive as ext2 (mke2fs -F -L <name without
// folder and extension>, as root) when the checks of PersistenceFileRefusal
// allow it (a refusal is logged, and given in refused). The file is opened
// beneath the drive's place for root's work, checked as opened, and mke2fs
// is handed that open file by its descriptor's /proc name, so that what it
// formats is what was checked, whatever stands at the file's name
// meanwhile. The program's own mount of the drive, when it made one, goes
// at the end. Returns true when mke2fs succeeded.
bool FormatPersistenceFile(const std::string& file, const USB_info& drive, std::string* refused = nullptr);
// The same for the drive mounted at drive_mount_point (its device read from
// the mount table). Without a drive mount point, the mount point holding the
// file must be a drive mount point (IsDriveMountPoint).
bool FormatPersistenceFile(const std::string& file, const std::string& drive_mount_point = {});

}  // namespace velno
