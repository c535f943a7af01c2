#include "creation/own_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/held_place.h"

namespace velno::create {

namespace {

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

int OpenSub(int dirfd, const std::string& name) {
  return ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Deletes the files and links below the open folder; with folders_too, the
// sub-folders as well.
void RemoveIn(int dirfd, bool folders_too) {
  for (const std::string& n : NamesIn(dirfd)) {
    struct stat st;
    if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      ::unlinkat(dirfd, n.c_str(), 0);
      continue;
    }
    const int sub = OpenSub(dirfd, n);
    if (sub < 0) continue;
    RemoveIn(sub, folders_too);
    ::close(sub);
    if (folders_too) ::unlinkat(dirfd, n.c_str(), AT_REMOVEDIR);
  }
}

void ListIn(int dirfd, const std::string& prefix, std::vector<std::string>& out) {
  std::vector<std::string> subs;
  for (const std::string& n : NamesIn(dirfd)) {
    struct stat st;
    if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) subs.push_back(n);
    else if (S_ISREG(st.st_mode)) out.push_back(prefix + n);
  }
  for (const std::string& s : subs) {
    const int sub = OpenSub(dirfd, s);
    if (sub < 0) continue;
    ListIn(sub, prefix + s + "/", out);
    ::close(sub);
  }
}

}  // namespace

std::shared_ptr<OwnFolder> OwnFolder::Make(const HeldFolder& in, const std::string& prefix, std::string* why) {
  std::shared_ptr<OwnFolder> folder(new OwnFolder);
  folder->parent_ = in.Sub("");
  if (!folder->parent_) {
    if (why) *why = "the folder " + in.Path() + " cannot be held";
    return nullptr;
  }
  for (int attempt = 0; attempt < 10; ++attempt) {
    // Made and checked as the caller's own, 0700, a folder (HeldFolder::MakeOwn).
    HeldFolder own = HeldFolder::MakeOwn(folder->parent_, prefix, why);
    if (!own) return nullptr;
    const std::string name = own.Path().substr(own.Path().rfind('/') + 1);
    // Locked before anything is put in it. A program that starts meanwhile and
    // takes it for one that an ended job left locks it first or has removed
    // it already: another name.
    struct stat st;
    if (::flock(own.Fd(), LOCK_EX | LOCK_NB) != 0 || !own.StatSelf(&st) || st.st_nlink == 0) continue;
    folder->self_ = std::move(own);
    folder->name_ = name;
    folder->shown_ = ShownAs::Fd(folder->self_.Fd(), folder->self_.Path());
    return folder;
  }
  errno = EEXIST;
  if (why) *why = "every new folder in " + in.Path() + " was taken away";
  return nullptr;
}

OwnFolder::~OwnFolder() {
  if (!self_) return;
  shown_ = ShownAs();
  RemoveIn(self_.Fd(), true);
  // By its name only while that is still this folder: in a folder of the
  // user's another account may have put one of his own there meanwhile.
  struct stat mine, there;
  if (self_.StatSelf(&mine) && parent_.Stat(name_, &there) && SameFile(mine, there))
    parent_.RemoveFolder(name_);
}

std::string OwnFolder::ProcPath() const { return "/proc/self/fd/" + std::to_string(self_.Fd()); }

void OwnFolder::RemoveFiles() { RemoveIn(self_.Fd(), false); }

std::vector<std::string> OwnFolder::Files() const {
  std::vector<std::string> out;
  ListIn(self_.Fd(), "", out);
  return out;
}

int64_t OwnFolder::SizeOf(const std::string& rel) const {
  struct open_how how {};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, self_.Fd(), rel.c_str(), &how, sizeof how);
  if (fd < 0) return 0;
  struct stat st;
  const bool regular = ::fstat(static_cast<int>(fd), &st) == 0 && S_ISREG(st.st_mode);
  ::close(static_cast<int>(fd));
  return regular ? st.st_size : 0;
}

}  // namespace velno::create
