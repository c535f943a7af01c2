// The drive scan: lists the partitions (fdisk -l as root), picks the drive-box
// candidates, and fills one USB_info per candidate from the listing, the file
// system itself, the device link folders and df, mounting an unmounted
// partition at the first free /mnt/VELNO folder. Runs on the GUI thread and
// waits for its commands.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/shown_path.h"
#include "drives/usb_info.h"

namespace velno {

// The partition listing (fdisk -l, run as root, in the C locale); "" when it
// could not run.
std::string ReadPartitionListing();

// Reads df for the device (df -P, C locale) into the record; true when the
// device is mounted. The record names the drive's mount as it stands without
// the jobs: where df names a job's own second mount (IsJobMount), which goes
// when the job ends, the record names the device's first other mount in the
// mount table (its user's), and the job's mount only when there is none.
bool ReadDeviceMountState(const std::string& device, USB_info& rec);

// Whether a job holds its own second mount of a drive (JobDriveMount, taken
// and not yet released) at the point.
bool IsJobMount(const std::string& point);

// The name of the link in `folder` that points at the device (its target's
// last part equals the device's name); "" when none. Links are taken in name
// order and the last match wins, except that "wwn-" links count only when no
// other link matches.
std::string FindDeviceLink(const std::string& folder, const std::string& device);

// The options the drive tools mount a drive with: owned by the user running
// the program, writable by that user only ("uid=<uid>,gid=<gid>,umask=022").
std::string DriveMountOptions();

// Mounts the device at the first free mount folder (creating the folder as
// root, mode 0755) with DriveMountOptions. Returns the folder.
std::string MountAtFreePoint(const std::string& device);

// Whether the folder is one of the mount points the program makes: /mnt/VELNO
// or /mnt/VELNO<n> (MountPointBase), a folder (no link) whose folders above
// are root's and closed to other accounts (core/root.h), so that only root can
// mount there, unmount there or put another thing at its name.
bool IsProgramMountPoint(const std::string& point);

// The chosen drive's place for a root job that writes onto it by path. A drive
// at one of the program's own mount points (IsProgramMountPoint) is worked on
// there. A drive mounted elsewhere (a desktop's /media/<user>/<label>, any
// folder) keeps that mount, and the job mounts its device once more at a free
// /mnt/VELNO<n> (a folder only root can change): the second mount shares the
// drive's file system, so what the job writes there is on the drive, and no
// other account can turn the path the job writes by into another place. That
// second mount, and only it, goes at Release (or with the object); the user's
// mount stays as it is.
class JobDriveMount {
 public:
  // The place of the drive as the scan found it mounted; nullptr, with why,
  // when the drive is not mounted or its own mount could not be made.
  static std::shared_ptr<JobDriveMount> Take(const USB_info& drive, std::string* why);
  ~JobDriveMount();
  JobDriveMount(const JobDriveMount&) = delete;
  JobDriveMount& operator=(const JobDriveMount&) = delete;

  // Where the job works (no trailing "/").
  const std::string& Point() const { return point_; }
  // The drive's mount point as the user knows it.
  const std::string& Shown() const { return shown_; }
  // Whether Point() is the job's own second mount, released at the end.
  bool Own() const { return own_ && !released_; }
  // text with the job's own mount point (and paths below it) named as the user knows the drive.
  std::string ShownText(const std::string& text) const;
  LogLine ShownLine(const LogLine& line) const;
  // Unmounts the job's own mount (nothing else); "" when done or there was
  // nothing to unmount, else why not.
  std::string Release();
  // The job unmounted the drive at Point() itself and mounted it anew at
  // point (a relabel): the new mount is the job's own when the old one was.
  void MovedTo(const std::string& point);

 private:
  JobDriveMount() = default;
  std::string point_, shown_, device_;
  bool own_ = false;
  bool released_ = false;
};

// The chosen drive's root as root's work on it names it: a name that leads
// to the drive whatever its user does at his mount point meanwhile (unmount
// it, put a link or another mount there), and that every text the program
// shows or logs (core/shown_path.h) names as that mount point.
//
// - ForWork, for work that changes the drive (removing an item, the menu
//   update): the drive's place as JobDriveMount::Take gives it. A drive at a
//   mount point of the program's is named by it; a drive mounted elsewhere is
//   mounted once more at a folder of the program's own, held by descriptor,
//   and named by the descriptor's /proc name (which only root can change and
//   which reads as the user's mount point); that mount goes at Release.
// - ForRead, for a quick read that runs on every drive refresh (the installed
//   list): no mount, which would cost a mount and an unmount, their events on
//   the desktop, and fail where a file system will not be mounted twice. The
//   drive's mount point is opened once (no link at its end), and the
//   descriptor is kept only when what it leads to is the root of a mount of
//   the drive's device (statx: the root of a mount, whose entry in the
//   kernel's mount table, by its mount id, names the device as its source
//   and is no FUSE mount that any account may make under a name of its
//   choosing); the reads go below it by the *Beneath calls, never by the
//   user's path again. A link put at the mount point, or another mount
//   there, after the check leads nowhere: the descriptor stays what was
//   checked.
class DrivePlace {
 public:
  static std::shared_ptr<DrivePlace> ForWork(const USB_info& drive, std::string* why);
  static std::shared_ptr<DrivePlace> ForRead(const USB_info& drive, std::string* why);
  ~DrivePlace();
  DrivePlace(const DrivePlace&) = delete;
  DrivePlace& operator=(const DrivePlace&) = delete;

  // The drive's root for the work (no trailing "/").
  const std::string& Path() const { return path_; }
  // The drive's mount point as the user knows it.
  const std::string& Shown() const { return shown_; }
  // The descriptor goes, then the program's own mount (JobDriveMount::Release):
  // "" when done or nothing was to be done, else why the mount stayed.
  std::string Release();

 private:
  DrivePlace() = default;
  // Holds the folder open at fd; Path() becomes its /proc name, which reads as Shown().
  void Hold(int fd);
  std::shared_ptr<JobDriveMount> mount_;
  int fd_ = -1;
  ShownAs shown_as_;
  std::string path_, shown_;
};

// What the file system on the partition tells of itself (blkid -p as root):
// its type named as FileSystemName does ("" when unknown), and its label
// (empty when it has none; nullopt when blkid could not read a file system).
struct FileSystemProbe {
  std::string name;
  std::optional<std::string> label;
};
FileSystemProbe ProbePartition(const std::string& device);

// The file system of the partition as the file system itself tells it
// (blkid -p as root, else lsblk), named as FileSystemName does; "" when
// neither knows it.
std::string ProbeFileSystem(const std::string& device);

// True when the partition's disk is removable or attached by USB: the disk's
// removable flag or a USB bus in its sysfs path, or a by-id link of the "usb"
// bus.
bool IsRemovableOrUsb(const std::string& device);

// The stored "Hide HardDisks" option ([USB] HideHD); false when unreadable.
bool StoredHideHD();

// The drive-box candidates of a listing (FdiskCandidates); with hide_hd only
// the partitions of removable and USB disks (IsRemovableOrUsb).
std::vector<std::string> ScanCandidates(const std::string& listing, bool ntfs, bool hide_hd);

// Fills the record of one device. With an empty listing, the partitions are
// listed afresh. FileSystem comes from ProbeFileSystem, from the listing's type
// text only when the probe gives nothing; the label from the file system
// itself, from the by-label device link only when blkid could not read it. Mounts the partition when it is not
// mounted.
USB_info LoadDriveInfo(const std::string& device, const std::string& listing);

// The records of the drive-box items, in order.
std::vector<USB_info> LoadUSBInfo(const std::vector<std::string>& devices, const std::string& listing = {});

}  // namespace velno
