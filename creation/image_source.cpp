#include "creation/image_source.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include "core/target_path.h"

namespace velno::create {

namespace {

// The parts of a path between its slashes (empty parts dropped).
std::vector<std::string> Parts(const std::string& path) {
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

struct LinkMet {
  uid_t uid;
  gid_t gid;
};

// The user's name for messages (the number when the system knows none).
std::string UserName(uid_t uid) {
  struct passwd pw, *found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found) return found->pw_name;
  return std::to_string(uid);
}

// The groups of a user: those the system lists for him, or, for a user it
// does not know, the link's own group.
std::vector<gid_t> GroupsOf(uid_t uid, gid_t link_gid) {
  struct passwd pw, *found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return {link_gid};
  int n = 64;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  while (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &n) < 0) {
    if (n <= static_cast<int>(groups.size())) n = static_cast<int>(groups.size()) * 2;
    if (n > 65536) return {found->pw_gid};
    groups.resize(static_cast<size_t>(n));
  }
  groups.resize(static_cast<size_t>(n));
  return groups;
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
  bool OpenRoot() {
    const int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (fd < 0) return false;
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return false;
    }
    folders_.push_back({fd, st, ""});
    return true;
  }
  void Push(int fd, const struct stat& st, const std::string& name) { folders_.push_back({fd, st, name}); }
  void Pop() {
    if (folders_.size() <= 1) return;  // ".." of "/" is "/"
    ::close(folders_.back().fd);
    folders_.pop_back();
  }
  void ToRoot() {
    while (folders_.size() > 1) Pop();
  }
  int Top() const { return folders_.back().fd; }
  const std::vector<Walked>& Folders() const { return folders_; }
  std::string Path(const std::string& last) const {
    std::string out;
    for (size_t i = 1; i < folders_.size(); ++i) out += "/" + folders_[i].name;
    if (!last.empty()) out += "/" + last;
    return out.empty() ? "/" : out;
  }

 private:
  std::vector<Walked> folders_;
};

// Whether the user may open the walked file for reading: search on every
// folder of the walk, read on the file, by the statuses taken as it was opened.
bool MayReadWalked(uid_t uid, gid_t link_gid, const WalkStack& walk, const struct stat& file) {
  if (uid == 0) return true;
  const std::vector<gid_t> groups = GroupsOf(uid, link_gid);
  for (const Walked& w : walk.Folders())
    if (!Allowed(w.st, uid, groups, S_IXUSR)) return false;
  return S_ISREG(file.st_mode) && Allowed(file, uid, groups, S_IRUSR);
}

// The target of the link open (O_PATH, O_NOFOLLOW) at fd.
bool ReadLinkAt(int fd, const struct stat& st, std::string* target) {
  std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
  const ssize_t n = ::readlinkat(fd, "", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return false;
  target->assign(buf.data(), static_cast<size_t>(n));
  return true;
}

}  // namespace

OpenedImage::~OpenedImage() {
  if (fd_ >= 0) ::close(fd_);
}

std::string OpenedImage::ProcPath() const { return fd_ < 0 ? "" : "/proc/self/fd/" + std::to_string(fd_); }

std::string OpenedImage::Refusal() const {
  if (missing_) return "it is missing";
  if (!link_refusal_.empty()) return link_refusal_;
  if (!S_ISREG(st_.st_mode) || fd_ < 0) return "it is no regular file";
  if (st_.st_size == 0) return "it is an empty file";
  return "";
}

OpenedImagePtr OpenImage(const std::string& path) {
  auto image = std::make_shared<OpenedImage>();
  image->path_ = path;
  std::deque<std::string> todo;
  if (path.empty() || path[0] != '/') {
    std::vector<char> cwd(4096);
    if (!::getcwd(cwd.data(), cwd.size())) {
      image->missing_ = true;
      return image;
    }
    for (const std::string& p : Parts(cwd.data())) todo.push_back(p);
  }
  for (const std::string& p : Parts(path)) todo.push_back(p);

  WalkStack walk;
  std::vector<LinkMet> links;
  int hops = 0;
  int last = -1;  // what the path names, open as a place
  struct stat last_st {};
  std::string last_name;
  bool reached = walk.OpenRoot();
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
      if (target[0] == '/') walk.ToRoot();
      const std::vector<std::string> parts = Parts(target);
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

  if (!reached) {
    if (links.empty()) image->missing_ = true;
    else image->link_refusal_ = "it is a link whose target is missing";
    return image;
  }
  image->st_ = last_st;
  // A path that ends at a folder names the last folder of the walk.
  const std::string resolved = last >= 0 ? walk.Path(last_name) : walk.Path("");
  if (!links.empty()) {
    if (!S_ISREG(last_st.st_mode)) {
      image->link_refusal_ = "it is a link to " + resolved + ", which is no regular file";
      return image;
    }
    // The folders of the walk are the file's folders, "/" first.
    for (const LinkMet& link : links)
      if (!MayReadWalked(link.uid, link.gid, walk, last_st)) {
        image->link_refusal_ = "it is a link to " + resolved + ", which its owner " + UserName(link.uid) + " may not read";
        return image;
      }
  }
  if (!S_ISREG(last_st.st_mode) || last < 0) return image;
  // The file the walk reached, opened for reading through its place: no
  // name is looked up again. Without /proc, the name in the folder reached,
  // refused when it no longer is that file.
  const std::string place = "/proc/self/fd/" + std::to_string(last);
  int fd = ::open(place.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) fd = ::openat(walk.Top(), last_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat opened;
  if (fd < 0) {
    image->link_refusal_ = std::string("it cannot be opened: ") + std::strerror(errno);
    return image;
  }
  if (::fstat(fd, &opened) != 0 || opened.st_dev != last_st.st_dev || opened.st_ino != last_st.st_ino) {
    ::close(fd);
    image->link_refusal_ = "it was replaced while it was opened";
    return image;
  }
  image->st_ = opened;
  image->fd_ = fd;
  return image;
}

OpenedImagePtr OpenImageBeneath(const std::string& root, const std::string& rel) {
  auto image = std::make_shared<OpenedImage>();
  image->path_ = RootWithSlash(root) + rel;
  // O_NONBLOCK: a FIFO in the file's place must not keep the job waiting.
  const int fd = OpenBeneath(root, rel, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) image->missing_ = true;
    else image->link_refusal_ = std::string("it cannot be opened: ") + std::strerror(errno);
    return image;
  }
  if (::fstat(fd, &image->st_) != 0 || !S_ISREG(image->st_.st_mode)) {
    ::close(fd);
    return image;
  }
  image->fd_ = fd;
  return image;
}

}  // namespace velno::create
