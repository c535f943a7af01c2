// What tells one file or folder from every other one, for as long as a
// record of it lives, read in one place for every record the program keeps of
// its own files (the partial downloads, the program's own places).
//
// An inode number is used again once its file is gone: the birth time then
// differs (statx), and so does the generation number the file system gives
// the inode each time it is used again (FS_IOC_GETVERSION). A file system may
// keep neither (ext2 keeps no birth time, tmpfs no generation number, FAT,
// exFAT and NTFS through FUSE neither): a later file at the same inode then
// has the same identity, and such an identity tells nothing apart.
//
// The device number changes when a disk is mounted again (a USB disk plugged
// in again, another loop device, device-mapper): the file system is told by
// its id (statfs), which stays on most file systems (ext4, btrfs); xfs and
// some others make theirs of the device, and a FUSE file system often gives
// none. Some file systems give their inodes new numbers each time they are
// mounted (FAT, exFAT, NTFS and every other FUSE file system, network shares):
// stable is false for them.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace velno {

struct FileIdentity {
  bool known = false;
  // The device: (major << 32) | minor.
  uint64_t dev = 0, ino = 0;
  bool has_fsid = false;  // the file system gives an id (not 0)
  uint64_t fsid = 0;
  bool has_born = false;  // the file system keeps birth times
  int64_t born_sec = 0;
  uint32_t born_nsec = 0;
  bool has_generation = false;
  uint32_t generation = 0;
  // The file system keeps its inode numbers when it is mounted again.
  bool stable = true;

  // The identity of the open file or folder fd (unknown when it cannot be read).
  static FileIdentity Of(int fd);
  // The identity of name in the open folder dirfd (the link itself when it
  // is one; a plain file's generation number is read from it opened, never
  // following a link, never waiting).
  static FileIdentity At(int dirfd, const std::string& name);

  // True when it tells its file from a later one at the same inode: it holds
  // a birth time or a generation number.
  bool Distinct() const { return known && (has_born || has_generation); }
  // True when found is the file this identity was read of: the same file
  // system, inode and birth time, and the same generation number where this
  // one holds one (a record written without it compares without it). The
  // file system is the same when both give its id and the ids are equal,
  // whatever the device number now is, as long as this identity tells its
  // file apart (Distinct); where either gives no id, by the device number.
  bool Matches(const FileIdentity& found) const;
  // Why found is not the file this identity was read of, in words for the
  // user ("" when it is: Matches). Where everything but the file system's
  // id or device differs not, or where the file system gives its inodes new
  // numbers when it is mounted again, the words say that the file system
  // cannot tell the same file after it was mounted again, not that another
  // file was put there.
  std::string Mismatch(const FileIdentity& found) const;
  bool operator==(const FileIdentity&) const = default;

  // The form kept in the program's record of its own places:
  // dev:ino:fsid:born_sec:born_nsec:generation:flags, the device as the C
  // library's makedev gives it, flags 1 an fsid, 2 a birth time, 4 a
  // generation number, 8 inode numbers kept across mounts; "-" unknown.
  std::string Text() const;
  static std::optional<FileIdentity> Parse(const std::string& text);
};

// Readable in test failures (gtest uses it).
std::ostream& operator<<(std::ostream& out, const FileIdentity& id);

// How the generation number of an open file is read: FS_IOC_GETVERSION, whose
// declared size is a long (the kernel's own file systems write an int into
// it, a FUSE file system may write the whole long); false where the file
// system gives none. A FUSE file system's number comes from a program of its
// own, which may answer anything: none is read there. Tests put a reader of
// their own here.
using GenerationReader = bool (*)(int fd, uint32_t* generation);
bool ReadGenerationNumber(int fd, uint32_t* generation);
extern GenerationReader file_generation_reader;

}  // namespace velno
