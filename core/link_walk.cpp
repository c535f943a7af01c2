#include "core/link_walk.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <deque>
#include <utility>
#include <vector>

#include "core/fs_identity.h"
#include "core/held_place.h"

namespace velno {

namespace {

struct LinkOwner {
  uid_t uid;
  gid_t gid;
};

// The user's name for messages (the number when the system knows none).
std::string UserName(uid_t uid) {
  const std::optional<Account> account = AccountOf(uid);
  return account ? account->name : std::to_string(uid);
}

// "which the account <name> may not ..." for a walk of what.
std::string MayNot(const std::string& name, WalkFor what) {
  return "which the account " + name +
         (what == WalkFor::kFolderToWrite ? " may not write into"
          : what == WalkFor::kFileToWrite ? " may not write"
                                          : " may not read");
}

// Whether the user may, by the mode bits, do what the bits ask on st (the
// owner's bits when he owns it, else the group's when it is his group, else
// the others').
bool Allowed(const struct stat& st, uid_t uid, const std::vector<gid_t>& groups, mode_t owner_bit) {
  if (st.st_uid == uid) return st.st_mode & owner_bit;
  if (std::find(groups.begin(), groups.end(), st.st_gid) != groups.end()) return st.st_mode & (owner_bit >> 3);
  return st.st_mode & (owner_bit >> 6);
}

// One folder of the walk: open as a place (O_PATH), its status, its name.
struct Walked {
  int fd;
  struct stat st;
  std::string name;
};

// The folders from "/" down to the current one, closed with the walk.
class WalkStack {
 public:
  WalkStack(const WalkStack&) = delete;
  WalkStack& operator=(const WalkStack&) = delete;
  WalkStack() = default;
  ~WalkStack() {
    for (const Walked& w : folders_) ::close(w.fd);
  }
  // Takes the opened folder fd as the walk's first; false (fd closed) when
  // it is none.
  bool Begin(int fd) {
    struct stat st;
    if (fd < 0) return false;
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return false;
    }
    Push(fd, st, "");
    return true;
  }
  bool OpenRoot() { return Begin(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)); }
  // Starts at a folder the program holds (its path under /proc stands for it
  // in messages) instead of "/".
  bool OpenHeld(int held, const std::string& shown) {
    if (!Begin(::openat(held, ".", O_PATH | O_DIRECTORY | O_CLOEXEC))) return false;
    base_ = shown;
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
    return true;
  }
  void Push(int fd, const struct stat& st, const std::string& name) { folders_.push_back({fd, st, name}); }
  void Pop() {
    if (folders_.size() <= 1) return;  // ".." of "/" is "/"
    ::close(folders_.back().fd);
    folders_.pop_back();
  }
  // An absolute link leads to the real "/" even from a held folder.
  bool ToRoot() {
    while (folders_.size() > 1) Pop();
    if (base_.empty()) return true;
    ::close(folders_.back().fd);
    folders_.clear();
    base_.clear();
    return OpenRoot();
  }
  int Top() const { return folders_.back().fd; }
  const std::vector<Walked>& Folders() const { return folders_; }
  std::string Path(const std::string& last) const {
    std::string out = base_;
    for (size_t i = 1; i < folders_.size(); ++i) out += "/" + folders_[i].name;
    if (!last.empty()) out += "/" + last;
    return out.empty() ? "/" : out;
  }

 private:
  std::vector<Walked> folders_;
  std::string base_;  // the held folder's /proc path when the walk started there
};

// Why the user may not reach the end of the walk, to be read after "it is a
// link to <place>, " ("" when he may): search on
// every folder of the walk and read on the file (a file walk), or read on the
// last folder as well (a folder walk, whose last folder is the top of the
// walk), or write and search on it (a walk to a folder written into), by the
// statuses taken as they were opened. A folder written into that has the
// sticky bit and is not his lets him replace or remove only his own entries,
// which is less than the writer does there, so it is refused too.
std::string WhyNotReached(const Account& account, const WalkStack& walk, const struct stat& end, WalkFor what) {
  const uid_t uid = account.uid;
  const std::vector<gid_t>& groups = account.groups;
  const std::string may_not = MayNot(account.name, what);
  for (const Walked& w : walk.Folders())
    if (!Allowed(w.st, uid, groups, S_IXUSR)) return may_not;
  bool allowed = false;
  switch (what) {
    case WalkFor::kFolder:
      allowed = S_ISDIR(end.st_mode) && Allowed(end, uid, groups, S_IRUSR);
      break;
    case WalkFor::kFolderToWrite:
      allowed = S_ISDIR(end.st_mode) && Allowed(end, uid, groups, S_IWUSR) && Allowed(end, uid, groups, S_IXUSR);
      if (allowed && (end.st_mode & S_ISVTX) && end.st_uid != uid)
        return "a shared folder where the account " + account.name + " may replace or remove only his own entries";
      break;
    case WalkFor::kFileToWrite:
      allowed = S_ISREG(end.st_mode) && Allowed(end, uid, groups, S_IRUSR) && Allowed(end, uid, groups, S_IWUSR);
      break;
    case WalkFor::kFile:
      allowed = S_ISREG(end.st_mode) && Allowed(end, uid, groups, S_IRUSR);
      break;
  }
  return allowed ? std::string() : may_not;
}

// The kernel's answer for the account: with his file-system identity, may
// he search every folder of the walk and do at its end (end_fd, open as a
// place) what the walk is for? "" when he may; else why not, the kernel's
// error named. This sees what the mode bits do not: access control lists, a
// read-only mount, security modules.
std::string KernelRefusal(const Account& account, const WalkStack& walk, int end_fd, WalkFor what) {
  const ActingAs as(&account);
  if (!as.Taken()) return "the account " + account.name + "'s identity cannot be taken";
  auto may = [](int fd, int mode) {
    return ::syscall(SYS_faccessat2, fd, "", mode, AT_EACCESS | AT_EMPTY_PATH) == 0;
  };
  for (const Walked& w : walk.Folders())
    if (!may(w.fd, X_OK)) return MayNot(account.name, what) + " (" + std::strerror(errno) + ")";
  int mode = R_OK;
  if (what == WalkFor::kFolderToWrite) mode = W_OK | X_OK;
  if (what == WalkFor::kFileToWrite) mode = R_OK | W_OK;
  if (!may(end_fd, mode)) return MayNot(account.name, what) + " (" + std::strerror(errno) + ")";
  return {};
}

// The target of the link open (O_PATH, O_NOFOLLOW) at fd.
bool ReadLinkAt(int fd, const struct stat& st, std::string* target) {
  std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
  const ssize_t n = ::readlinkat(fd, "", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return false;
  target->assign(buf.data(), static_cast<size_t>(n));
  return true;
}

int DupPlace(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

}  // namespace

LinkWalk::LinkWalk(LinkWalk&& other) noexcept { *this = std::move(other); }

LinkWalk& LinkWalk::operator=(LinkWalk&& other) noexcept {
  if (this == &other) return *this;
  Close();
  missing_ = other.missing_;
  link_met_ = other.link_met_;
  refusal_ = std::move(other.refusal_);
  place_ = std::exchange(other.place_, -1);
  parent_ = std::exchange(other.parent_, -1);
  st_ = other.st_;
  account_ = std::move(other.account_);
  name_ = std::move(other.name_);
  resolved_ = std::move(other.resolved_);
  return *this;
}

LinkWalk::~LinkWalk() { Close(); }

void LinkWalk::Close() {
  if (place_ >= 0) ::close(place_);
  if (parent_ >= 0) ::close(parent_);
  place_ = parent_ = -1;
}

int LinkWalk::ReleasePlace() { return std::exchange(place_, -1); }

int LinkWalk::Open(int flags) const {
  if (place_ < 0) {
    errno = EBADF;
    return -1;
  }
  const ActingAs as(account_);
  if (!as.Taken()) return -1;
  return ::open(("/proc/self/fd/" + std::to_string(place_)).c_str(), flags | O_CLOEXEC);
}

LinkWalk WalkPath(const std::string& path, WalkFor what) {
  LinkWalk result;
  std::deque<std::string> todo;
  std::string below_held;
  const int held = HeldFdOfPath(path, &below_held);
  if (held >= 0) {
    for (const std::string& p : PathParts(below_held)) todo.push_back(p);
  } else if (path.empty() || path[0] != '/') {
    std::vector<char> cwd(4096);
    if (!::getcwd(cwd.data(), cwd.size())) {
      result.missing_ = true;
      return result;
    }
    for (const std::string& p : PathParts(cwd.data())) todo.push_back(p);
  }
  if (held < 0)
    for (const std::string& p : PathParts(path)) todo.push_back(p);

  WalkStack walk;
  std::vector<LinkOwner> links;
  int hops = 0;
  int last = -1;  // what the path names when it is no folder, open as a place
  struct stat last_st {};
  std::string last_name;
  bool reached = held >= 0 ? walk.OpenHeld(held, path.substr(0, path.size() - below_held.size())) : walk.OpenRoot();
  if (reached) last_st = walk.Folders().back().st;
  while (reached && !todo.empty()) {
    const std::string part = todo.front();
    todo.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      walk.Pop();
      last_st = walk.Folders().back().st;
      continue;
    }
    const int fd = ::openat(walk.Top(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      if (fd >= 0) ::close(fd);
      reached = false;
      break;
    }
    if (S_ISLNK(st.st_mode)) {
      std::string target;
      const bool read = ++hops <= 40 && ReadLinkAt(fd, st, &target);
      ::close(fd);
      if (!read) {
        reached = false;
        break;
      }
      links.push_back({st.st_uid, st.st_gid});
      if (target[0] == '/' && !walk.ToRoot()) {
        reached = false;
        break;
      }
      const std::vector<std::string> parts = PathParts(target);
      todo.insert(todo.begin(), parts.begin(), parts.end());
      last_st = walk.Folders().back().st;
      continue;
    }
    if (todo.empty() && !S_ISDIR(st.st_mode)) {
      last = fd;
      last_st = st;
      last_name = part;
      break;
    }
    if (!S_ISDIR(st.st_mode)) {
      ::close(fd);
      reached = false;
      break;
    }
    walk.Push(fd, st, part);
    last_st = st;
  }
  struct Closer {
    int& fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{last};

  result.link_met_ = !links.empty();
  if (!reached) {
    if (links.empty()) result.missing_ = true;
    else result.refusal_ = "it is a link whose target is missing";
    return result;
  }
  result.st_ = last_st;
  // A path that ends at a folder names the last folder of the walk.
  result.resolved_ = last >= 0 ? walk.Path(last_name) : walk.Path("");
  if (!links.empty()) {
    const bool folder = what == WalkFor::kFolder || what == WalkFor::kFolderToWrite;
    const bool fits = folder ? S_ISDIR(last_st.st_mode) : S_ISREG(last_st.st_mode);
    if (!fits) {
      result.refusal_ =
          "it is a link to " + result.resolved_ + ", which is no " + (folder ? "folder" : "regular file");
      return result;
    }
    // Links of root, of the program's own user and of the person who started
    // the program (TrustedAsRoot) are followed as they stand: whoever laid
    // them could reach everything the program reaches.
    // Another account's link is followed only where he could go himself, and
    // the work there is done with his identity (ActsAs); links of two such
    // accounts, or of one the system does not know, are refused.
    std::set<uid_t> others;
    for (const LinkOwner& link : links)
      if (!TrustedAsRoot(link.uid)) others.insert(link.uid);
    const std::string to = "it is a link to " + result.resolved_ + ", ";
    if (others.size() > 1) {
      std::string names;
      for (uid_t uid : others) names += (names.empty() ? "" : " and ") + UserName(uid);
      result.refusal_ = to + "reached through the links of two accounts (" + names +
                        "): choose the folder itself, not the link";
      return result;
    }
    if (!others.empty()) {
      std::optional<Account> account = AccountOf(*others.begin());
      if (!account) {
        result.refusal_ = "it is a link laid by the user number " + std::to_string(*others.begin()) +
                          ", an account the system does not know: choose the folder itself, not the link";
        return result;
      }
      // The folders of the walk are the file's folders, "/" first.
      std::string why = WhyNotReached(*account, walk, last_st, what);
      if (why.empty() && CanActAsOthers()) why = KernelRefusal(*account, walk, last >= 0 ? last : walk.Top(), what);
      if (!why.empty()) {
        result.refusal_ = to + why;
        return result;
      }
      if (CanActAsOthers()) result.account_ = std::make_shared<const Account>(std::move(*account));
    }
  }
  // Below a held folder that works with another account's identity, the
  // place is worked in with his too.
  if (held >= 0 && !result.account_) result.account_ = ActsAsOfHeldFd(held);
  const std::vector<Walked>& folders = walk.Folders();
  if (last >= 0) {
    result.place_ = std::exchange(last, -1);
    result.parent_ = DupPlace(walk.Top());
    result.name_ = last_name;
  } else {
    result.place_ = DupPlace(walk.Top());
    result.parent_ = DupPlace(folders.size() > 1 ? folders[folders.size() - 2].fd : walk.Top());
    result.name_ = folders.back().name;
  }
  if (result.place_ < 0 || result.parent_ < 0) {
    result.Close();
    result.refusal_ = "it cannot be opened";
  }
  return result;
}

// The parts of a path between its slashes (empty parts dropped).
std::vector<std::string> PathParts(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

}  // namespace velno
