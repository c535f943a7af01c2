/*
 * Holds folders by open descriptor and does each piece of work in them relative to that
 * descriptor. Walk and WalkToWrite reach a folder through WalkPath and keep the account whose
 * identity applies there. Later Open, MakeFolder, Rename and Remove calls run under ActingAs for
 * that account and resolve names with openat2, so that no name leaves the folder or passes through
 * a link. Folders held with an account are registered by descriptor in g_accounts, so a /proc fd
 * path that is reached again keeps the same identity. DiskModesOf judges whether disks that show
 * fixed owners and modes still keep other accounts out.
 */
#include "core/held_place.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "core/fs_identity.h"
#include "core/link_walk.h"

namespace velno {

namespace {

// Closes its descriptor at the end of scope unless release handed it on; -1 means none is held.
class Closer {
 public:
  explicit Closer(int fd = -1) : fd_(fd) {}
  ~Closer() {
    if (fd_ >= 0) ::close(fd_);
  }
  Closer(const Closer&) = delete;
  Closer& operator=(const Closer&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// openat2 below dirfd: never out of it, never through a link.
int OpenNoLinks(int dirfd, const std::string& rel, int flags, mode_t mode) {
  struct open_how how;
  std::memset(&how, 0, sizeof how);
  // O_NOFOLLOW also refuses a link as the last part; O_CLOEXEC keeps the descriptor out of started
  // tools.
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
  // openat2 rejects a nonzero mode without O_CREAT, so the mode is set only with it.
  if (flags & O_CREAT) how.mode = mode;
  // RESOLVE_BENEATH refuses ".." out of dirfd and absolute names, RESOLVE_NO_SYMLINKS refuses any
  // link on the way, and RESOLVE_NO_XDEV refuses a crossing into another mount.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  for (;;) {
    const long r = ::syscall(SYS_openat2, dirfd, rel.empty() ? "." : rel.c_str(), &how, sizeof how);
    if (r >= 0) return static_cast<int>(r);
    // openat2 may answer EAGAIN when a rename races the lookup under these flags; that error and
    // EINTR are retried.
    if (errno != EAGAIN && errno != EINTR) return -1;
  }
}

// rel split into the folder that holds its last part (opened below dirfd) and
// that part; -1 for "", "." or "..".
int OpenParent(int dirfd, const std::string& rel, std::string* name) {
  std::string r = rel;
  while (!r.empty() && r.back() == '/') r.pop_back();
  const size_t slash = r.rfind('/');
  *name = slash == std::string::npos ? r : r.substr(slash + 1);
  if (name->empty() || *name == "." || *name == "..") {
    errno = EINVAL;
    return -1;
  }
  // An O_PATH descriptor of the parent is enough for the *at calls that follow.
  return OpenNoLinks(dirfd, slash == std::string::npos ? "" : r.substr(0, slash), O_PATH | O_DIRECTORY, 0);
}

std::string RandomLetters() {
  // 62 letters; sizeof counts the terminating NUL, hence the -1 below.
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
  // Where getrandom fails or answers short, rand fills the bytes instead.
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(std::rand());
  std::string out;
  for (unsigned char b : bytes) out += kLetters[b % (sizeof kLetters - 1)];
  return out;
}

// Removes everything beneath dirfd, deepest first, and goes on after failures; false when anything
// could not be looked at or removed. dirfd itself stays.
bool EmptyFolder(int dirfd) {
  bool ok = true;
  for (const std::string& n : NamesIn(dirfd)) {
    struct stat st;
    // AT_SYMLINK_NOFOLLOW: a link is removed as itself and never entered.
    if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW, so a folder replaced by a link since the fstatat is not entered.
      Closer sub(::openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() < 0 || !EmptyFolder(sub.get())) ok = false;
      // Removing the folder is tried even when emptying it failed; the removal then fails if
      // entries remain.
      if (::unlinkat(dirfd, n.c_str(), AT_REMOVEDIR) != 0) ok = false;
    } else if (::unlinkat(dirfd, n.c_str(), 0) != 0) {
      ok = false;
    }
  }
  return ok;
}

// The held folders that work with another account's identity, by
// descriptor: a folder reached again through its /proc path keeps it.
std::mutex g_accounts_mutex;
// Maps a descriptor number to its account; only folders held with an account appear here.
std::map<int, std::shared_ptr<const Account>> g_accounts;

void Register(int fd, const std::shared_ptr<const Account>& account) {
  // Folders held with the program's own identity are not registered.
  if (fd < 0 || !account) return;
  const std::lock_guard<std::mutex> lock(g_accounts_mutex);
  g_accounts[fd] = account;
}

void Unregister(int fd) {
  if (fd < 0) return;
  const std::lock_guard<std::mutex> lock(g_accounts_mutex);
  g_accounts.erase(fd);
}

// Whether the account may, by the kernel, create in and remove from the
// folder dirfd (and, where a name is to be replaced, remove that entry: a
// sticky folder lets him remove only his own).
bool AccountMayWriteIn(const Account& account, int dirfd, const char* replaced) {
  // The check runs as the account, so the kernel's answer is his rather than root's.
  const ActingAs as(&account);
  if (!as.Taken()) return false;
  // AT_EACCESS makes the test use the identity just taken rather than the real ids; W_OK|X_OK are
  // what creating and removing entries need, and AT_EMPTY_PATH tests dirfd itself.
  if (::syscall(SYS_faccessat2, dirfd, "", W_OK | X_OK, AT_EACCESS | AT_EMPTY_PATH) != 0) return false;
  struct stat dir, entry;
  // The sticky rule matters only with a name to replace, in a sticky folder that is not his;
  // otherwise the write and search test decides.
  if (!replaced || ::fstat(dirfd, &dir) != 0 || !(dir.st_mode & S_ISVTX) || dir.st_uid == account.uid) return true;
  // No entry at the name means nothing is replaced, which is allowed.
  if (::fstatat(dirfd, replaced, &entry, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  // In someone else's sticky folder he may replace only an entry of his own.
  if (entry.st_uid == account.uid) return true;
  errno = EPERM;
  return false;
}

// renameat2 with flags. A file system that takes no flags (FUSE ones, such as
// NTFS's driver, answer EINVAL) still gets a rename that keeps what stands at
// the new name: a second name made with link, which fails where the name is
// taken, and the old one removed; without hard links either, the new name is
// looked at first.
int RenameAt(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  if (::renameat2(from_dir, from, to_dir, to, flags) == 0) return 0;
  // Only RENAME_NOREPLACE has a fallback; any other flags or errors return -1 with renameat2's
  // errno.
  if (errno != EINVAL || flags != RENAME_NOREPLACE) return -1;
  struct stat st;
  if (::fstatat(from_dir, from, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  // A folder cannot be hard-linked, so the fallback refuses it with EINVAL.
  if (S_ISDIR(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  // linkat answers EEXIST where the name is taken, which keeps no-replace; after it succeeds the
  // old name is removed.
  if (::linkat(from_dir, from, to_dir, to, 0) == 0) return ::unlinkat(from_dir, from, 0);
  // These errors mean the file system makes no hard links; any other error is a real failure.
  if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) return -1;
  // Any answer but ENOENT, a failed stat included, is taken as the name being taken.
  if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
    errno = EEXIST;
    return -1;
  }
  return ::renameat(from_dir, from, to_dir, to);
}

}  // namespace

// Null for a descriptor held with the program's own identity, or not held at all.
std::shared_ptr<const Account> ActsAsOfHeldFd(int fd) {
  const std::lock_guard<std::mutex> lock(g_accounts_mutex);
  const auto it = g_accounts.find(fd);
  return it == g_accounts.end() ? nullptr : it->second;
}

std::vector<std::string> NamesIn(int dirfd) {
  std::vector<std::string> names;
  // A fresh descriptor through ".", so closedir leaves dirfd open and the listing starts at the
  // beginning whatever dirfd's offset is.
  const int dup = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return names;
  DIR* dir = ::fdopendir(dup);
  if (!dir) {
    ::close(dup);
    return names;
  }
  while (const dirent* e = ::readdir(dir)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(dir);
  // Sorted, so the order does not depend on the file system.
  std::sort(names.begin(), names.end());
  return names;
}

HeldFolder::HeldFolder(int fd, std::string path, std::shared_ptr<const Account> account)
    : fd_(fd), path_(std::move(path)), account_(std::move(account)) {
  // Register ignores a null account, so only folders held with an account are registered.
  Register(fd_, account_);
}

// The moved-from folder is left with fd -1, so its destructor neither closes nor unregisters; the
// registration stays under the same number.
HeldFolder::HeldFolder(HeldFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), account_(std::move(other.account_)) {}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
  if (this != &other) {
    // Close unregisters and closes whatever this folder held before.
    Close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    account_ = std::move(other.account_);
  }
  return *this;
}

HeldFolder::~HeldFolder() { Close(); }

void HeldFolder::Close() {
  if (fd_ < 0) return;
  // Unregistered before close, so a reused descriptor number never maps to the old account.
  if (account_) Unregister(fd_);
  ::close(fd_);
  fd_ = -1;
}

// Handing out the descriptor ends the registration; the caller then owns it and closes it.
int HeldFolder::Release() {
  if (account_) Unregister(fd_);
  return std::exchange(fd_, -1);
}

HeldFolder HeldFolder::Walk(const std::string& path, std::string* why) {
  return WalkFolder(path, WalkFor::kFolder, why);
}

HeldFolder HeldFolder::WalkToWrite(const std::string& path, std::string* why) {
  return WalkFolder(path, WalkFor::kFolderToWrite, why);
}

HeldFolder HeldFolder::WalkFolder(const std::string& path, WalkFor what, std::string* why) {
  // A /proc fd path naming a held folder is reopened from that descriptor and keeps its account.
  // Without rest, HeldFdOfPath answers -1 for paths that go on past the number.
  if (const int held = HeldFdOfPath(path); held >= 0) {
    const int fd = ::openat(held, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Where the reopen fails, the path is walked as usual.
    if (fd >= 0) return HeldFolder(fd, path, ActsAsOfHeldFd(held));
  }
  LinkWalk walk = WalkPath(path.empty() ? "." : path, what);
  if (!walk.Found() || !S_ISDIR(walk.St().st_mode)) {
    if (why)
      *why = walk.Missing() ? "it does not exist" : !walk.Refusal().empty() ? walk.Refusal() : "it is no folder";
    errno = walk.Missing() ? ENOENT : !walk.Refusal().empty() ? EACCES : ENOTDIR;
    return {};
  }
  // The final open runs as the account the walk names for that place.
  const ActingAs as(walk.ActsAs());
  const int fd = as.Taken() ? ::openat(walk.Place(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  if (fd < 0) {
    if (why) *why = std::strerror(errno);
    return {};
  }
  return HeldFolder(fd, path, walk.ActsAs());
}

HeldFolder HeldFolder::SystemTemp(std::string* why) {
  const char* env = std::getenv("TMPDIR");
  // An unset or empty TMPDIR gives /tmp.
  const std::string tmp = env && *env ? env : "/tmp";
  return WalkToWrite(tmp, why);
}

HeldFolder HeldFolder::MakeOwn(const HeldFolder& in, const std::string& prefix, std::string* why) {
  auto fail = [&](int err, const std::string& what) {
    if (why) *why = what;
    errno = err;
    return HeldFolder();
  };
  if (!in) return fail(EBADF, "its folder is not open");
  // In another account's place the folder is made as him, where he may make
  // it, and then taken as the program's: held, closed to everyone else and
  // checked empty once it is.
  const Account* as_him = in.account_.get();
  // Up to 100 random names: EEXIST tries another, and any other failure ends at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = prefix + RandomLetters();
    int opened = -1;
    {
      const ActingAs as(as_him);
      if (!as.Taken()) return fail(EPERM, "the account's identity cannot be taken");
      if (::mkdirat(in.fd_, name.c_str(), 0700) != 0) {
        if (errno == EEXIST) continue;
        const int err = errno;
        return fail(err, std::strerror(err));
      }
      // Opened inside the scope, so the open is made as him as well.
      opened = ::openat(in.fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    Closer fd(opened);
    struct stat st;
    // On a disk that keeps no modes the owner shown is the mount's, whoever made it.
    const bool made = fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode) &&
                      (st.st_uid == (as_him ? as_him->uid : ::geteuid()) || DiskModesOf(fd.get(), st).fixed);
    // Made as him, the folder is then taken by the program's effective ids and set to 0700 again,
    // since a change of owner can clear bits.
    if (made && as_him && ::fchown(fd.get(), ::geteuid(), ::getegid()) == 0) ::fchmod(fd.get(), 0700);
    // What mkdirat made and nothing put in its place: ours, 0700, empty. On
    // a disk that keeps no modes, where the mode asked for did not take, the
    // folder it was made in and the folder are closed to every other account
    // as the disk shows them: no one else could make, change or replace
    // anything there.
    std::string refusal;
    struct stat in_st;
    // A folder that can no longer be looked at is treated as changed by someone else.
    if (!made || ::fstat(fd.get(), &st) != 0) {
      refusal = "another account changed " + name + " as it was made";
    } else if (!OwnPrivateFolder(st)) {
      const DiskModes disk = DiskModesOf(fd.get(), st);
      const DiskModes above = ::fstat(in.fd_, &in_st) == 0 ? DiskModesOf(in.fd_, in_st) : DiskModes{};
      if (!disk.fixed)
        refusal = "another account changed " + name + " as it was made";
      else if (!disk.closed || !above.closed)
        refusal = "other accounts may write in " + in.path_ + ", on a disk that keeps no modes: " +
                  FixedModesRemedy(disk.mount_point);
    }
    // Anything inside a folder just made was put there by someone else.
    if (refusal.empty() && !NamesIn(fd.get()).empty()) refusal = "another account changed " + name + " as it was made";
    if (!refusal.empty()) {
      const ActingAs as(as_him);
      ::unlinkat(in.fd_, name.c_str(), AT_REMOVEDIR);  // only while it is an empty folder
      return fail(EEXIST, refusal);
    }
    std::string path = in.path_;
    if (!path.empty() && path.back() != '/') path += '/';
    // Held with no account: from here on the folder works as the program's own, even in his place.
    return HeldFolder(fd.release(), path + name);
  }
  return fail(EEXIST, "no free name");
}

bool OwnPrivateFolder(const struct stat& st) {
  // The set-gid bit is ignored, since a folder made inside a set-gid folder inherits it.
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777 & ~S_ISGID) == 0700;
}

namespace {

// The file systems that show the owner and the modes their mount gives.
bool FixedModesMagic(unsigned long magic) {
  switch (magic) {
    case 0x65735546:  // FUSE (NTFS, FAT and exFAT drivers among others)
    case 0x4d44:      // FAT
    case 0x2011bab0:  // exFAT
    case 0x5346544e:  // NTFS
    case 0x7366746e:  // NTFS, the newer driver
      return true;
    default:
      return false;
  }
}

// The line of /proc/self/mountinfo for the mount id: its mount point, its
// file system type and the file system's options. False when not found.
bool MountLine(uint64_t id, std::string* point, std::string* type, std::string* options) {
  // The whole table is read before any line is parsed.
  Closer fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  std::string table;
  char buf[8192];
  // A read of 0 ends the loop; EINTR is retried.
  for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    table.append(buf, static_cast<size_t>(n));
  }
  const std::string want = std::to_string(id);
  size_t start = 0;
  while (start < table.size()) {
    size_t end = table.find('\n', start);
    if (end == std::string::npos) end = table.size();
    const std::string line = table.substr(start, end - start);
    start = end + 1;
    std::vector<std::string> fields;
    for (size_t p = 0; p < line.size();) {
      const size_t q = std::min(line.find(' ', p), line.size());
      fields.push_back(line.substr(p, q - p));
      p = q + 1;
    }
    // Field 0 is the mount id, and at least seven fields must come before the search for the "-"
    // separator starts at field 6.
    if (fields.size() < 7 || fields[0] != want) continue;
    const auto dash = std::find(fields.begin() + 6, fields.end(), "-");
    // After the dash come the type, the source and the super options, so at least four fields must
    // remain.
    if (dash == fields.end() || fields.end() - dash < 4) return false;
    // The mount point, its octal escapes (\040 for a space) undone.
    point->clear();
    const std::string& f = fields[4];
    for (size_t i = 0; i < f.size(); ++i) {
      // An escape is a backslash and three octal digits; find_first_not_of at i+4 or later proves
      // that positions i+1 to i+3 are digits, so "\040" becomes a space.
      if (f[i] == '\\' && i + 3 < f.size() && f.find_first_not_of("01234567", i + 1) >= i + 4) {
        *point += static_cast<char>(std::stoi(f.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        *point += f[i];
      }
    }
    *type = dash[1];
    *options = "," + dash[3] + ",";
    return true;
  }
  return false;
}

// Group 0 or the program's own effective group.
bool TrustedGid(gid_t gid) { return gid == 0 || gid == ::getegid(); }

}  // namespace

DiskModes DiskModesOf(int fd, const struct stat& st) {
  DiskModes disk;
  struct statfs sf;
  // Any other file system is answered as neither fixed nor closed: its modes are real.
  if (::fstatfs(fd, &sf) != 0 || !FixedModesMagic(static_cast<unsigned long>(sf.f_type))) return disk;
  disk.fixed = true;
  struct statx sx;
  std::string type, options;
  // The mount id from statx finds the line in mountinfo; either failing leaves known false.
  const bool known = ::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID) &&
                     MountLine(sx.stx_mnt_id, &disk.mount_point, &type, &options);
  // The shown owner passes TrustedAsRoot, others have no write bit, and group write is allowed
  // only for group 0 or the program's own group.
  const bool shown_closed = TrustedAsRoot(st.st_uid) && !(st.st_mode & S_IWOTH) &&
                            (!(st.st_mode & S_IWGRP) || TrustedGid(st.st_gid));
  if (static_cast<unsigned long>(sf.f_type) != 0x65735546) {
    disk.closed = shown_closed;  // the kernel's own driver checks what it shows
    return disk;
  }
  if (!known) return disk;  // a FUSE mount whose options cannot be read: not taken as closed
  auto has = [&](const std::string& o) { return options.find("," + o + ",") != std::string::npos; };
  if (!has("allow_other")) {
    // Only the account that mounted it may reach anything there.
    const size_t at = options.find(",user_id=");
    // user_id= gives the uid that mounted the disk, and the disk counts as closed only when that
    // uid passes TrustedAsRoot; for example, ",user_id=0," is read from offset 9 as 0.
    disk.closed = at != std::string::npos &&
                  TrustedAsRoot(static_cast<uid_t>(std::strtoul(options.c_str() + at + 9, nullptr, 10)));
    return disk;
  }
  // Every account reaches it: the modes shown are checked only with
  // default_permissions; without it the driver alone decides.
  disk.closed = has("default_permissions") && shown_closed;
  return disk;
}

// True for a 0700 folder of the program's, or for a folder on a fixed-modes disk judged closed.
bool OwnFolderAsItsDiskShows(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (OwnPrivateFolder(st)) return true;
  const DiskModes disk = DiskModesOf(fd, st);
  return disk.fixed && disk.closed;
}

bool ClosedFolderOnDiskWithoutModes(const std::string& path) {
  // O_NOFOLLOW: a link as the last part fails the open.
  Closer fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return false;
  const DiskModes disk = DiskModesOf(fd.get(), st);
  return disk.fixed && disk.closed;
}

std::string FixedModesRemedy(const std::string& mount_point) {
  // An empty mount point (mountinfo not read) gives a general wording.
  const std::string disk = mount_point.empty() ? "that disk" : "the disk at " + mount_point;
  return "mount " + disk + " with an owner and a umask (for example \"-o uid=0,gid=0,umask=022\"), or with " +
         "\"permissions\" and then chmod go-w the folder (a chmod does nothing there as it is mounted now)";
}

std::string HeldFolder::ToolPath() const {
  // The pid is used rather than "self", so the path still names this process's descriptor when a
  // child tool opens it; HeldFdOfPath accepts both forms.
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_);
}

std::string HeldFolder::ToolPath(const std::string& rel) const {
  return rel.empty() ? ToolPath() : ToolPath() + "/" + rel;
}

bool HeldFolder::StatSelf(struct stat* st) const { return fd_ >= 0 && ::fstat(fd_, st) == 0; }

bool HeldFolder::OnlyOwnerCanChange() const {
  struct stat st;
  // The owner passes TrustedAsRoot and neither group nor others have a write bit (022).
  return StatSelf(&st) && TrustedAsRoot(st.st_uid) && (st.st_mode & 022) == 0;
}

int HeldFolder::Open(const std::string& rel, int flags, mode_t mode) const {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  // Each open runs under the folder's account; null means the program's own identity.
  const ActingAs as(account_);
  return as.Taken() ? OpenNoLinks(fd_, rel, flags, mode) : -1;
}

int HeldFolder::CreateNew(const std::string& rel, mode_t mode) const {
  return Open(rel, O_WRONLY | O_CREAT | O_EXCL, mode);
}

int HeldFolder::CreateTemp(const std::string& prefix, std::string* name, mode_t mode) const {
  // The same retry rule as MakeOwn: EEXIST tries another name, up to 100 times.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string n = prefix + RandomLetters();
    const int fd = CreateNew(n, mode);
    if (fd >= 0) {
      // name is set only on success.
      if (name) *name = n;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

HeldFolder HeldFolder::Sub(const std::string& rel) const {
  const int fd = Open(rel, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return {};
  std::string path = path_;
  if (!rel.empty()) path += (path.empty() || path.back() == '/' ? "" : "/") + rel;
  // The sub-folder keeps the parent's account and is registered under its own descriptor.
  return HeldFolder(fd, path, account_);
}

bool HeldFolder::MakeFolder(const std::string& rel, mode_t mode) const {
  const ActingAs as(account_);
  if (!as.Taken()) return false;
  std::string name;
  Closer parent(OpenParent(fd_, rel, &name));
  if (parent.get() < 0) return false;
  // An existing entry is accepted only if it proves to be a folder, looked at without following a
  // link.
  if (::mkdirat(parent.get(), name.c_str(), mode) != 0 && errno != EEXIST) return false;
  struct stat st;
  return ::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

bool HeldFolder::MakeFolders(const std::string& rel, mode_t mode) const {
  std::string so_far;
  size_t start = 0;
  // Each prefix is made in turn, and empty parts from doubled, leading or trailing slashes are
  // skipped; for example, "a//b/" makes "a", then "a/b".
  while (start < rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    if (slash > start) {
      so_far += (so_far.empty() ? "" : "/") + rel.substr(start, slash - start);
      if (!MakeFolder(so_far, mode)) return false;
    }
    start = slash + 1;
  }
  return true;
}

bool HeldFolder::Stat(const std::string& rel, struct stat* st) const {
  // An empty rel looks at the held folder itself, without taking the account.
  if (rel.empty()) return StatSelf(st);
  const ActingAs as(account_);
  if (!as.Taken()) return false;
  std::string name;
  Closer parent(OpenParent(fd_, rel, &name));
  // The last part is not followed, so a link is described as itself.
  return parent.get() >= 0 && ::fstatat(parent.get(), name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool HeldFolder::Exists(const std::string& rel) const {
  struct stat st;
  return Stat(rel, &st);
}

bool HeldFolder::Rename(const std::string& from, const std::string& to, bool no_replace) const {
  return RenameInto(from, *this, to, no_replace);
}

bool HeldFolder::RenameInto(const std::string& from, const HeldFolder& to_folder, const std::string& to,
                            bool no_replace) const {
  const Account* from_as = account_.get();
  const Account* to_as = to_folder.account_.get();
  // The same uid counts as the same account even for distinct Account objects.
  const bool same = from_as == to_as || (from_as && to_as && from_as->uid == to_as->uid);
  if (!same && from_as && to_as) {
    errno = EPERM;  // between two other accounts' places
    return false;
  }
  std::string n1, n2;
  int o1, o2;
  {
    const ActingAs as(from_as);
    // Each parent is opened as the account of its own folder.
    o1 = as.Taken() ? OpenParent(fd_, from, &n1) : -1;
  }
  Closer p1(o1);
  {
    const ActingAs as(to_as);
    o2 = as.Taken() ? OpenParent(to_folder.fd_, to, &n2) : -1;
  }
  Closer p2(o2);
  if (p1.get() < 0 || p2.get() < 0) return false;
  const unsigned flags = no_replace ? RENAME_NOREPLACE : 0;
  if (same) {
    const ActingAs as(from_as);
    return as.Taken() && RenameAt(p1.get(), n1.c_str(), p2.get(), n2.c_str(), flags) == 0;
  }
  if (from_as) {
    // Out of another account's place into the program's own: only what is
    // his to give, that is what he may remove there.
    if (!AccountMayWriteIn(*from_as, p1.get(), n1.c_str())) return false;
    // The rename itself runs as the program, once his own right to remove the entry has been
    // checked.
    return RenameAt(p1.get(), n1.c_str(), p2.get(), n2.c_str(), flags) == 0;
  }
  // Into another account's place: where he may create (and replace), and
  // what comes in is his.
  Closer moved(::openat(p1.get(), n1.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  // The entry is held by O_PATH before the rename so that the owner change below reaches it; with
  // no_replace there is no name to check for replacement.
  if (moved.get() < 0 || !AccountMayWriteIn(*to_as, p2.get(), no_replace ? nullptr : n2.c_str())) return false;
  if (RenameAt(p1.get(), n1.c_str(), p2.get(), n2.c_str(), flags) != 0) return false;
  ::fchownat(moved.get(), "", to_as->uid, to_as->gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
  // The fchownat result is not checked; the rename already stands.
  return true;
}

bool HeldFolder::Remove(const std::string& rel) const {
  const ActingAs as(account_);
  if (!as.Taken()) return false;
  std::string name;
  Closer parent(OpenParent(fd_, rel, &name));
  // Without AT_REMOVEDIR, so a folder is not removed here.
  return parent.get() >= 0 && ::unlinkat(parent.get(), name.c_str(), 0) == 0;
}

bool HeldFolder::RemoveFolder(const std::string& rel) const {
  const ActingAs as(account_);
  if (!as.Taken()) return false;
  std::string name;
  Closer parent(OpenParent(fd_, rel, &name));
  return parent.get() >= 0 && ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0;
}

bool HeldFolder::RemoveTree(const std::string& rel) const {
  const ActingAs as(account_);
  if (!as.Taken()) return false;
  std::string name;
  Closer parent(OpenParent(fd_, rel, &name));
  if (parent.get() < 0) return false;
  struct stat st;
  if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  // Anything that is not a folder, a link included, is unlinked itself.
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(parent.get(), name.c_str(), 0) == 0;
  Closer dir(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return false;
  const bool emptied = EmptyFolder(dir.get());
  // Removing the folder is tried even after a partial emptying, and both steps must succeed.
  return ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0 && emptied;
}

bool HeldFolder::RemoveContents(const std::string& rel) const {
  const ActingAs as(account_);
  if (!as.Taken()) return false;
  // Open takes the same account again; the nested scope makes no second switch.
  Closer dir(Open(rel, O_RDONLY | O_DIRECTORY));
  return dir.get() >= 0 && EmptyFolder(dir.get());
}

bool HeldFolder::Chmod(const std::string& rel, mode_t mode) const {
  const ActingAs as(account_);
  if (!as.Taken()) return false;
  Closer place(Open(rel, O_PATH));
  struct stat st;
  // A link is refused, because a chmod through its /proc path would reach the link's target.
  if (place.get() < 0 || ::fstat(place.get(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  // fchmod fails on an O_PATH descriptor, so the mode is set through its /proc/self/fd path, which
  // names the entry that was opened.
  const std::string proc = "/proc/self/fd/" + std::to_string(place.get());
  return ::fchmodat(AT_FDCWD, proc.c_str(), mode, 0) == 0;
}

std::vector<std::string> HeldFolder::Names(const std::string& rel) const {
  Closer dir(Open(rel, O_RDONLY | O_DIRECTORY));
  // A folder that cannot be opened gives an empty list, the same answer as an empty folder.
  return dir.get() < 0 ? std::vector<std::string>{} : NamesIn(dir.get());
}

int HeldFdOfPath(const std::string& path, std::string* rest) {
  const std::string self = "/proc/self/fd/";
  const std::string own = "/proc/" + std::to_string(::getpid()) + "/fd/";
  size_t start;
  // Both the /proc/self/fd/ and the /proc/<pid>/fd/ forms are accepted.
  if (path.rfind(self, 0) == 0) start = self.size();
  else if (path.rfind(own, 0) == 0) start = own.size();
  else return -1;
  size_t end = path.find('/', start);
  if (end == std::string::npos) end = path.size();
  const std::string number = path.substr(start, end - start);
  // The number must be one to nine decimal digits, so atoi cannot overflow.
  if (number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos) return -1;
  // The rest after the number, with its slashes trimmed; for example, "/proc/self/fd/7/a/b/" gives
  // fd 7 and rest "a/b".
  std::string after = end < path.size() ? path.substr(end + 1) : "";
  while (!after.empty() && after.back() == '/') after.pop_back();
  while (!after.empty() && after.front() == '/') after.erase(0, 1);
  // Without rest, the path may name only the folder itself.
  if (!after.empty() && !rest) return -1;
  const int fd = std::atoi(number.c_str());
  struct stat st;
  // F_GETFD fails on a descriptor that is not open; fstat then requires it to be a folder.
  if (::fcntl(fd, F_GETFD) < 0 || ::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
  if (rest) *rest = after;
  return fd;
}

}  // namespace velno
