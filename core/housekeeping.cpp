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
#include <utility>
#include <vector>

#include "core/globals.h"
#include "core/held_place.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/messages.h"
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

// Whether st, found at the mark's name, is the mark as the program makes it:
// a plain file of the program's user with one name that no other account may
// write. A file of that name laid by another account, or a second name of
// the program's file, marks nothing.
bool IsOwnMark(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 && (st.st_mode & 022) == 0;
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
  int fd = held ? ::openat(held.Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  if (fd < 0) {
    stayed.push_back(folder);
    return false;
  }
  FsPlace home;
  struct stat mark;
  // The folder opened must be the marked one that was checked.
  bool ok = PlaceAt(fd, "", home) && ::fstatat(fd, kTempMarkerName, &mark, AT_SYMLINK_NOFOLLOW) == 0 &&
            IsOwnMark(mark);
  if (!ok) stayed.push_back(folder);
  if (ok) ok = EmptyFolderTree(fd, folder, home, true, stayed);
  ::close(fd);
  return ok;
}

bool Marked(const HeldFolder& folder) {
  struct stat st;
  return folder.Stat(kTempMarkerName, &st) && IsOwnMark(st);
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
    auto kept = [&report](const std::string& line, const std::string& why) {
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
        held.Remove(name);
      } else {
        TryWriteLog("Not an old image of the image folder, kept: %s", {line});
      }
    } while (pos < text.size());
  }
  ::remove(list.c_str());
  return Msg("rsdeloldimage");
}

std::string DeleteOldLogs() {
  const std::string folder = ProgramPath("log");
  DeleteOwnFiles(folder, "*.log");
  DeleteOwnFiles(folder, "*.inc");
  return Msg("rsdeloldlog");
}

bool AdoptTempFolder(const std::string& temp_folder) {
  // The folder is walked by the link rule for a folder written into and its
  // mark made through it.
  const HeldFolder temp = HeldFolder::WalkToWrite(temp_folder);
  if (!temp) return false;
  struct stat st;
  if (temp.Stat(kTempMarkerName, &st)) return IsOwnMark(st);  // else the name is taken by something else
  // Not even the program's own Temp is taken over while it holds files: what
  // stands there may be someone else's (a folder mounted in its place).
  if (!temp.Names().empty()) return false;
  const int fd = temp.CreateNew(kTempMarkerName, 0644);
  if (fd < 0) return false;
  ::close(fd);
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
  if (!made || !made.StatSelf(&st) || st.st_uid != ::geteuid()) return {};  // not the folder made here
  const int fd = made.CreateNew(kTempMarkerName, 0644);
  if (fd < 0) return {};
  ::close(fd);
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
  if (why.empty() && !Marked(temp)) why = "not a temporary folder of VELNO";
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
  if (why.empty() && !Marked(held) && !held.Names().empty()) why = "a folder that already holds files";
  return why;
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
        status = FormatMsg("Partial files of %s not deleted: %s", {IsoFolder, why});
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

}  // namespace velno
