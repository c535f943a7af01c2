// A folder that root's writers reach only through a handle.
//
// The program may run as root among folders that other accounts can change
// (the image, output and temporary folders, a destination, TMPDIR): any name
// there can become a link, a mount or another file between two calls. So a
// writer walks such a folder once, by the one link rule (core/link_walk.h),
// holds what the walk opened, and does everything below it through that
// handle: it creates, opens, lists, renames and removes with the *at calls
// and never follows a link on the way. A tool gets the folder as ToolPath(),
// a name under /proc that only root can change and that leads to the very
// folder held, however its path is changed afterwards.
//
// A folder of the program's own (MakeOwn) is made with mode 0700 and checked
// to be its user's, so nothing in it can be changed by another account: what
// lies in it may be handed to tools by path below ToolPath(). On a disk that
// keeps no modes (DiskModes) it is checked by what that disk can show: in a
// folder no other account may write, a new one no other account may write.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace velno {

enum class WalkFor;  // core/link_walk.h
struct Account;      // core/fs_identity.h

class HeldFolder {
 public:
  HeldFolder() = default;
  HeldFolder(HeldFolder&& other) noexcept;
  HeldFolder& operator=(HeldFolder&& other) noexcept;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  ~HeldFolder();

  // The folder at path (a relative one from the current folder), walked by
  // the one link rule and held. Not held when the path names no folder or
  // the rule refuses a link on the way; why then tells it.
  static HeldFolder Walk(const std::string& path, std::string* why = nullptr);
  // The same for a folder that root writes into, creates in, renames in or
  // removes from for the user: a link on the way is followed only where its
  // owner could search every folder on the way and write into the folder at
  // the end, and never into a sticky folder that is not his (there he could
  // replace or remove only his own entries). The mode bits and the sticky bit
  // are all it reads: ACLs, read-only mounts, immutable or append-only
  // attributes, security modules, capabilities, the protected_* sysctls and
  // quotas are not seen. Every removal and rename root does for the user
  // goes through a folder walked so (core/link_walk.h lists them).
  static HeldFolder WalkToWrite(const std::string& path, std::string* why = nullptr);
  // A new folder named prefix followed by six random letters, made inside
  // in, mode 0700 and checked to be the caller's own (OwnFolderAsItsDiskShows,
  // and empty). Not held (errno set, why telling it) when it cannot be made;
  // on a disk that keeps no modes where every account may write, why says
  // what to do there (FixedModesRemedy).
  static HeldFolder MakeOwn(const HeldFolder& in, const std::string& prefix, std::string* why = nullptr);
  // The system's temporary folder ($TMPDIR, else /tmp), walked by the rule
  // for a folder written into.
  static HeldFolder SystemTemp(std::string* why = nullptr);

  bool Held() const { return fd_ >= 0; }
  // The account whose identity every call below takes (another account's
  // link led the walk here, core/link_walk.h); null: the program's own.
  const std::shared_ptr<const Account>& ActsAs() const { return account_; }
  explicit operator bool() const { return Held(); }
  // The folder, open for reading (O_DIRECTORY).
  int Fd() const { return fd_; }
  // Its path as it was reached, for messages only.
  const std::string& Path() const { return path_; }
  // "/proc/<pid>/fd/<N>": this very folder for this process and every tool
  // it runs as the same user, whatever happens to Path() meanwhile.
  std::string ToolPath() const;
  std::string ToolPath(const std::string& rel) const;
  // Whether only the program's user (or one trusted as root: the person who
  // started the program, TrustedAsRoot) can change what lies in it: it is
  // theirs and neither its group nor others may write to it.
  bool OnlyOwnerCanChange() const;
  // The status of the folder itself.
  bool StatSelf(struct stat* st) const;

  // Everything below takes a path relative to the folder ("" is the folder
  // itself where that makes sense); a path that climbs out, or passes
  // through or ends at a link, is refused (errno ELOOP or EXDEV).

  // open(2) of rel, close-on-exec, no link followed.
  int Open(const std::string& rel, int flags, mode_t mode = 0600) const;
  // A new file of the caller's own: fails (EEXIST) when anything, a link
  // included, already has the name.
  int CreateNew(const std::string& rel, mode_t mode = 0600) const;
  // A new file named prefix followed by six random letters; *name gets its
  // name (relative to the folder).
  int CreateTemp(const std::string& prefix, std::string* name, mode_t mode = 0600) const;
  // A sub-folder held in its turn (not held when rel is no folder).
  HeldFolder Sub(const std::string& rel) const;
  // Makes the folder rel (its parents must exist); true when it is there.
  bool MakeFolder(const std::string& rel, mode_t mode = 0755) const;
  // Makes rel and the folders above it that are missing.
  bool MakeFolders(const std::string& rel, mode_t mode = 0755) const;
  // lstat(2) of rel.
  bool Stat(const std::string& rel, struct stat* st) const;
  bool Exists(const std::string& rel) const;
  // Renames inside the folder; with no_replace an existing to is kept
  // (fails with EEXIST).
  bool Rename(const std::string& from, const std::string& to, bool no_replace = false) const;
  // Renames from here into another held folder. Between a folder of the
  // program's own identity and one of another account's, the rename is done
  // where that account may create in the folder it goes to (and replace what
  // stands there), and what is moved into his folder becomes his.
  bool RenameInto(const std::string& from, const HeldFolder& to_folder, const std::string& to,
                  bool no_replace = false) const;
  // Removes one file or link (never a folder), the link itself when it is one.
  bool Remove(const std::string& rel) const;
  // Removes the empty folder rel (a link or a file is left alone).
  bool RemoveFolder(const std::string& rel) const;
  // Removes rel with everything below it; links are removed, never followed.
  bool RemoveTree(const std::string& rel) const;
  // Empties the folder (or rel below it), links removed, never followed.
  bool RemoveContents(const std::string& rel = "") const;
  // Sets the mode of rel; a link is left alone.
  bool Chmod(const std::string& rel, mode_t mode) const;
  // The names in rel ("." and ".." left out), in name order.
  std::vector<std::string> Names(const std::string& rel = "") const;

  // Hands the folder's descriptor to the caller, which then closes it.
  int Release();

 private:
  HeldFolder(int fd, std::string path, std::shared_ptr<const Account> account = {});
  static HeldFolder WalkFolder(const std::string& path, WalkFor what, std::string* why);
  void Close();
  int fd_ = -1;
  std::string path_;
  std::shared_ptr<const Account> account_;
};

// The descriptor of a held folder when path is a ToolPath() of this process
// ("/proc/self/fd/N" counts too): -1 for any other path. With rest, the path
// may go on below the folder and *rest gets that part ("" for the folder
// itself). Whoever takes a path reaches a held folder through its descriptor
// instead of walking the name that /proc shows for it.
int HeldFdOfPath(const std::string& path, std::string* rest = nullptr);

// The account whose identity the held folder with descriptor fd works with
// (null: the program's own, or no held folder).
std::shared_ptr<const Account> ActsAsOfHeldFd(int fd);

// The names in the open folder dirfd ("." and ".." left out), in name order.
std::vector<std::string> NamesIn(int dirfd);

// Whether st is a folder of the program's own as MakeOwn makes one: the
// program user's, mode 0700. The set-group-ID bit, which a folder takes from
// a parent that has it, gives no other account any right and is not counted.
bool OwnPrivateFolder(const struct stat& st);

// A disk that keeps no modes: its file system shows the owner and the modes
// its mount gives every file (NTFS through its FUSE driver without
// "permissions", FAT and exFAT through FUSE or the kernel, the kernel's NTFS
// driver), and a mode set there does not take. What it shows is what the
// kernel checks (a FUSE mount lets other accounts in at all only with
// allow_other, and then checks the modes it shows only with
// default_permissions), so a folder there is judged by that: no owner, mode
// or race can tell a folder the program made from another one there, but
// where only root and the program's user may write, no other account made
// or changed anything.
struct DiskModes {
  bool fixed = false;  // a file system of that kind (by its magic number)
  // Only the program's user (and root) may create, rename or remove in the
  // folder, as the disk shows it and its mount enforces it.
  bool closed = false;
  std::string mount_point;  // where the disk is mounted, for messages ("" when unknown)
};
// The folder open as fd, of status st, on its disk.
DiskModes DiskModesOf(int fd, const struct stat& st);
// Whether the folder open as fd is one of the program's own as MakeOwn takes
// it: OwnPrivateFolder, or, on a disk that keeps no modes where a mode set
// did not take, closed to every other account as that disk shows it.
bool OwnFolderAsItsDiskShows(int fd);
// The folder at path (no link at its end) on a disk that keeps no modes,
// closed to every other account as that disk shows it: there it counts as a
// private folder, which no mode set could make it.
bool ClosedFolderOnDiskWithoutModes(const std::string& path);
// What to do on a disk that keeps no modes where every account may write
// (mount_point may be ""): mount it with an owner and a umask, or with
// "permissions" and then close the folder to others.
std::string FixedModesRemedy(const std::string& mount_point);

}  // namespace velno
