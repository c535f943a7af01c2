// A private drive world for tests that need real disks: disk images on loop
// devices, seen under aliased /dev/sd* names in a private mount namespace
// whose /dev and /mnt are fresh tmpfs folders. The machine's /dev and /mnt are
// never touched; leaving the test returns to the original namespace.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace velno::test {

struct WorldDisk {
  std::string alias;       // e.g. "sdz" (seen as /dev/sdz, /dev/sdz1 ...)
  std::string sfdisk;      // sfdisk script of the partition table
  int size_mb = 64;
  // Partitions to format before the world starts: number -> mkfs.vfat label ("" = none).
  std::map<int, std::string> fat;
  std::string by_id;       // by-id link base ("usb-Velno_Test_Disk_0001-0:0")
  // Filled by the world:
  std::string image{}, loop{};  // image file, loop device (/dev/loopN)
};

// Skips the test unless it runs as root with loop devices.
bool WorldAvailable(std::string* why);

class DriveWorld {
 public:
  // Attaches the images, enters a private mount namespace, and builds the
  // aliases and device-link folders. `before_enter` runs with the loop
  // devices attached, before the namespace (for mkfs, syslinux ...).
  explicit DriveWorld(std::vector<WorldDisk> disks, const std::string& workdir);
  ~DriveWorld();
  DriveWorld(const DriveWorld&) = delete;
  DriveWorld& operator=(const DriveWorld&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const WorldDisk& disk(size_t i) const { return disks_[i]; }
  // The loop partition node of an alias partition ("/dev/loop3p1").
  std::string LoopPartition(size_t disk, int n) const;
  // Arguments the stand-in mount and umount programs received, one call per line.
  std::string MountCalls() const;
  std::string UmountCalls() const;

 private:
  bool Build();
  void Fail(const std::string& why);
  std::vector<WorldDisk> disks_;
  std::string workdir_;
  int original_ns_ = -1;
  bool entered_ = false;
  bool ok_ = false;
  std::string error_;
};

}  // namespace velno::test
