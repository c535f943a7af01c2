// An NTFS disk in an image file, mounted through its FUSE driver (ntfs-3g,
// scripts/install-deps.sh --tests): a disk that keeps no modes, where every
// file shows the owner and the modes the mount gives, or, mounted with
// "permissions", one that keeps them. Mounts are made in a mount namespace
// of the test process's own (PrivateMounts), never in the machine's.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/process.h"

namespace velno::test {

// Puts the calling process into a mount namespace of its own, whose mounts
// the machine never sees. False where that cannot be done.
inline bool PrivateMounts() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

class NtfsDisk {
 public:
  // A new NTFS file system of size (truncate's words; the image file is
  // sparse) in image, mounted at point with the driver's options
  // (comma-separated, "" for its defaults).
  NtfsDisk(std::string image, std::string point, std::string options, std::string size = "32M")
      : image_(std::move(image)), point_(std::move(point)), options_(std::move(options)), size_(std::move(size)) {}
  // Still busy (a test that stopped early holds something of it), the disk
  // is detached, and its driver ends with the last descriptor of it.
  ~NtfsDisk() {
    if (!Unmount()) RunProcess("umount", {"-l", point_});
  }
  NtfsDisk(const NtfsDisk&) = delete;
  NtfsDisk& operator=(const NtfsDisk&) = delete;

  // Makes the file system and mounts it; the output of a failed step in *why.
  bool Make(std::string* why) {
    std::filesystem::create_directories(point_);
    for (const auto& [tool, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"truncate", {"-s", size_, image_}}, {"mkntfs", {"-F", "-Q", "-q", image_}}}) {
      const ProcessResult r = RunProcess(tool, args);
      if (r.exit_code != 0) {
        *why = tool + ": " + r.output + r.errors;
        return false;
      }
    }
    return Mount(why);
  }
  bool Mount(std::string* why = nullptr) {
    std::vector<std::string> args{image_, point_};
    if (!options_.empty()) args.insert(args.begin(), {"-o", options_});
    const ProcessResult r = RunProcess("ntfs-3g", args);
    mounted_ = r.exit_code == 0;
    if (!mounted_ && why) *why = "ntfs-3g: " + r.output + r.errors;
    return mounted_;
  }
  // False when the disk stayed mounted (something of it still open).
  bool Unmount() {
    if (mounted_ && RunProcess("umount", {point_}).exit_code == 0) mounted_ = false;
    return !mounted_;
  }
  // Unmounted and mounted again with the same options.
  bool Remount(std::string* why = nullptr) {
    if (!Unmount()) {
      if (why) *why = "the disk at " + point_ + " could not be unmounted";
      return false;
    }
    return Mount(why);
  }
  const std::string& Point() const { return point_; }

 private:
  std::string image_, point_, options_, size_;
  bool mounted_ = false;
};

}  // namespace velno::test
