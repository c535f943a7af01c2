#include "core/housekeeping.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/globals.h"
#include "core/fs_identity.h"
#include "core/held_place.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/own_records.h"
#include "core/program_folder_check.h"
#include "core/root.h"
#include "core/settings_keys.h"
#include "core/startup.h"
#include "core/ui_port.h"

namespace velno {

namespace {

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Removes the folder's own plain files matching the mask; failures pass. The
// folder is walked by the link rule for a folder written into and the files
// removed through it. Why the rule refused the folder ("" when it did not, or
// when the folder is missing).
std::string DeleteOwnFiles(const std::string& folder, const char* mask) {
  std::string why;
  const HeldFolder held = HeldFolder::WalkToWrite(folder, &why);
  if (!held) return errno == ENOENT ? std::string() : why;
  for (const auto& name : held.Names()) {
    if (::fnmatch(mask, name.c_str(), 0) != 0) continue;
    struct stat st;
    if (held.Stat(name, &st) && !S_ISDIR(st.st_mode)) held.Remove(name);
  }
  return {};
}

// The real path of an existing folder or file; "" when it cannot be resolved.
std::string RealPath(const std::string& path) {
  if (path.empty()) return {};
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return {};
  return buf;
}

// Where the held folder lies now, as the kernel names it (no link in it);
// "" when that cannot be read.
std::string HeldRealPath(const HeldFolder& held) {
  if (!held) return {};
  const std::string proc = "/proc/self/fd/" + std::to_string(held.Fd());
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(proc.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf || buf[0] != '/') return {};
  return std::string(buf, static_cast<size_t>(n));
}

// Whether the held folder is outer or lies below it: its parents, followed up
// through the held folder's own "..", are compared with outer by device and
// inode, no path resolved again.
bool LiesIn(const HeldFolder& folder, const HeldFolder& outer) {
  struct stat want, at;
  if (!outer.StatSelf(&want) || !folder.StatSelf(&at)) return false;
  int fd = ::openat(folder.Fd(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (int depth = 0; fd >= 0 && depth < 4096; ++depth) {
    if (at.st_dev == want.st_dev && at.st_ino == want.st_ino) {
      ::close(fd);
      return true;
    }
    const int up = ::openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat above;
    const bool climbed = up >= 0 && ::fstat(up, &above) == 0 && !(above.st_dev == at.st_dev && above.st_ino == at.st_ino);
    ::close(fd);
    if (!climbed) {
      if (up >= 0) ::close(up);
      return false;
    }
    fd = up;
    at = above;
  }
  if (fd >= 0) ::close(fd);
  return false;
}

// What the link walk tells of a folder it did not hold, to be read after "it is ".
std::string WalkRefusalText(const std::string& why) {
  const std::string it_is = "it is ";
  if (why.rfind(it_is, 0) == 0) return why.substr(it_is.size());
  if (why.empty() || why == "it cannot be opened") return "a folder that cannot be opened";
  return "a folder that cannot be reached (" + why + ")";
}

// a is b or lies above it ("/x" is above "/x/y").
bool IsSameOrAbove(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  if (a == b || a == "/") return true;
  return b.size() > a.size() && b.compare(0, a.size(), a) == 0 && b[a.size()] == '/';
}

// Which file system an entry lies on: its device and the mount that holds
// it (a bind mount of a folder of the same device differs in the mount only).
struct FsPlace {
  dev_t dev = 0;
  uint64_t mount = 0;
  bool has_mount = false;
  bool operator==(const FsPlace& o) const {
    return dev == o.dev && (!has_mount || !o.has_mount || mount == o.mount);
  }
};

// statx of name in the folder dirfd (the folder itself for an empty name),
// never following a link; false when it cannot be looked at.
bool PlaceAt(int dirfd, const char* name, FsPlace& place, mode_t* mode = nullptr) {
  struct statx sx {};
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name ? 0 : AT_EMPTY_PATH);
  if (::statx(dirfd, name, flags, STATX_TYPE | STATX_MNT_ID, &sx) != 0) return false;
  place.dev = ::makedev(sx.stx_dev_major, sx.stx_dev_minor);
  place.has_mount = (sx.stx_mask & STATX_MNT_ID) != 0;
  place.mount = sx.stx_mnt_id;
  if (mode) *mode = sx.stx_mode;
  return true;
}

std::function<void(const std::string&)> g_entry_probe;

// What stands at the mark's name in a folder.
enum class MarkFound {
  kNone,   // nothing
  kOwn,    // the mark the program made there, as its record names it
  kOld,    // an empty file of the program's user or of the person who started
           // it, which no other account may write and no record names: the
           // mark of an older version, or a file renamed there
  kOther,  // anything else
};

// The uid of the account that started the program (SUDO_UID, PKEXEC_UID).

// What stands at the mark's name in the open folder dirfd, looked at with the
// identity of as (the account whose link led there; null: the program's own).
// A mark counts only when the program's record names it: its token matches
// and, where the file system keeps inode numbers, so do its identity and the
// identity of the folder it lies in. An owner and a mode prove nothing: any
// account can rename into a folder he may write a file of the program's user.
MarkFound MarkAt(int dirfd, const Account* as) {
  const ActingAs acting(as);
  if (!acting.Taken()) return MarkFound::kOther;
  struct stat st;
  if (::fstatat(dirfd, kTempMarkerName, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? MarkFound::kNone : MarkFound::kOther;
  if (!S_ISREG(st.st_mode)) return MarkFound::kOther;
  const int fd = ::openat(dirfd, kTempMarkerName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return MarkFound::kOther;
  char buf[128];
  ssize_t n = -1;
  const bool plain = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                     st.st_size < static_cast<off_t>(sizeof buf);
  if (plain) n = ::read(fd, buf, sizeof buf);
  const OwnIdentity mark = OwnIdentity::Of(fd);
  ::close(fd);
  if (n < 0) return MarkFound::kOther;
  if (n == 0) {
    const bool ours = TrustedAsRoot(st.st_uid);
    return ours && (st.st_mode & 022) == 0 ? MarkFound::kOld : MarkFound::kOther;
  }
  std::string token(buf, static_cast<size_t>(n));
  if (const size_t nl = token.find('\n'); nl != std::string::npos) token.resize(nl);
  if (token.empty()) return MarkFound::kOther;
  const OwnIdentity folder = OwnIdentity::Of(dirfd);
  for (const OwnRecord& r : ReadOwnRecords()) {
    if (r.kind != kTempMarkKind || r.token != token) continue;
    if (!r.self.stable || !mark.stable) return MarkFound::kOwn;  // the token alone tells it there
    if (r.self.Matches(mark) && r.in.Matches(folder)) return MarkFound::kOwn;
  }
  return MarkFound::kOther;
}

// Makes the program's mark in the folder: a new file of mode 0600 holding a
// new token, recorded with its identity and the folder's, then put at the
// mark's name (over an older version's mark where replace). True when the
// folder carries it afterwards.
bool WriteOwnMark(const HeldFolder& folder, bool replace) {
  std::string name;
  const int fd = folder.CreateTemp(std::string(kTempMarkerName) + "-", &name, 0600);
  if (fd < 0) return false;
  std::string token;
  try {
    token = NewOwnToken();
  } catch (const std::system_error&) {
  }
  const std::string text = token + "\n";
  bool ok = !token.empty() && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
  OwnRecord record{kTempMarkKind, OwnIdentity::Of(fd), OwnIdentity::Of(folder.Fd()), token, folder.Path()};
  ::close(fd);
  std::string why;
  ok = ok && record.self.known && AddOwnRecord(record, &why);
  if (!why.empty()) TryWriteLog("The mark of the temporary folder %s is not recorded: %s", {folder.Path(), why});
  const bool recorded = ok;
  ok = ok && folder.Rename(name, kTempMarkerName, !replace);
  if (!ok) {
    folder.Remove(name);
    if (recorded) DropOwnRecords([&](const OwnRecord& r) { return r.kind == kTempMarkKind && r.token == token; });
  }
  return ok;
}

void LogOtherFileSystem(const std::string& path) {
  TryWriteLog("Not emptied, another file system is mounted there: %s", {path});
}

// Empties the open folder dirfd (shown as path), depth first: every entry
// that can go goes. The walk holds each folder open and works by name inside
// it, so an entry swapped for a link after its check is never followed, and
// it never enters another file system (a mount inside the folder stays, named
// in the log). False when an entry stayed; stayed receives its path (a folder
// that stayed only because something inside it did is not named again).
bool EmptyFolderTree(int dirfd, const std::string& path, const FsPlace& home, bool keep_marker,
                     std::vector<std::string>& stayed) {
  std::vector<std::string> names;
  {
    int listing = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = listing < 0 ? nullptr : ::fdopendir(listing);
    if (!d) {
      if (listing >= 0) ::close(listing);
      stayed.push_back(path);
      return false;
    }
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  bool all = true;
  for (const auto& name : names) {
    if (keep_marker && name == kTempMarkerName) continue;
    const std::string shown = path + "/" + name;
    auto stays = [&] {
      stayed.push_back(shown);
      all = false;
    };
    FsPlace place;
    mode_t mode = 0;
    if (!PlaceAt(dirfd, name.c_str(), place, &mode)) {
      if (errno != ENOENT) stays();  // gone by itself is gone
      continue;
    }
    if (!(place == home)) {
      LogOtherFileSystem(shown);
      stays();
      continue;
    }
    if (!S_ISDIR(mode)) {
      if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) stays();
      continue;
    }
    if (g_entry_probe) g_entry_probe(shown);
    // Whatever stands under the name now is what is opened and looked at.
    int sub = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      stays();
      continue;
    }
    FsPlace opened;
    if (!PlaceAt(sub, "", opened) || !(opened == home)) {
      LogOtherFileSystem(shown);
      ::close(sub);
      stays();
      continue;
    }
    const bool emptied = EmptyFolderTree(sub, shown, home, false, stayed);
    ::close(sub);
    if (!emptied) {
      all = false;
    } else if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) {
      stays();
    }
  }
  return all;
}

// Empties the held folder (named folder in messages) but its mark; false when
// it cannot be opened or an entry stayed (stayed names what stayed, the folder
// itself when it could not be opened).
bool EmptyMarkedFolder(const HeldFolder& held, const std::string& folder, std::vector<std::string>& stayed) {
  // Where another account's link led the walk, the emptying is his: the kernel
  // refuses what he could not remove himself, in the folder and below it.
  const ActingAs as(held.ActsAs());
  int fd = held && as.Taken() ? ::openat(held.Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  if (fd < 0) {
    stayed.push_back(folder);
    return false;
  }
  FsPlace home;
  // The folder opened must be the marked one that was checked.
  bool ok = PlaceAt(fd, "", home) && MarkAt(fd, held.ActsAs().get()) == MarkFound::kOwn;
  if (!ok) stayed.push_back(folder);
  if (ok) ok = EmptyFolderTree(fd, folder, home, true, stayed);
  ::close(fd);
  return ok;
}

MarkFound MarkIn(const HeldFolder& folder) {
  return folder ? MarkAt(folder.Fd(), folder.ActsAs().get()) : MarkFound::kOther;
}

bool Marked(const HeldFolder& folder) { return MarkIn(folder) == MarkFound::kOwn; }

// Whether the held folder is the program folder's own Temp, reached with the
// program's own identity (the program folder is only its user's).
bool IsProgramTemp(const HeldFolder& folder) {
  const std::string real = HeldRealPath(folder);
  return !folder.ActsAs() && !ProgramFolder.empty() && !real.empty() && real == RealPath(ProgramFolder + "/Temp");
}

// Why a folder carrying what found says is not the program's temporary folder.
std::string NotMarkedText(MarkFound found) {
  if (found != MarkFound::kOld) return Msg("rsnottempfolder");
  return GuardedMsg("rsnottempfolderold", "%s",
                    "not a temporary folder of VELNO (its mark %s is of an older version or was put there: empty the "
                    "folder, that file included, and VELNO marks it anew when it starts or when the folder is chosen "
                    "again)",
                    {kTempMarkerName});
}

// Why an existing folder, held, is no place for VELNO's temporary files,
// whatever it holds; "" when it may be one.
std::string PlaceRefusal(const HeldFolder& held, const std::string& image_folder) {
  const std::string temp = HeldRealPath(held);
  if (temp.empty()) return "a folder whose place cannot be read";
  if (temp == "/") return "the root folder";
  const std::vector<std::pair<std::string, std::string>> guarded = {
      {"the home folder", std::getenv("HOME") ? std::getenv("HOME") : ""},
      {"the program folder", ProgramFolder},
      {"the image folder", image_folder},
  };
  for (const auto& [what, path] : guarded) {
    const std::string real = RealPath(path);
    if (temp == real) return what;
    if (IsSameOrAbove(temp, real)) return "a folder above " + what;
  }
  const std::string program = RealPath(ProgramFolder);
  if (!program.empty() && IsSameOrAbove(program, temp) && temp != RealPath(ProgramFolder + "/Temp"))
    return "inside the program folder";
  struct stat self {}, parent {};
  if (held.StatSelf(&self) && ::fstatat(held.Fd(), "..", &parent, 0) == 0 && self.st_dev != parent.st_dev)
    return "a mount point";
  // Every mount counts, whatever it shows: a tmpfs names no device, and a bind
  // mount of a folder of the same disk keeps the device of its parent.
  const std::optional<std::vector<std::string>> points = AllMountPoints();
  if (!points) return "a folder whose mounts cannot be read";
  for (const std::string& point : *points) {
    if (point == temp) return "a mount point";
    if (IsSameOrAbove(temp, point)) return "a folder that holds the mount point " + point;
  }
  return {};
}

}  // namespace

std::optional<std::string> ChooseIsoFolder() {
  std::string title = GuardedMsg("rschoosefolder", "%s", "Choose ISO folder", {"ISO"});
  auto chosen = CurrentUi().FolderDialog(title, IsoFolder);
  if (!chosen || *chosen == IsoFolder) return std::nullopt;
  IsoFolder = *chosen;
  if (CheckPathUsable(*chosen, "ISO Folder choosed")) WriteSetting(setting::IsoDirectory, *chosen);
  return chosen;
}

bool IsOldImageName(const std::string& name) { return name.size() > 4 && EndsWith(name, ".old"); }

std::string DeleteOldImages(const std::function<void(const LogLine&)>& report) {
  const std::string list = ProgramPath("CFG/older");
  struct stat st;
  if (::stat(list.c_str(), &st) != 0) return Msg("rsnooldimage");

  std::string text;
  int read_error = 0;
  int fd = ::open(list.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    read_error = errno;
  } else {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) read_error = errno;
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  }
  int deleted = 0, kept_count = 0;
  if (read_error != 0) {
    if (report)
      report(LogLine(GuardedWords("rsfileerror", "%s %s", "File handling error occurred. Details: %s/%s"),
                     {"EInOutError", std::strerror(read_error)}));
  } else {
    // Root removes only where the one who laid a link on the way could remove
    // himself: the image folder and each listed folder are walked by the link
    // rule for a folder written into and held, and whether the file lies in
    // the image folder is told by what the two walks hold.
    std::string image_why;
    const HeldFolder images = IsoFolder.empty() ? HeldFolder() : HeldFolder::WalkToWrite(IsoFolder, &image_why);
    const bool images_refused = !images && !IsoFolder.empty() && errno != ENOENT;
    auto kept = [&report, &kept_count](const std::string& line, const std::string& why) {
      ++kept_count;
      TryWriteLog("Old image kept: %s (%s)", {line, why});
      if (report) report(LogLine("Old image kept: %s (%s)", {line, why}));
    };
    // Every line read (at least one, also for an empty file) is logged.
    size_t pos = 0;
    do {
      size_t nl = text.find('\n', pos);
      std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      TryWriteLog("Deleting file %s", {line});
      const size_t slash = line.rfind('/');
      if (slash == std::string::npos) continue;
      const std::string name = line.substr(slash + 1);
      std::string why;
      const HeldFolder held = HeldFolder::WalkToWrite(line.substr(0, slash), &why);
      if (!held) {
        if (errno != ENOENT) kept(line, why);
        continue;
      }
      struct stat fs;
      if (!held.Stat(name, &fs) || !S_ISREG(fs.st_mode)) continue;
      if (images_refused) {
        kept(line, "the image folder " + IsoFolder + " is refused: " + image_why);
      } else if (IsOldImageName(name) && images && LiesIn(held, images)) {
        if (held.Remove(name) || errno == ENOENT) ++deleted;
        else kept(line, std::strerror(errno));
      } else {
        ++kept_count;
        TryWriteLog("Not an old image of the image folder, kept: %s", {line});
      }
    } while (pos < text.size());
  }
  ::remove(list.c_str());
  if (read_error != 0)
    return GuardedMsg("rsoldimagesunread", "", "The list of old images could not be read: nothing was deleted", {});
  if (kept_count == 0) return Msg("rsdeloldimage");
  return GuardedMsg("rsoldimageskept", "%d %d", "Old images: %d deleted, %d kept (the log tells why)",
                    {deleted, kept_count});
}

std::string DeleteOldLogs() {
  const std::string folder = ProgramPath("log");
  DeleteOwnFiles(folder, "*.log");
  DeleteOwnFiles(folder, "*.inc");
  return Msg("rsdeloldlog");
}

bool AdoptTempFolder(const std::string& temp_folder) { return AdoptTempFolder(temp_folder, nullptr); }

bool AdoptTempFolder(const std::string& temp_folder, std::string* why) {
  std::string refused;
  // The folder is walked by the link rule for a folder written into and its
  // mark made through it.
  const HeldFolder temp = HeldFolder::WalkToWrite(temp_folder, &refused);
  auto fail = [&](const std::string& text) {
    if (why) *why = text;
    return false;
  };
  if (!temp) return fail(errno == ENOENT ? "a folder that does not exist" : WalkRefusalText(refused));
  switch (MarkIn(temp)) {
    case MarkFound::kOwn:
      return true;
    case MarkFound::kOld:
      // An older version's mark, which named nothing but itself: taken as the
      // program's only in the program folder's own Temp, which no other
      // account can change, and only where no other file system stands there.
      if (IsProgramTemp(temp) && PlaceRefusal(temp, IsoFolder).empty()) {
        if (!WriteOwnMark(temp, true)) return fail("a folder in which VELNO cannot write its mark");
        TryWriteLog("The mark of an older version in the temporary folder %s is now recorded as VELNO's own",
                    {temp_folder});
        return true;
      }
      return fail(NotMarkedText(MarkFound::kOld));
    case MarkFound::kOther:
      return fail(NotMarkedText(MarkFound::kOther));
    case MarkFound::kNone:
      break;
  }
  // Not even the program's own Temp is taken over while it holds files: what
  // stands there may be someone else's (a folder mounted in its place).
  if (!temp.Names().empty()) return fail("a folder that already holds files");
  if (!WriteOwnMark(temp, false)) return fail("a folder in which VELNO cannot write its mark");
  return true;
}

bool MakeTempFolder(const std::string& temp_folder) { return MakeHeldTempFolder(temp_folder).Held(); }

HeldFolder MakeHeldTempFolder(const std::string& temp_folder) {
  std::string bare = temp_folder;
  while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
  if (bare.empty()) return {};
  // The new folder is made in its parent walked by the link rule for a folder
  // written into, and its marker made through the new folder held.
  const std::filesystem::path wanted(bare);
  const std::string name = wanted.filename().string();
  const HeldFolder above = HeldFolder::WalkToWrite(wanted.has_parent_path() ? wanted.parent_path().string() : ".");
  if (!above || name.empty() || name == "." || name == "..") return {};
  if (above.Exists(name)) {
    std::string why;
    HeldFolder temp = HoldTempFolder(temp_folder, &why);
    if (!temp || !Marked(temp)) return {};
    return temp;
  }
  if (!above.MakeFolder(name, 0755)) return {};
  HeldFolder made = above.Sub(name);
  struct stat st;
  if (!made || !made.StatSelf(&st) || !TrustedAsRoot(st.st_uid)) return {};  // not the folder made here
  if (!WriteOwnMark(made, false)) return {};
  return made;
}

HeldFolder HoldTempFolder(const std::string& temp_folder, std::string* why) {
  std::string text;
  HeldFolder held;
  if (temp_folder.empty()) {
    text = "no temporary folder";
    errno = EINVAL;
  } else {
    std::string walk_why;
    held = HeldFolder::WalkToWrite(temp_folder, &walk_why);
    if (!held && errno != ENOENT) text = WalkRefusalText(walk_why);
    if (!held && text.empty()) errno = ENOENT;
  }
  const int err = errno;
  if (why) *why = text;
  errno = err;
  return held;
}

std::string HeldTempFolderRefusal(const HeldFolder& temp, const std::string& image_folder) {
  if (!temp) return "a folder that cannot be opened";
  std::string why = PlaceRefusal(temp, image_folder);
  if (!why.empty()) return why;
  if (const MarkFound found = MarkIn(temp); found != MarkFound::kOwn) why = NotMarkedText(found);
  return why;
}

std::string TempFolderRefusal(const std::string& temp_folder, const std::string& image_folder) {
  std::string why;
  const HeldFolder temp = HoldTempFolder(temp_folder, &why);
  if (!temp) return why;  // "" when missing: nothing to empty
  return HeldTempFolderRefusal(temp, image_folder);
}

std::string StayedEntriesText(const std::vector<std::string>& stayed) {
  constexpr size_t kNamed = 3;
  std::string text;
  for (size_t i = 0; i < stayed.size() && i < kNamed; ++i) text += (i ? ", " : "") + EscapeControls(stayed[i]);
  if (stayed.size() > kNamed) text += " and " + std::to_string(stayed.size() - kNamed) + " more";
  return text;
}

bool EmptyTempFolder(const std::string& temp_folder, std::string* why, const std::string& image_folder,
                     std::vector<std::string>* stayed) {
  // Walked once: what is checked is what is emptied, whatever becomes of the path meanwhile.
  std::string refusal;
  const HeldFolder temp = HoldTempFolder(temp_folder, &refusal);
  if (!temp) {
    if (refusal.empty()) refusal = "a folder that does not exist";
    TryWriteLog("Temporary folder %s not emptied: it is %s", {temp_folder, refusal});
    if (why) *why = refusal;
    return false;
  }
  return EmptyHeldTempFolder(temp, why, image_folder, stayed);
}

bool EmptyHeldTempFolder(const HeldFolder& temp, std::string* why, const std::string& image_folder,
                         std::vector<std::string>* stayed) {
  const std::string& shown = temp.Path();
  if (const std::string refusal = HeldTempFolderRefusal(temp, image_folder); !refusal.empty()) {
    TryWriteLog("Temporary folder %s not emptied: it is %s", {shown, refusal});
    if (why) *why = refusal;
    return false;
  }
  if (why) why->clear();
  std::vector<std::string> left;
  const bool emptied = EmptyMarkedFolder(temp, shown, left);
  if (!emptied && left.empty()) left.push_back(shown);  // never a failure without a name
  if (!left.empty()) TryWriteLog("Temporary folder %s not emptied: %s stayed", {shown, StayedEntriesText(left)});
  if (stayed) *stayed = std::move(left);
  return emptied;
}

void SetEmptyFolderProbe(std::function<void(const std::string&)> probe) { g_entry_probe = std::move(probe); }

std::string TempFolderChoiceRefusal(const std::string& folder) {
  std::string why;
  const HeldFolder held = HoldTempFolder(folder, &why);
  if (!held) return why.empty() ? "a folder that does not exist" : why;
  why = PlaceRefusal(held, IsoFolder);
  if (!why.empty()) return why;
  switch (MarkIn(held)) {
    case MarkFound::kOwn:
      return {};
    case MarkFound::kOld:
      // Adopted as the program's own there only (AdoptTempFolder).
      return IsProgramTemp(held) ? std::string() : NotMarkedText(MarkFound::kOld);
    case MarkFound::kOther:
      return NotMarkedText(MarkFound::kOther);
    case MarkFound::kNone:
      break;
  }
  return held.Names().empty() ? std::string() : "a folder that already holds files";
}

std::string DeleteTempFiles(const std::string& temp_folder) {
  std::string status = Msg("rsdeltempfile");
  std::string refusal;
  // The folder is walked once by the link rule for a folder written into and
  // emptied through what the walk held.
  const HeldFolder temp = HoldTempFolder(temp_folder, &refusal);
  if (!temp && !refusal.empty() && !temp_folder.empty()) {
    TryWriteLog("Temporary folder %s not emptied: it is %s", {temp_folder, refusal});
    status = GuardedMsg("rstempnotdeleted", "%s %s", "Temporary folder %s not emptied: it is %s", {temp_folder, refusal});
  } else if (temp) {
    std::vector<std::string> stayed;
    if (!EmptyHeldTempFolder(temp, &refusal, IsoFolder, &stayed)) {
      if (!refusal.empty())
        status = GuardedMsg("rstempnotdeleted", "%s %s", "Temporary folder %s not emptied: it is %s",
                            {temp_folder, refusal});
      else
        status = GuardedMsg("rstempstayed", "%s %s", "Temporary folder %s not emptied: %s stayed",
                            {temp_folder, StayedEntriesText(stayed)});
    }
  }
  if (!IsoFolder.empty()) {
    if (const std::string why = DeleteOwnFiles(IsoFolder, "*.temp"); !why.empty()) {
      TryWriteLog("Partial files of %s not deleted: %s", {IsoFolder, why});
      if (status == Msg("rsdeltempfile"))
        status = GuardedMsg("rspartialnotdeleted", "%s %s", "Partial files of %s not deleted: %s", {IsoFolder, why});
    }
  }
  return status;
}

SettingsState ResetSettings() {
  ::unlink(SettingsPath().c_str());
  SettingsState state = LoadConfig();
  ::unlink(ProgramPath("CFG/charger.xml").c_str());
  return state;
}

int GiveProgramPlacesToStarter() {
  const std::shared_ptr<const Account> him = ProgramFolderAccount();
  if (!him) return 0;
  const HeldFolder pf = HeldFolder::Walk(ProgramFolder);
  struct stat st {};
  if (!pf || !pf.StatSelf(&st) || st.st_uid != him->uid) return 0;
  int given = 0;
  for (const char* own : {"CFG", "log", "Temp", "ISO", "cache", "tools", "languages", "CheckContiguous.txt",
                          "test_mkisofs.iso", "verifica_link.txt", "regole.zip"})
    given += GiveTreeToStarter(pf.Fd(), own);
  return given;
}

}  // namespace velno
