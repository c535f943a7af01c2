#include "core/file_identity.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/fs_identity.h"
#include "core/held_place.h"

namespace velno {

namespace {

constexpr uint64_t kFuseMagic = 0x65735546;

// File systems whose inode numbers may change when they are mounted again.
bool KeepsInodes(const struct statfs& sf) {
  switch (static_cast<uint64_t>(sf.f_type)) {
    case 0x4d44:      // FAT
    case 0x2011BAB0:  // exFAT
    case kFuseMagic:  // FUSE (NTFS-3G, fusefat among others)
    case 0x7366746e:  // NTFS (ntfs3)
    case 0x5346544e:  // NTFS
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x517B:      // SMB
    case 0x01021997:  // 9P
      return false;
    default:
      return true;
  }
}

uint64_t Device(uint32_t major, uint32_t minor) { return (uint64_t{major} << 32) | minor; }

// fd: the file opened, for its generation number (-1: none read); fs_fd: a
// file of its file system, for the file system's id (-1: none read).
FileIdentity FromStatx(const struct statx& sx, int fd, int fs_fd) {
  FileIdentity id;
  id.known = true;
  id.dev = Device(sx.stx_dev_major, sx.stx_dev_minor);
  id.ino = sx.stx_ino;
  id.has_born = (sx.stx_mask & STATX_BTIME) != 0 && (sx.stx_btime.tv_sec != 0 || sx.stx_btime.tv_nsec != 0);
  if (id.has_born) {
    id.born_sec = sx.stx_btime.tv_sec;
    id.born_nsec = sx.stx_btime.tv_nsec;
  }
  struct statfs sf;
  if (fs_fd >= 0 && ::fstatfs(fs_fd, &sf) == 0) {
    uint32_t halves[2];
    static_assert(sizeof(sf.f_fsid) == sizeof(halves));
    std::memcpy(halves, &sf.f_fsid, sizeof(halves));
    id.fsid = (uint64_t{halves[0]} << 32) | halves[1];
    id.has_fsid = id.fsid != 0;
    id.stable = KeepsInodes(sf);
  }
  if (fd >= 0) id.has_generation = file_generation_reader(fd, &id.generation);
  return id;
}

}  // namespace

bool ReadGenerationNumber(int fd, uint32_t* generation) {
  struct statfs sf;
  if (::fstatfs(fd, &sf) != 0 || static_cast<uint64_t>(sf.f_type) == kFuseMagic) return false;
  // The request's declared size is a long: whatever writes it, nothing is
  // written past it. The kernel's file systems write an int, the low half.
  long value = 0;
  if (::ioctl(fd, FS_IOC_GETVERSION, &value) != 0) return false;
  *generation = static_cast<uint32_t>(static_cast<unsigned long>(value));
  return true;
}

GenerationReader file_generation_reader = ReadGenerationNumber;

FileIdentity FileIdentity::Of(int fd) {
  struct statx sx;
  if (fd < 0 || ::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &sx) != 0) return {};
  return FromStatx(sx, fd, fd);
}

FileIdentity FileIdentity::At(int dirfd, const std::string& name) {
  // In a folder reached through another account's link, looked at as him.
  const ActingAs as(ActsAsOfHeldFd(dirfd));
  if (!as.Taken()) return {};
  struct statx sx;
  if (dirfd < 0 || ::statx(dirfd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME, &sx) != 0)
    return {};
  // What is not opened lies in the folder's file system, unless something is
  // mounted at its name.
  struct stat dir_st;
  const bool in_folder_fs = ::fstat(dirfd, &dir_st) == 0 && major(dir_st.st_dev) == sx.stx_dev_major &&
                            minor(dir_st.st_dev) == sx.stx_dev_minor;
  const int folder_fs = in_folder_fs ? dirfd : -1;
  if (!S_ISREG(sx.stx_mode)) return FromStatx(sx, -1, folder_fs);
  // The generation number is read from the file opened, never through a
  // link and never waiting on anything; only the file just looked at counts.
  const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return FromStatx(sx, -1, folder_fs);
  struct statx open_sx;
  const bool same = ::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO, &open_sx) == 0 &&
                    S_ISREG(open_sx.stx_mode) && open_sx.stx_ino == sx.stx_ino &&
                    open_sx.stx_dev_major == sx.stx_dev_major && open_sx.stx_dev_minor == sx.stx_dev_minor;
  const FileIdentity id = same ? FromStatx(sx, fd, fd) : FromStatx(sx, -1, folder_fs);
  ::close(fd);
  return id;
}

bool FileIdentity::Matches(const FileIdentity& found) const {
  if (!known || !found.known) return false;
  // The file system: by its id where both give one; a device number that
  // changed counts for nothing only where the identity tells its file from
  // any later one at the inode. Where either gives no id, by the device.
  const bool same_fs = has_fsid && found.has_fsid ? fsid == found.fsid && (dev == found.dev || Distinct())
                                                  : dev == found.dev;
  return same_fs && ino == found.ino && has_born == found.has_born && born_sec == found.born_sec &&
         born_nsec == found.born_nsec && (!has_generation || (found.has_generation && generation == found.generation));
}

std::string FileIdentity::Mismatch(const FileIdentity& found) const {
  if (Matches(found)) return "";
  if (!known || !found.known) return "nothing tells what it is";
  const bool same_file = ino == found.ino && has_born == found.has_born && born_sec == found.born_sec &&
                         born_nsec == found.born_nsec &&
                         (!has_generation || (found.has_generation && generation == found.generation));
  const bool remounted = dev != found.dev;
  if (same_file && remounted)
    return "its disk was mounted again, and its file system gives no id that stays across mounts, so nothing tells "
           "that it is the file this item's download wrote";
  if (remounted && (!stable || !found.stable))
    return "its disk was mounted again, and its file system gives its files new numbers each time it is mounted, so "
           "nothing tells that it is the file this item's download wrote";
  if (!stable && !found.stable && !Distinct())
    return "its file system gave it a new number and keeps nothing else that tells one file from another, so nothing "
           "tells that it is the file this item's download wrote";
  return "it is not the file this item's download wrote (another file was put at its name)";
}

std::string FileIdentity::Text() const {
  if (!known) return "-";
  const unsigned flags = (has_fsid ? 1u : 0u) | (has_born ? 2u : 0u) | (has_generation ? 4u : 0u) | (stable ? 8u : 0u);
  const uint64_t device = ::makedev(static_cast<unsigned>(dev >> 32), static_cast<unsigned>(dev & 0xffffffffu));
  char buf[160];
  std::snprintf(buf, sizeof buf, "%" PRIu64 ":%" PRIu64 ":%" PRIu64 ":%" PRId64 ":%" PRIu32 ":%" PRIu32 ":%u", device,
                ino, fsid, born_sec, born_nsec, generation, flags);
  return buf;
}

std::optional<FileIdentity> FileIdentity::Parse(const std::string& text) {
  FileIdentity id;
  if (text == "-") return id;
  unsigned long long dev, ino, fsid;
  long long born_sec;
  unsigned born_nsec, generation, flags;
  int used = 0;
  if (std::sscanf(text.c_str(), "%llu:%llu:%llu:%lld:%u:%u:%u%n", &dev, &ino, &fsid, &born_sec, &born_nsec,
                  &generation, &flags, &used) != 7 ||
      static_cast<size_t>(used) != text.size())
    return std::nullopt;
  id.known = true;
  id.dev = Device(::major(dev), ::minor(dev));
  id.ino = ino;
  id.fsid = fsid;
  id.has_fsid = (flags & 1u) != 0;
  id.born_sec = born_sec;
  id.born_nsec = born_nsec;
  id.has_born = (flags & 2u) != 0;
  id.generation = generation;
  id.has_generation = (flags & 4u) != 0;
  id.stable = (flags & 8u) != 0;
  return id;
}

std::ostream& operator<<(std::ostream& out, const FileIdentity& id) {
  if (!id.known) return out << std::string("{unknown file}");
  std::string text = "{dev " + std::to_string(id.dev >> 32) + ":" + std::to_string(id.dev & 0xffffffffu) + ", ino " +
                     std::to_string(id.ino);
  if (id.has_fsid) text += ", fsid " + std::to_string(id.fsid);
  if (id.has_born) text += ", born " + std::to_string(id.born_sec) + "." + std::to_string(id.born_nsec);
  if (id.has_generation) text += ", generation " + std::to_string(id.generation);
  if (!id.stable) text += ", inode numbers not kept across mounts";
  return out << text + "}";
}

}  // namespace velno
