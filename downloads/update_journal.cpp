/*
 * Makes an update's file changes undoable across crashes. Each UpdateJournal owns a new hidden
 * .update-backup- folder in the program folder, holding a locked, append-only journal file. Before
 * each change it appends and syncs one line: F for a kept file, N for a new file, D for a
 * moved-away folder, M for a made folder. Only then is the change made, with replaced files and
 * folders kept under numbered names. Commit appends C; otherwise Rollback or the destructor undoes
 * the recorded steps newest first. At start, RestoreInterruptedUpdates undoes or drops every
 * leftover journal it can lock.
 */
#include "downloads/update_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/globals.h"
#include "core/helpers.h"
#include "core/log.h"

namespace velno {

namespace fs = std::filesystem;

namespace {

// Prefixes of folders in the program folder: a backup folder holds a live or interrupted journal,
// and a done folder is one being deleted.
constexpr const char* kBackupPrefix = ".update-backup-";
constexpr const char* kDonePrefix = ".update-done-";
constexpr const char* kJournalName = "/journal";

// Called at named points (apply, undo, commit) between steps. It is null until set, so Point does
// nothing by default.
UpdateJournalHook g_hook = nullptr;

void Point(const char* point) {
  if (g_hook) g_hook(point);
}

std::system_error SystemError(int e, const std::string& what) {
  return std::system_error(e, std::generic_category(), what);
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

using Step = UpdateJournalStep;

// A target as written: relative, without "." or ".." parts, on one line.
bool IsPlainRelative(const std::string& path) {
  // start may equal size so that the part after a trailing slash is also checked. "a/", "a//b",
  // "./a" and "a/../b" all fail, while "lib/x.so" passes.
  if (path.empty() || path[0] == '/' || path.find('\n') != std::string::npos) return false;
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// The steps of a journal's text. A last line without its line feed was cut
// by a kill before its change began, and is left out. False when a line
// cannot be read.
bool ParseJournal(const std::string& text, std::vector<Step>& steps, bool& complete) {
  complete = false;
  size_t pos = 0;
  // Only text up to the last line feed is parsed, so a fragment after it is ignored.
  for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    const std::string line = text.substr(pos, nl - pos);
    if (line == "C") {
      complete = true;
      continue;
    }
    // A step line is a kind letter, a blank and the rest. "F 3 lib/x.so" gives kind F, saved name
    // 3 and target lib/x.so; "N bin/new" gives kind N with no saved name.
    if (line.size() < 3 || line[1] != ' ') return false;
    Step s;
    s.kind = line[0];
    std::string rest = line.substr(2);
    if (s.kind == 'F' || s.kind == 'D') {
      const size_t blank = rest.find(' ');
      if (blank == std::string::npos || blank == 0) return false;
      s.saved = rest.substr(0, blank);
      // Saved names must be all digits, matching what NextSavedName writes.
      if (s.saved.find_first_not_of("0123456789") != std::string::npos) return false;
      rest = rest.substr(blank + 1);
    } else if (s.kind != 'N' && s.kind != 'M') {
      return false;
    }
    if (!IsPlainRelative(rest)) return false;
    s.target = rest;
    steps.push_back(std::move(s));
  }
  return true;
}

// Removes what InstallFile may have left beside target when it was cut short
// (".<name>.upd-<pid>").
void RemoveInstallLeftovers(const std::string& target) {
  const size_t slash = target.rfind('/');
  const std::string folder = target.substr(0, slash);
  const std::string prefix = "." + target.substr(slash + 1) + ".upd-";
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only the prefix followed by digits matches, such as ".x.so.upd-4211". ".x.so.upd-" alone or
    // ".x.so.upd-a" stay.
    if (name.size() > prefix.size() && StartsWith(name, prefix) &&
        name.find_first_not_of("0123456789", prefix.size()) == std::string::npos) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

// True when target still is what saved kept of it: the same file (the kept
// link), or the same bytes (a kept copy).
bool Unchanged(const std::string& saved, const std::string& target) {
  struct stat a, b;
  // lstat never follows a symlink, and if either side is not a regular file the target counts as
  // changed.
  if (::lstat(saved.c_str(), &a) != 0 || ::lstat(target.c_str(), &b) != 0) return false;
  if (!S_ISREG(a.st_mode) || !S_ISREG(b.st_mode)) return false;
  // The same device and inode mean the hard link made by KeepAside still is the target, so nothing
  // replaced it.
  if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) return true;
  if (a.st_size != b.st_size) return false;
  const int fa = ::open(saved.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  const int fb = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  bool same = fa >= 0 && fb >= 0;
  char ba[1 << 14], bb[1 << 14];
  // Compares chunk by chunk, reading the target in as many reads as the saved side needed. A
  // failed open, a short target read or differing bytes all end with false.
  while (same) {
    const ssize_t na = ::read(fa, ba, sizeof ba);
    if (na < 0) {
      same = false;
      break;
    }
    if (na == 0) break;
    ssize_t got = 0;
    while (got < na) {
      const ssize_t nb = ::read(fb, bb + got, static_cast<size_t>(na - got));
      if (nb <= 0) break;
      got += nb;
    }
    same = got == na && std::memcmp(ba, bb, static_cast<size_t>(na)) == 0;
  }
  if (fa >= 0) ::close(fa);
  if (fb >= 0) ::close(fb);
  return same;
}

// Undoes the steps newest first: only what the apply really changed (a step
// recorded before a change that then failed finds nothing to put back).
// Returns the targets that could not be put back ("" when everything is
// back). Every step can run again.
std::string UndoSteps(const std::string& program, const std::string& folder, const std::vector<Step>& steps) {
  std::string problems;
  auto problem = [&](const std::string& target, int e) {
    TryWriteLog("update undo: %s: %s", {target, std::strerror(e)});
    problems += (problems.empty() ? "" : ", ") + target;
  };
  // Newest first, so a file installed into a folder made by an M step is removed before that
  // folder's rmdir.
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    const std::string target = program + "/" + it->target;
    const std::string saved = folder + "/" + it->saved;
    switch (it->kind) {
      case 'F':  // a copy that is no longer there is back already (or was never taken)
        RemoveInstallLeftovers(target);
        if (!PathPresent(saved)) break;
        // An untouched target only needs its spare link dropped. Otherwise, renaming the copy over
        // the target replaces whatever the install put there in one step.
        if (Unchanged(saved, target)) {
          ::unlink(saved.c_str());  // never replaced: nothing to put back
        } else if (::rename(saved.c_str(), target.c_str()) != 0) {
          problem(target, errno);
        }
        break;
      case 'N':
        RemoveInstallLeftovers(target);
        if (!PathPresent(target)) break;  // never added
        // ENOENT counts as done, so a second undo run is harmless.
        if (::unlink(target.c_str()) != 0 && errno != ENOENT) problem(target, errno);
        break;
      case 'D':
        // The target's current content is removed whole before the saved folder is renamed back.
        // Without the saved folder, the step was undone already or the move never happened.
        if (PathPresent(saved)) {
          std::error_code ec;
          fs::remove_all(target, ec);
          if (ec)
            problem(target, ec.value());
          else if (::rename(saved.c_str(), target.c_str()) != 0)
            problem(target, errno);
        }
        break;
      case 'M':  // a folder that holds what others put there stays
        if (!PathPresent(target)) break;  // never made
        // ENOTEMPTY and EEXIST mean other content remains, so the folder stays and no problem is
        // recorded.
        if (::rmdir(target.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST)
          problem(target, errno);
        break;
    }
    Point("undo");
  }
  return problems;
}

// Removes a journal's folder. It is renamed first, so that a kill during the
// removal never leaves a half-emptied folder that reads as a journal.
void DropFolder(const std::string& folder) {
  const size_t slash = folder.rfind('/');
  const std::string name = folder.substr(slash + 1);
  // For example, "/p/.update-backup-Ab12Cd" becomes "/p/.update-done-Ab12Cd", which the next start
  // deletes if the removal below is cut short.
  const std::string done = folder.substr(0, slash + 1) + kDonePrefix + name.substr(std::strlen(kBackupPrefix));
  // If the rename fails, the folder stays a backup folder and is only logged.
  if (::rename(folder.c_str(), done.c_str()) != 0) {
    TryWriteLog("update backup folder not removed: %s: %s", {folder, std::strerror(errno)});
    return;
  }
  std::error_code ec;
  fs::remove_all(done, ec);
}

// Reads to end of file, retrying reads cut by a signal; any other read error fails.
bool ReadWhole(int fd, std::string& text) {
  char buf[1 << 14];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    text.append(buf, static_cast<size_t>(got));
  }
}

}  // namespace

void SetUpdateJournalHook(UpdateJournalHook hook) { g_hook = hook; }

// Copies src into a hidden temporary beside dst and renames it over dst, so dst holds either its
// old or its complete new content. A new file takes src's mode limited to 0755; an existing
// regular dst keeps its own full mode.
void InstallFile(const std::string& src, const std::string& dst) {
  struct stat sst;
  if (::stat(src.c_str(), &sst) != 0) throw SystemError(errno, src);
  mode_t mode = sst.st_mode & 0755;
  struct stat dstst;
  if (::lstat(dst.c_str(), &dstst) == 0) {
    if (S_ISDIR(dstst.st_mode)) throw SystemError(EISDIR, dst);
    if (S_ISREG(dstst.st_mode)) mode = dstst.st_mode & 07777;
  }
  const size_t slash = dst.rfind('/');
  // The name carries the process id, which RemoveInstallLeftovers matches; "lib/x.so" gives
  // "lib/.x.so.upd-4211".
  const std::string tmp = dst.substr(0, slash + 1) + "." + dst.substr(slash + 1) + ".upd-" +
                          std::to_string(::getpid());
  int in = ::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) throw SystemError(errno, src);
  // Created 0600 and given its final mode only after the copy, just before the rename.
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    int e = errno;
    ::close(in);
    throw SystemError(e, tmp);
  }
  char buf[1 << 16];
  bool ok = true;
  for (;;) {
    ssize_t got = ::read(in, buf, sizeof buf);
    if (got < 0) ok = false;
    if (got <= 0) break;
    for (ssize_t off = 0; off < got;) {
      ssize_t put = ::write(out, buf + off, static_cast<size_t>(got - off));
      if (put <= 0) {
        ok = false;
        break;
      }
      off += put;
    }
    if (!ok) break;
  }
  int e = errno;
  ::close(in);
  // fsync ensures the new content is on disk before the name is pointed at it.
  if (ok && (::fchmod(out, mode) != 0 || ::fsync(out) != 0)) ok = false;
  if (::close(out) != 0) ok = false;
  Point("apply");
  // On any failure the temporary is removed and dst keeps its old content.
  if (!ok || ::rename(tmp.c_str(), dst.c_str()) != 0) {
    e = errno ? errno : e;
    std::remove(tmp.c_str());
    throw SystemError(e, dst);
  }
}

// mkdtemp fills in the XXXXXX in place, giving a folder this process made. The journal is created
// exclusively and in append mode, so every line lands at its end.
UpdateJournal::UpdateJournal() {
  std::string tmpl = ProgramPath(std::string(kBackupPrefix) + "XXXXXX");
  if (!::mkdtemp(tmpl.data())) throw SystemError(errno, "update backup folder");
  folder_ = tmpl;
  const std::string journal = folder_ + kJournalName;
  fd_ = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
  int e = errno;
  // Locked, and still in its place: a start that found the folder before the
  // lock was taken may have removed it as empty.
  struct stat mine, there;
  if (fd_ >= 0 && (::flock(fd_, LOCK_EX) != 0 || ::fstat(fd_, &mine) != 0 ||
                   ::stat(journal.c_str(), &there) != 0 || mine.st_ino != there.st_ino ||
                   mine.st_dev != there.st_dev)) {
    e = errno ? errno : ENOENT;
    ::close(fd_);
    fd_ = -1;
  }
  // Any failure removes the new folder before throwing, so no journal-less folder remains.
  if (fd_ < 0) {
    std::error_code ec;
    fs::remove_all(folder_, ec);
    throw SystemError(e, journal);
  }
}

// Without Commit or Rollback, the changes are undone here. The problem list is discarded, but a
// failed undo sets keep_, so the folder and its copies stay for the next start.
UpdateJournal::~UpdateJournal() {
  if (!done_) {
    std::string problems;
    Rollback(problems);
  }
  if (!keep_) DropFolder(folder_);
  ::close(fd_);
}

// Each line must be on disk before its change is made, so it is written in full and fdatasync'd.
// On failure the file is cut back to its previous length.
void UpdateJournal::Append(const std::string& line) {
  const off_t before = ::lseek(fd_, 0, SEEK_END);
  const std::string text = line + "\n";
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t put = ::write(fd_, text.data() + off, text.size() - off);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    off += static_cast<size_t>(put);
  }
  if (off != text.size() || ::fdatasync(fd_) != 0) {
    const int e = errno ? errno : ENOSPC;
    if (before >= 0 && ::ftruncate(fd_, before) != 0) keep_ = true;  // a cut line is never read as a step
    throw SystemError(e, folder_ + kJournalName);
  }
}

// Names kept copies 0, 1, 2 and so on, in order of use within this journal.
std::string UpdateJournal::NextSavedName() { return std::to_string(saved_++); }

// With program folder /p, "/p/lib/x.so" gives "lib/x.so", while "/p/../etc" or "/q/x" throws
// invalid_argument.
std::string UpdateJournal::Relative(const std::string& path) const {
  const std::string base = ProgramFolder + "/";
  if (!StartsWith(path, base) || !IsPlainRelative(path.substr(base.size())))
    throw std::invalid_argument("not a path of the program folder: " + path);
  return path.substr(base.size());
}

// The step line is written before its change. A missing path records N, so undo deletes what the
// install adds. A regular file records F and is hard-linked into the backup folder, which keeps
// the old content when a new file is renamed over it.
void UpdateJournal::KeepAside(const std::string& path) {
  const std::string rel = Relative(path);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) throw SystemError(errno, path);
    Append("N " + rel);
    steps_.push_back({'N', {}, rel});
    Point("apply");
    return;
  }
  // Anything but a regular file, a symlink included, refuses the change with EISDIR.
  if (!S_ISREG(st.st_mode)) throw SystemError(EISDIR, path);
  const std::string n = NextSavedName();
  Append("F " + n + " " + rel);
  steps_.push_back({'F', n, rel});
  Point("apply");
  const std::string saved = folder_ + "/" + n;
  if (::link(path.c_str(), saved.c_str()) != 0) {
    // Across file systems: a whole copy, which counts only once complete.
    const std::string part = saved + ".part";
    fs::copy_file(path, part, fs::copy_options::overwrite_existing);
    if (::rename(part.c_str(), saved.c_str()) != 0) throw SystemError(errno, saved);
  }
  Point("apply");
}

// The target is kept aside first. If InstallFile then throws, the recorded step finds the target
// unchanged and only drops the spare link.
void UpdateJournal::Install(const std::string& src, const std::string& dst) {
  KeepAside(dst);
  InstallFile(src, dst);
  Point("apply");
}

// Only a real folder is handled: it is moved whole into the backup folder under the next saved
// name, and undo moves it back.
void UpdateJournal::RemoveFolder(const std::string& path) {
  if (!IsRealFolder(path)) return;
  const std::string rel = Relative(path);
  const std::string n = NextSavedName();
  Append("D " + n + " " + rel);
  steps_.push_back({'D', n, rel});
  Point("apply");
  if (::rename(path.c_str(), (folder_ + "/" + n).c_str()) != 0) throw SystemError(errno, path);
  Point("apply");
}

// Walks up to the first existing ancestor, then creates the missing folders top down, each
// recorded as M before its mkdir. With /p present, "/p/a/b" records "M a" and then "M a/b".
void UpdateJournal::MakeFolders(const std::string& path) {
  std::vector<std::string> missing;
  for (fs::path p = path; !p.empty() && !PathPresent(p.string()); p = p.parent_path()) missing.push_back(p.string());
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const std::string rel = Relative(*it);
    Append("M " + rel);
    steps_.push_back({'M', {}, rel});
    Point("apply");
    // EEXIST is accepted when the folder appeared in the meantime.
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) throw SystemError(errno, *it);
    Point("apply");
  }
}

// Once C is on disk, the start-up scan deletes this folder without undoing anything. done_ stops
// the destructor from rolling back.
void UpdateJournal::Commit() {
  Append("C");
  done_ = true;
  steps_.clear();
  Point("commit");
}

// Marks the journal done first, so the destructor never undoes a second time. If problems remain,
// the folder is kept and their targets are added to problems, separated by commas.
bool UpdateJournal::Rollback(std::string& problems) {
  done_ = true;
  const std::string left = UndoSteps(ProgramFolder, folder_, steps_);
  steps_.clear();
  if (left.empty()) return true;
  problems += (problems.empty() ? "" : ", ") + left;
  keep_ = true;
  return false;
}

// Returns the first backup folder in directory order, or "" when there is none.
std::string PendingUpdateFolder() {
  std::error_code ec;
  for (fs::directory_iterator it(ProgramFolder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string path = it->path().string();
    if (StartsWith(it->path().filename().string(), kBackupPrefix) && IsRealFolder(path)) return path;
  }
  return "";
}

std::string RestoreInterruptedUpdates() {
  const std::string program = ProgramFolder;
  std::vector<std::pair<int64_t, std::string>> journals;  // newest first
  std::error_code ec;
  for (fs::directory_iterator it(program, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string path = it->path().string();
    if (!IsRealFolder(path)) continue;
    // Folders already renamed for deletion are finished off here.
    if (StartsWith(name, kDonePrefix)) {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    } else if (StartsWith(name, kBackupPrefix)) {
      struct stat st;
      // The journal's modification time in nanoseconds orders the applies. A folder without a
      // journal gets 0 and comes last.
      const int64_t stamp = ::stat((path + kJournalName).c_str(), &st) == 0
                                ? static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec
                                : 0;
      journals.emplace_back(stamp, path);
    }
  }
  // The latest apply is undone first: an earlier one that stayed half-undone
  // holds the files as they were before both.
  std::sort(journals.begin(), journals.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

  bool restored = false;
  std::string problems, kept, kept_copies;
  for (const auto& [stamp, folder] : journals) {
    const int fd = ::open((folder + kJournalName).c_str(), O_RDONLY | O_CLOEXEC);
    // With no journal file, an empty folder was cut short before its journal was made, and it is
    // dropped.
    if (fd < 0 && errno == ENOENT) {
      std::error_code empty_ec;
      if (fs::is_empty(folder, empty_ec) || empty_ec) {
        DropFolder(folder);  // cut before its journal began: nothing changed
        continue;
      }
      // Copies that an older build kept when it could not put them back: no
      // journal says where they belong, so they stay for the user, out of
      // the way of new updates.
      const size_t slash = folder.rfind('/');
      const std::string kept_as = folder.substr(0, slash + 1) + ".update-kept-" +
                                  folder.substr(slash + 1 + std::strlen(kBackupPrefix));
      if (::rename(folder.c_str(), kept_as.c_str()) == 0) {
        TryWriteLog("copies of an earlier update kept in %s", {kept_as});
        kept_copies += (kept_copies.empty() ? "" : ", ") + kept_as;
      }
      continue;
    }
    if (fd < 0) continue;
    // The non-blocking lock fails while an UpdateJournal holds it, so a journal still held open is
    // never undone.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      TryWriteLog("update backup folder in use, left alone: %s", {folder});
      ::close(fd);
      continue;
    }
    std::string text;
    std::vector<Step> steps;
    bool complete = false;
    // An unreadable journal is reported, and its folder is kept without any undo.
    if (!ReadWhole(fd, text) || !ParseJournal(text, steps, complete)) {
      TryWriteLog("update journal not readable: %s", {folder});
      problems += (problems.empty() ? "" : ", ") + std::string("the journal ") + folder + kJournalName;
      kept += (kept.empty() ? "" : ", ") + folder;
    } else if (complete || steps.empty()) {
      TryWriteLog("folder of a completed update removed: %s", {folder});
      DropFolder(folder);
    } else {
      TryWriteLog("an update was cut short: undoing it from %s", {folder});
      const std::string left = UndoSteps(program, folder, steps);
      restored = true;
      if (left.empty()) {
        TryWriteLog("the update that was cut short is undone");
        DropFolder(folder);
      } else {
        problems += (problems.empty() ? "" : ", ") + left;
        kept += (kept.empty() ? "" : ", ") + folder;
      }
    }
    ::close(fd);
  }
  // The message joins the undo result and any kept copies with a blank line between them; "" means
  // there is nothing to tell the user.
  std::string told;
  if (!problems.empty())
    told = "An update was cut short the last time VELNO ran, and these could not be put back: " + problems +
           ".\n\nTheir earlier copies are kept in " + kept + ".";
  else if (restored)
    told = "An update was cut short the last time VELNO ran: the files it had changed are back as they were "
           "before it.";
  if (!kept_copies.empty())
    told += std::string(told.empty() ? "" : "\n\n") +
            "Copies of files that an earlier update had replaced are kept in " + kept_copies + ".";
  return told;
}

}  // namespace velno
