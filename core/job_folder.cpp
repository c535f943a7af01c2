#include "core/job_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace velno {

namespace {

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes the empty folder name of in when it is still the folder held
// (another account that may write to in could have put another there).
bool RemoveIfStill(const HeldFolder& in, const std::string& name, const HeldFolder& held) {
  struct stat mine, there;
  if (!held.StatSelf(&mine) || !in.Stat(name, &there) || !SameFile(mine, there)) return false;
  return ::unlinkat(in.Fd(), name.c_str(), AT_REMOVEDIR) == 0;
}

std::string LastPart(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

std::unique_ptr<JobFolder> JobFolder::Make(std::string* why) {
  std::string refused;
  const HeldFolder temp = HeldFolder::SystemTemp(&refused);
  if (!temp) {
    const char* env = std::getenv("TMPDIR");
    if (why) *why = "the temporary folder " + std::string(env && *env ? env : "/tmp") + " is refused: " + refused;
    return nullptr;
  }
  return MakeIn(temp, why);
}

std::unique_ptr<JobFolder> JobFolder::MakeIn(const HeldFolder& in, std::string* why) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::string failed;
    HeldFolder own = HeldFolder::MakeOwn(in, kJobFolderPrefix, &failed);
    if (!own) {
      if (why) *why = "no folder of the job's own in " + in.Path() + ": " + failed;
      return nullptr;
    }
    const std::string name = LastPart(own.Path());
    // Locked before anything is put in it. A program that starts meanwhile
    // and takes the new folder for one an ended job left locks it first (it
    // is then left to that program, which removes it) or has removed it
    // before this lock (the folder is then gone): another name.
    if (::flock(own.Fd(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat mine;
    if (!own.StatSelf(&mine) || mine.st_nlink == 0) continue;
    std::unique_ptr<JobFolder> folder(new JobFolder);
    folder->parent_ = in.Sub("");
    if (!folder->parent_) {
      ::unlinkat(in.Fd(), name.c_str(), AT_REMOVEDIR);
      if (why) *why = "no folder of the job's own in " + in.Path() + ": it cannot be held";
      return nullptr;
    }
    folder->self_ = std::move(own);
    folder->name_ = name;
    return folder;
  }
  if (why) *why = "no folder of the job's own in " + in.Path() + ": every new one was taken away";
  return nullptr;
}

JobFolder::~JobFolder() {
  if (!self_) return;
  self_.RemoveContents();
  RemoveIfStill(parent_, name_, self_);
}

int RemoveEndedJobFolders(const HeldFolder& in) { return RemoveEndedOwnFolders(in, kJobFolderPrefix); }

int RemoveEndedOwnFolders(const HeldFolder& in, const std::string& prefix) {
  int removed = 0;
  for (const std::string& name : in.Names()) {
    if (name.rfind(prefix, 0) != 0) continue;
    struct stat there;
    if (!in.Stat(name, &there) || !OwnPrivateFolder(there)) continue;  // a link, another account's folder
    const HeldFolder folder = in.Sub(name);
    struct stat held;
    if (!folder || !folder.StatSelf(&held) || !SameFile(held, there) || !OwnPrivateFolder(held)) continue;
    // A running job holds the lock until its folder goes; the lock ends with
    // the job's program, however it ended.
    if (::flock(folder.Fd(), LOCK_EX | LOCK_NB) != 0) continue;
    folder.RemoveContents();
    if (RemoveIfStill(in, name, folder)) ++removed;
  }
  return removed;
}

int RemoveEndedJobFolders() {
  const HeldFolder temp = HeldFolder::SystemTemp();
  return temp ? RemoveEndedJobFolders(temp) : 0;
}

}  // namespace velno
