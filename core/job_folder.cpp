#include "core/job_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include "core/atomic_file.h"
#include "core/fs_identity.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/own_records.h"
#include "core/regular_file.h"

namespace velno {

namespace {

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes the empty folder name of in when it is still the folder open at fd
// (another account that may write to in could have put another there). The
// entry lies in the folder held, so it goes with the identity of the account
// whose link led there.
bool RemoveIfStill(const HeldFolder& in, const std::string& name, int fd) {
  struct stat mine, there;
  if (::fstat(fd, &mine) != 0 || !in.Stat(name, &there) || !SameFile(mine, there)) return false;
  const ActingAs as(in.ActsAs());
  return as.Taken() && ::unlinkat(in.Fd(), name.c_str(), AT_REMOVEDIR) == 0;
}

// Empties the open folder dirfd, a folder of the program's own, with the
// program's identity: links are removed, never followed, and no other file
// system mounted inside it is entered. True when nothing stayed.
bool EmptyOwn(int dirfd) {
  struct stat self;
  if (::fstat(dirfd, &self) != 0) return false;
  bool all = true;
  for (const std::string& name : NamesIn(dirfd)) {
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      all = all && errno == ENOENT;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      all = (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) && all;
      continue;
    }
    const int sub = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat opened;
    if (sub < 0 || ::fstat(sub, &opened) != 0 || opened.st_dev != self.st_dev) {
      if (sub >= 0) ::close(sub);
      all = false;
      continue;
    }
    const bool emptied = EmptyOwn(sub);
    ::close(sub);
    all = emptied && ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 && all;
  }
  return all;
}

// Whether the record names the open folder fd as a folder of kind prefix.
bool Recorded(const std::vector<OwnRecord>& records, const std::string& prefix, const OwnIdentity& found) {
  for (const OwnRecord& r : records)
    if (r.kind == prefix && r.self.Matches(found)) return true;
  return false;
}

std::string LastPart(const std::string& path) { return path.substr(path.rfind('/') + 1); }

constexpr size_t kMaxUnpackRecord = size_t{1} << 20;

// One job at a time reads and rewrites the record.
std::mutex g_unpack_record;

// The record lies in the program folder's CFG, which only the program's user
// can change.
std::string UnpackRecordPath() { return ProgramPath("CFG/unpack-folders"); }

std::vector<std::string> ReadUnpackRecord() {
  std::vector<std::string> lines;
  if (ProgramFolder.empty()) return lines;
  const std::string text = ReadRegularFile(UnpackRecordPath(), kMaxUnpackRecord).value_or("");
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    const std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The record written whole and atomically; no lines, no record.
bool WriteUnpackRecord(const std::vector<std::string>& lines, std::string* why) {
  if (ProgramFolder.empty()) {
    if (why) *why = "no program folder";
    return false;
  }
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return WriteOrRemoveRecord(UnpackRecordPath(), text, 0644, why);
}

// Whether the record still names a folder of kind prefix made in in.
bool HoldsOwnFolder(const HeldFolder& in, const std::string& prefix) {
  const OwnIdentity place = OwnIdentity::Of(in.Fd());
  for (const OwnRecord& r : ReadOwnRecords())
    if (r.kind == prefix && r.in.Matches(place)) return true;
  return false;
}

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
      RemoveIfStill(in, name, own.Fd());
      if (why) *why = "no folder of the job's own in " + in.Path() + ": it cannot be held";
      return nullptr;
    }
    // Recorded, so that the next start removes it when the program's end
    // leaves it; only what the record names is ever taken for a job's folder.
    RecordOwnFolder(kJobFolderPrefix, own, in);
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
  if (RemoveIfStill(parent_, name_, self_.Fd())) ForgetOwnFolder(kJobFolderPrefix, self_);
}

int RemoveEndedJobFolders(const HeldFolder& in) { return RemoveEndedOwnFolders(in, kJobFolderPrefix); }

int RemoveEndedOwnFolders(const HeldFolder& in, const std::string& prefix) {
  if (!in) return 0;
  const std::vector<OwnRecord> records = ReadOwnRecords();
  const OwnIdentity place = OwnIdentity::Of(in.Fd());
  bool any = false;
  for (const OwnRecord& r : records) any = any || (r.kind == prefix && r.in.Matches(place));
  int removed = 0;
  std::vector<OwnIdentity> present;
  for (const std::string& name : in.Names()) {
    if (name.rfind(prefix, 0) != 0) continue;
    // Opened with the program's own identity (another account's folder may
    // be closed to him): whatever stands under the name now is what is
    // opened, compared with the record and emptied.
    int fd = -1;
    {
      const ActingAs own(nullptr);
      if (own.Taken()) fd = ::openat(in.Fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) continue;  // a link, no folder
    const OwnIdentity found = OwnIdentity::Of(fd);
    // Only a folder the record names is the program's: a name, an owner and a
    // mode prove nothing, any account can rename a folder there.
    if (!Recorded(records, prefix, found)) {
      ::close(fd);
      continue;
    }
    present.push_back(found);
    // A running job holds the lock until its folder goes; the lock ends with
    // the job's program, however it ended.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      bool emptied;
      {
        const ActingAs own(nullptr);
        emptied = own.Taken() && EmptyOwn(fd);
      }
      if (emptied && RemoveIfStill(in, name, fd)) {
        ++removed;
        present.pop_back();
      }
    }
    ::close(fd);
  }
  // What the record names in this folder and is no longer there is forgotten.
  if (any)
    DropOwnRecords([&](const OwnRecord& r) {
      if (r.kind != prefix || !r.in.Matches(place)) return false;
      for (const OwnIdentity& id : present)
        if (r.self.Matches(id)) return false;
      return true;
    });
  return removed;
}

bool RecordOwnFolder(const std::string& prefix, const HeldFolder& folder, const HeldFolder& in) {
  return RecordOwnFolder(prefix, folder.Fd(), folder.Path(), in);
}

bool RecordOwnFolder(const std::string& prefix, int fd, const std::string& path, const HeldFolder& in) {
  std::string why;
  const OwnRecord record{prefix, OwnIdentity::Of(fd), OwnIdentity::Of(in.Fd()), "", path};
  if (record.self.known && AddOwnRecord(record, &why)) return true;
  TryWriteLog("The folder %s is not recorded as VELNO's own: %s", {path, why.empty() ? "it cannot be read" : why});
  return false;
}

void ForgetOwnFolder(const std::string& prefix, const HeldFolder& folder) { ForgetOwnFolder(prefix, folder.Fd()); }

void ForgetOwnFolder(const std::string& prefix, int fd) {
  const OwnIdentity id = OwnIdentity::Of(fd);
  if (!id.known) return;
  DropOwnRecords([&](const OwnRecord& r) { return r.kind == prefix && r.self.Matches(id); });
}

int RemoveEndedJobFolders() {
  const HeldFolder temp = HeldFolder::SystemTemp();
  return temp ? RemoveEndedJobFolders(temp) : 0;
}

bool RecordUnpackFolderPlace(const std::string& folder, std::string* why) {
  std::string path = folder;
  if (path.empty() || path[0] != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) {
      if (why) *why = std::strerror(errno);
      return false;
    }
    path = std::string(cwd) + (path.empty() ? "" : "/" + path);
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.find('\n') != std::string::npos) {
    if (why) *why = "its path holds a line break";
    return false;
  }
  const std::lock_guard<std::mutex> lock(g_unpack_record);
  std::vector<std::string> lines = ReadUnpackRecord();
  for (const std::string& line : lines)
    if (line == path) return true;
  lines.push_back(path);
  return WriteUnpackRecord(lines, why);
}

std::vector<std::string> RecordedUnpackFolderPlaces() {
  const std::lock_guard<std::mutex> lock(g_unpack_record);
  return ReadUnpackRecord();
}

int RemoveRecordedUnpackFolders() {
  const std::lock_guard<std::mutex> lock(g_unpack_record);
  const std::vector<std::string> lines = ReadUnpackRecord();
  if (lines.empty()) return 0;
  int removed = 0;
  std::vector<std::string> kept;
  for (const std::string& path : lines) {
    std::string why;
    const HeldFolder in = HeldFolder::WalkToWrite(path, &why);
    if (!in) {
      if (errno == ENOENT || errno == ENOTDIR) continue;  // the folder is gone: nothing is left there
      TryWriteLog("Unpack folders not looked for in %s: %s", {path, why});
      kept.push_back(path);
      continue;
    }
    removed += RemoveEndedOwnFolders(in, kUnpackFolderPrefix);
    if (HoldsOwnFolder(in, kUnpackFolderPrefix)) kept.push_back(path);  // a running job's
  }
  if (kept != lines) {
    std::string why;
    if (!WriteUnpackRecord(kept, &why)) TryWriteLog("The record of unpack folders not written: %s", {why});
  }
  return removed;
}

}  // namespace velno
