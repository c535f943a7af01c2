/*
 * Carries out file operations on paths given relative to a target root, keeping each step beneath
 * that root. Each public function first builds a Root, which walks the root path by the link rule
 * and holds the opened folder, and then a Work, which takes the root's identity for the call. Only
 * when Work::Open() holds does it resolve the rest with openat2 and RESOLVE_BENEATH from the
 * root's descriptor. Operations on a last part (remove, rename, lstat) go through OpenParent, so
 * they act on the entry itself and never on a link's target. ResolveTargetPath normalizes a
 * command's parameter and checks it in the same way, and refused paths are logged to both the
 * program's log and the root's error.log.
 */
#include "core/target_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/fs_identity.h"
#include "core/helpers.h"
#include "core/link_walk.h"
#include "core/log.h"

namespace velno {

namespace {

// A file descriptor closed at the end of its scope.
class Fd {
 public:
  // The default of -1 means nothing is held, and the destructor closes only a non-negative
  // descriptor; copying is deleted so that exactly one owner closes it.
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor to the caller, who must then close it; this Fd closes nothing afterwards.
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

// Wraps openat2, always adding O_CLOEXEC. RESOLVE_BENEATH makes any absolute path, escaping "..",
// or link leading out of dirfd fail with EXDEV, and RESOLVE_NO_MAGICLINKS refuses /proc-style
// links. An empty path opens dirfd's own folder. It returns -1 with errno set on failure.
int OpenAt2(int dirfd, const std::string& path, int flags, mode_t mode) {
  struct open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // O_TMPFILE includes the O_DIRECTORY bit, so only the full mask counts; openat2 rejects a
  // non-zero mode without O_CREAT or O_TMPFILE.
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long r = ::syscall(SYS_openat2, dirfd, path.empty() ? "." : path.c_str(), &how, sizeof how);
    if (r >= 0) return static_cast<int>(r);
    // EAGAIN can come from a rename racing a RESOLVE_BENEATH lookup, so it is retried like EINTR.
    if (errno != EAGAIN && errno != EINTR) return -1;
  }
}

// The root folder, reached by the link rule: a link on the root's path is
// followed only to a folder that the link's owner could reach himself, and
// the operations below then start from the folder that walk opened. A root
// reached through another account's link, or below a held folder that works
// as him (its /proc name), carries his identity: every call below it takes
// it (Work), so the kernel keeps root to what he may do there and what is
// made there is his.
class Root {
 public:
  // An empty root is taken as "/". On failure fd_ stays -1 and errno tells why: ENOENT when the
  // walk found the path missing, EACCES when the link rule refused it, and ENOTDIR otherwise.
  explicit Root(const std::string& root) {
    LinkWalk walk = WalkPath(root.empty() ? "/" : root, WalkFor::kFolder);
    if (!walk.Found() || !S_ISDIR(walk.St().st_mode)) {
      errno = walk.Missing() ? ENOENT : !walk.Refusal().empty() ? EACCES : ENOTDIR;
      return;
    }
    acts_as_ = walk.ActsAs();
    // The walk's open folder moves into fd_, which the destructor closes.
    fd_ = walk.ReleasePlace();
  }
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;
  ~Root() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  const std::shared_ptr<const Account>& ActsAs() const { return acts_as_; }

 private:
  int fd_ = -1;
  std::shared_ptr<const Account> acts_as_;
};

// The identity of the work below a root, taken for the scope; the root is
// usable in it only when Open().
class Work {
 public:
  // Holds a reference to root, so the Root must outlive it; each caller declares rfd first, so
  // work also ends before rfd's descriptor is closed.
  explicit Work(const Root& root) : as_(root.ActsAs()), root_(root) {}
  bool Open() const {
    if (!as_.Taken()) return false;
    return root_.get() >= 0;
  }

 private:
  const ActingAs as_;
  const Root& root_;
};

// Splits on '/' and drops empty parts, so "/a//b/" gives {"a","b"} and "/" gives nothing; a
// leading slash therefore leaves the path relative. "." and ".." are kept as parts.
std::vector<std::string> Parts(const std::string& rel) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : rel) {
    if (c == '/') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Joins the first count parts, clamped to the vector's size: Join({"a","b","c"}, 2) is "a/b", and
// a count of 0 gives "", which OpenAt2 opens as the root itself.
std::string Join(const std::vector<std::string>& parts, size_t count) {
  std::string s;
  for (size_t i = 0; i < count && i < parts.size(); ++i) {
    if (!s.empty()) s += '/';
    s += parts[i];
  }
  return s;
}

// The parent folder of rel (opened beneath the root held) and rel's last part.
int OpenParent(const Root& root, const std::string& rel, std::string* name) {
  // Returns -1 for an empty rel, a last part of "." or "..", or a root that did not open. Earlier
  // parts resolve beneath the root, while the last part is left for the caller's *at call, so a
  // link there is acted on and not followed.
  std::vector<std::string> parts = Parts(rel);
  if (parts.empty()) return -1;
  *name = parts.back();
  if (*name == "." || *name == "..") return -1;
  if (root.get() < 0) return -1;
  return OpenAt2(root.get(), Join(parts, parts.size() - 1), O_PATH | O_DIRECTORY, 0);
}

// Removes everything inside the open folder; links are removed, never followed.
bool RemoveContents(int dirfd) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
  // opened to keep dirfd open for the unlinkat calls below.
  int dup = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return false;
  DIR* dir = ::fdopendir(dup);
  if (!dir) {
    ::close(dup);
    return false;
  }
  // All names are read before anything is removed, so the directory stream is never read while
  // entries are being deleted.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(dir);
  // A failure marks ok false but the remaining entries are still tried.
  bool ok = true;
  for (const std::string& n : names) {
    struct stat st;
    if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW makes the open fail if the entry became a link after the fstatat, so no link is
      // followed into.
      Fd sub(::openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() < 0 || !RemoveContents(sub.get())) ok = false;
      if (::unlinkat(dirfd, n.c_str(), AT_REMOVEDIR) != 0) ok = false;
    } else if (::unlinkat(dirfd, n.c_str(), 0) != 0) {
      ok = false;
    }
  }
  return ok;
}

// fchmod is refused on an O_PATH descriptor, so the mode is set through the descriptor's
// /proc/self/fd entry, which names the opened file itself.
bool ChmodFd(int pathfd, mode_t mode) {
  std::string proc = "/proc/self/fd/" + std::to_string(pathfd);
  return ::fchmodat(AT_FDCWD, proc.c_str(), mode, 0) == 0;
}

// Keeps the existing bits and adds read for all and write for the owner, plus execute for all on
// folders and on files with any execute bit: file 0600 gives 0644, file 0750 gives 0755, and
// folder 0700 gives 0755.
mode_t OpenToAll(mode_t mode, bool dir) {
  mode_t m = (mode & 07777) | 0444 | 0200;
  if (dir || (mode & 0111)) m |= 0111;
  return m;
}

// Sets the open mode only where it is missing: a walk over entries opened
// before changes nothing on the disk.
void OpenToAllFd(int pathfd, const struct stat& st) {
  const mode_t want = OpenToAll(st.st_mode, S_ISDIR(st.st_mode));
  if ((st.st_mode & 07777) != want) ChmodFd(pathfd, want);
}

// Opens the entries of a folder, and (depth above 1, or below 0 for no
// limit) what lies beneath its sub-folders.
void OpenToAllIn(int dirfd, int depth) {
  // Depth 1 changes only this folder's entries, depth 2 also one level below, and a negative depth
  // stays negative and so reaches the whole tree.
  int dup = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return;
  DIR* dir = ::fdopendir(dup);
  if (!dir) {
    ::close(dup);
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(dir);
  for (const std::string& n : names) {
    // O_PATH with O_NOFOLLOW opens a link itself, and fstat then reports a link, which matches
    // neither branch, so links, devices and FIFOs are left unchanged.
    Fd p(::openat(dirfd, n.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (p.get() < 0) continue;
    struct stat st;
    if (::fstat(p.get(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      OpenToAllFd(p.get(), st);
      if (depth == 1) continue;
      Fd sub(::openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() >= 0) OpenToAllIn(sub.get(), depth < 0 ? depth : depth - 1);
    } else if (S_ISREG(st.st_mode)) {
      OpenToAllFd(p.get(), st);
    }
  }
}

// Appends the regular files, prefixed with their path relative to the listing's start (prefix "a"
// and file "b" give "a/b"), in readdir order. Names starting with '.' are skipped for files and
// folders alike, and links are skipped because fstatat does not follow them.
void ListIn(int dirfd, const std::string& prefix, bool recursive, std::vector<std::string>& out) {
  int dup = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return;
  DIR* dir = ::fdopendir(dup);
  if (!dir) {
    ::close(dup);
    return;
  }
  std::vector<std::string> subs;
  while (dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    if (n.empty() || n[0] == '.') continue;
    struct stat st;
    if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode))
      subs.push_back(n);
    else if (S_ISREG(st.st_mode))
      out.push_back(prefix.empty() ? n : prefix + "/" + n);
  }
  ::closedir(dir);
  // Sub-folders are descended only after the stream is closed, so only one stream is open per
  // level.
  if (!recursive) return;
  for (const std::string& s : subs) {
    Fd sub(::openat(dirfd, s.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() >= 0) ListIn(sub.get(), prefix.empty() ? s : prefix + "/" + s, true, out);
  }
}

}  // namespace

// Leaves exactly one trailing slash: "/srv//" gives "/srv/", and "", "/" and "///" all give "/".
std::string RootWithSlash(const std::string& root) {
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  if (r.empty() || r.back() != '/') r += '/';
  return r;
}

// Backslashes become slashes, "." parts are dropped and ".." removes the part before it: "a\..\b"
// gives rel "b", "/etc/x" gives "etc/x" beneath the root, and "../x" is refused. Because of this,
// rel never contains "." or "..".
TargetPath ResolveTargetPath(const std::string& root, const std::string& param, PathUse use) {
  TargetPath t;
  std::string p = param;
  for (char& c : p)
    if (c == '\\') c = '/';
  std::vector<std::string> stack;
  for (const std::string& part : Parts(p)) {
    if (part == ".") continue;
    if (part == "..") {
      if (stack.empty()) {
        t.reason = "climbs above the target root";
        return t;
      }
      stack.pop_back();
      continue;
    }
    stack.push_back(part);
  }
  t.rel = Join(stack, stack.size());
  t.full = RootWithSlash(root) + t.rel;
  if (use == PathUse::Remove && t.rel.empty()) {
    t.reason = "names the target root itself";
    return t;
  }
  // Each existing prefix must resolve beneath the root; the kernel refuses a
  // link that leads out (or an absolute link) with EXDEV or ELOOP.
  const Root rfd(root);
  const Work work(rfd);
  if (work.Open()) {
    // For rel "a/b/c" this checks "a", "a/b" and "a/b/c" in that order.
    for (size_t i = 1; i <= stack.size(); ++i) {
      bool last = i == stack.size();
      int flags = O_PATH;
      // For a removal, a link at the last part opens as the link itself, so a link that points out
      // of the root can still be removed, since only the link is touched.
      if (last && use == PathUse::Remove) flags |= O_NOFOLLOW;
      int fd = OpenAt2(rfd.get(), Join(stack, i), flags, 0);
      if (fd >= 0) {
        ::close(fd);
        continue;
      }
      if (errno == EXDEV || errno == ELOOP) {
        t.reason = "passes through a link that leads out of the target root";
        return t;
      }
      // Any other error, such as ENOENT or ENOTDIR, stops the check and leaves the path accepted.
      break;  // missing or not a folder: nothing further to pass through
    }
  }
  t.ok = true;
  return t;
}

void LogRefusedPath(const std::string& root, const std::string& command, const std::string& param) {
  const LogLine line("%s: path outside the target refused: %s", {command, param});
  TryWriteLog(line);
  AppendErrorLogBeneath(root, line);
}

// An error reads as "<root>/<rel>: why". A FIFO, device or other non-regular file is refused after
// opening, and a file larger than max_bytes is refused as "too large".
std::optional<std::string> ReadRegularFileBeneath(const std::string& root, const std::string& rel, std::string* error,
                                                  size_t max_bytes) {
  auto fail = [&](const std::string& why) -> std::optional<std::string> {
    if (error) *error = RootWithSlash(root) + rel + ": " + why;
    return std::nullopt;
  };
  // Non-blocking: opening a FIFO must not wait for a writer.
  Fd fd(OpenBeneath(root, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return fail(std::strerror(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return fail("too large");
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // st_size is checked first to refuse early, and the running total is checked again because the
    // file may grow after the fstat.
    if (text.size() > max_bytes) return fail("too large");
  }
  return text;
}

// Returns an append descriptor that the caller owns, or -1. O_NOFOLLOW together with
// RESOLVE_NO_SYMLINKS makes a link named error.log fail instead of being written through. A new
// file gets mode 0644, less the umask.
int OpenErrorLogBeneath(const std::string& root) {
  const Root rfd(root);
  const Work work(rfd);
  if (!work.Open()) return -1;
  // The name itself, never a link at it: "error.log" is one part below the root.
  struct open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = static_cast<uint64_t>(O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  how.mode = 0644;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long r = ::syscall(SYS_openat2, rfd.get(), "error.log", &how, sizeof how);
    if (r >= 0) {
      // Only a plain file takes the line (a FIFO opened here would not wait, but
      // takes nothing of ours either).
      struct stat st;
      if (::fstat(static_cast<int>(r), &st) == 0 && S_ISREG(st.st_mode)) return static_cast<int>(r);
      ::close(static_cast<int>(r));
      errno = EINVAL;
      return -1;
    }
    if (errno != EAGAIN && errno != EINTR) return -1;
  }
}

// When error.log cannot be opened, the line goes to the program's log instead. Short writes are
// continued, while a write error other than EINTR drops the rest of the line.
void AppendErrorLogBeneath(const std::string& root, const LogLine& line) {
  Fd fd(OpenErrorLogBeneath(root));
  if (fd.get() < 0) {
    TryWriteLog("error.log not writable: %s", {line});
    return;
  }
  std::string text = EscapeControls(line.text()) + "\n";
  size_t done = 0;
  while (done < text.size()) {
    ssize_t w = ::write(fd.get(), text.data() + done, text.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<size_t>(w);
  }
}

// The caller owns the returned descriptor; an empty rel opens the root itself, and -1 means the
// root or rel could not be opened.
int OpenBeneath(const std::string& root, const std::string& rel, int flags, mode_t mode) {
  const Root rfd(root);
  const Work work(rfd);
  if (!work.Open()) return -1;
  return OpenAt2(rfd.get(), rel, flags, mode);
}

// Creates each missing level of rel in turn, like mkdir -p. An empty rel returns true with nothing
// made. A "." or ".." part returns false when it is reached, after any earlier levels have already
// been made.
bool MakeDirsBeneath(const std::string& root, const std::string& rel, mode_t mode) {
  std::vector<std::string> parts = Parts(rel);
  const Root rfd(root);
  const Work work(rfd);
  if (!work.Open()) return false;
  for (size_t i = 1; i <= parts.size(); ++i) {
    if (parts[i - 1] == "." || parts[i - 1] == "..") return false;
    Fd here(OpenAt2(rfd.get(), Join(parts, i), O_PATH | O_DIRECTORY, 0));
    if (here.get() >= 0) continue;
    Fd parent(OpenAt2(rfd.get(), Join(parts, i - 1), O_PATH | O_DIRECTORY, 0));
    if (parent.get() < 0) return false;
    // EEXIST is accepted, because the name may have appeared in the meantime; the reopen below
    // then fails if it is not a folder beneath the root.
    if (::mkdirat(parent.get(), parts[i - 1].c_str(), mode) != 0 && errno != EEXIST) return false;
    Fd made(OpenAt2(rfd.get(), Join(parts, i), O_PATH | O_DIRECTORY, 0));
    if (made.get() < 0) return false;
  }
  return true;
}

bool RemoveTreeBeneath(const std::string& root, const std::string& rel) {
  const Root rfd(root);
  const Work work(rfd);
  if (!work.Open()) return false;
  std::string name;
  Fd pfd(OpenParent(rfd, rel, &name));
  if (pfd.get() < 0) return false;
  struct stat st;
  if (::fstatat(pfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  // A file or link at the last part is unlinked itself and is never followed.
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(pfd.get(), name.c_str(), 0) == 0;
  Fd dfd(::openat(pfd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dfd.get() < 0) return false;
  bool ok = RemoveContents(dfd.get());
  // unlinkat is evaluated before ok, so removing the folder is still tried after a partial
  // failure; it then fails if entries remain.
  return ::unlinkat(pfd.get(), name.c_str(), AT_REMOVEDIR) == 0 && ok;
}

bool StatBeneath(const std::string& root, const std::string& rel, struct stat* st, bool follow_last) {
  const Root rfd(root);
  const Work work(rfd);
  if (!work.Open()) return false;
  // An empty rel cannot go through OpenParent, so the root itself is stat'ed here; O_PATH follows
  // a final link, but only beneath the root.
  if (follow_last || rel.empty()) {
    Fd fd(OpenAt2(rfd.get(), rel, O_PATH, 0));
    return fd.get() >= 0 && ::fstat(fd.get(), st) == 0;
  }
  std::string name;
  Fd pfd(OpenParent(rfd, rel, &name));
  return pfd.get() >= 0 && ::fstatat(pfd.get(), name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Flag 0 removes a file or link but not a folder (EISDIR).
bool RemoveFileBeneath(const std::string& root, const std::string& rel) {
  const Root rfd(root);
  const Work work(rfd);
  if (!work.Open()) return false;
  std::string name;
  Fd pfd(OpenParent(rfd, rel, &name));
  return pfd.get() >= 0 && ::unlinkat(pfd.get(), name.c_str(), 0) == 0;
}

// Both names are taken as entries of their parents and not followed, and renameat replaces an
// existing target.
bool RenameBeneath(const std::string& root, const std::string& from, const std::string& to) {
  const Root rfd(root);
  const Work work(rfd);
  if (!work.Open()) return false;
  std::string n1, n2;
  Fd p1(OpenParent(rfd, from, &n1));
  Fd p2(OpenParent(rfd, to, &n2));
  if (p1.get() < 0 || p2.get() < 0) return false;
  return ::renameat(p1.get(), n1.c_str(), p2.get(), n2.c_str()) == 0;
}

bool ChmodBeneath(const std::string& root, const std::string& rel, mode_t mode) {
  const Root rfd(root);
  const Work work(rfd);
  if (!work.Open()) return false;
  Fd fd(OpenAt2(rfd.get(), rel, O_PATH | O_NOFOLLOW, 0));
  if (fd.get() < 0) return false;
  struct stat st;
  // A link at the last part is refused, so neither it nor its target changes.
  if (::fstat(fd.get(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  return ChmodFd(fd.get(), mode);
}

std::vector<std::string> ListFilesBeneath(const std::string& root, const std::string& rel, bool recursive) {
  std::vector<std::string> out;
  const Root rfd(root);
  const Work work(rfd);
  if (!work.Open()) return out;
  Fd fd(OpenAt2(rfd.get(), rel, O_RDONLY | O_DIRECTORY, 0));
  // The prefix is rel normalized by Parts and Join, so "a//b/" lists paths like "a/b/f". An empty
  // rel lists the root with bare names, and a folder that cannot be opened gives an empty list.
  if (fd.get() >= 0) ListIn(fd.get(), Join(Parts(rel), Parts(rel).size()), recursive, out);
  return out;
}

void OpenTreeToAllBeneath(const std::string& root, const std::string& rel, int depth) {
  // "", "/" and "//" all normalize to "/" and are refused.
  if (RootWithSlash(root) == "/") return;  // never the whole system
  const Root rfd(root);
  const Work work(rfd);
  if (!work.Open()) return;
  Fd p(OpenAt2(rfd.get(), rel, O_PATH | O_NOFOLLOW, 0));
  if (p.get() < 0) return;
  struct stat st;
  if (::fstat(p.get(), &st) != 0) return;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return;
  OpenToAllFd(p.get(), st);
  // Depth 0 changes only the target itself; otherwise the depth is handed to OpenToAllIn.
  if (!S_ISDIR(st.st_mode) || depth == 0) return;
  Fd d(OpenAt2(rfd.get(), rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0));
  if (d.get() >= 0) OpenToAllIn(d.get(), depth);
}

}  // namespace velno
