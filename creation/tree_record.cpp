/*
 * Keeps an in-memory tree of the names and kinds below one root folder and refreshes it by walking
 * the real folders through descriptors opened without following links. Start fixes the root, its
 * device and the top-level names to skip; Update and Verify take a clock reading, open the root
 * and hand it to Walk; Forget prunes a subtree; Entries flattens the tree through Collect. Each
 * look returns the first difference met, in name order and depth first.
 */
#include "creation/tree_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "core/fs_identity.h"
#include "core/held_place.h"

namespace velno::create {

namespace {

char KindOf(mode_t mode) {
  if (S_ISREG(mode)) return 'f';
  if (S_ISLNK(mode)) return 'l';
  if (S_ISDIR(mode)) return 'd';
  return 0;  // no file of the job's: never recorded
}

// Strict order of two status times, seconds first and then nanoseconds; equal times are not before
// each other.
bool Before(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

bool Same(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Join("", "a") gives "a" and Join("a", "b") gives "a/b", so paths of the top level carry no
// leading slash.
std::string Join(const std::string& rel, const std::string& name) { return rel.empty() ? name : rel + "/" + name; }

// The tree's folder: through the job's handle when root is the path of a
// folder it holds, else by the path, which may not be a link.
int OpenRoot(const std::string& root) {
  std::string rest;
  const int held = HeldFdOfPath(root, &rest);
  // The held descriptor is used only when it is the root itself; a held ancestor with a remaining
  // path falls through to the open by path.
  if (held >= 0 && rest.empty()) {
    // With the identity of the folder held (core/link_walk.h).
    const ActingAs as(ActsAsOfHeldFd(held));
    return as.Taken() ? ::openat(held, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  }
  return ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A folder's entries (names and kinds), without "." and "..".
bool ReadEntries(int dirfd, std::map<std::string, struct stat>& out) {
  // A second descriptor of the same folder is opened because fdopendir takes over the one it is
  // given and closedir closes it; dirfd stays open for the fstatat calls and for the caller.
  const int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return false;
  }
  // The map sorts entries by name whatever order readdir gives; out is only added to, never
  // cleared.
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    out.emplace(name, st);
  }
  ::closedir(dir);
  return true;
}

}  // namespace

void TreeRecord::Start(const std::string& root, std::vector<std::string> skip_at_top) {
  root_ = root;
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  skip_ = std::move(skip_at_top);
  top_ = Node{};
  struct stat st {};
  dev_ = ::stat(root_.c_str(), &st) == 0 ? st.st_dev : 0;
  active_ = true;
}

void TreeRecord::Stop() {
  active_ = false;
  top_ = Node{};
}

TreeRecord::Change TreeRecord::Update() {
  if (!active_) return {};
  struct timespec start {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &start);
  const int fd = OpenRoot(root_);
  if (fd < 0) return {Change::kGone, "."};
  Change change = Walk(fd, "", top_, false, start);
  ::close(fd);
  return change;
}

TreeRecord::Change TreeRecord::Verify() {
  if (!active_) return {};
  struct timespec start {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &start);
  const int fd = OpenRoot(root_);
  if (fd < 0) return {Change::kGone, "."};
  Change change = Walk(fd, "", top_, true, start);
  ::close(fd);
  return change;
}

TreeRecord::Change TreeRecord::Walk(int dirfd, const std::string& rel, Node& node, bool full,
                                    const struct timespec& start) {
  struct stat self {};
  if (::fstat(dirfd, &self) != 0) return {Change::kGone, rel.empty() ? "." : rel};
  if (self.st_dev != dev_) return {Change::kMount, rel.empty() ? "." : rel};
  // A folder is read when the look is full, when it was never read, when its last read was
  // untrusted, or when its status time moved; otherwise only its recorded subfolders are visited.
  if (full || !node.trusted || !Same(self.st_ctim, node.ctime)) {
    std::map<std::string, struct stat> now;
    if (!ReadEntries(dirfd, now)) return {Change::kGone, rel.empty() ? "." : rel};
    for (const auto& [name, child] : node.children) {
      const auto it = now.find(name);
      if (it == now.end()) return {Change::kGone, Join(rel, name)};
      const char kind = KindOf(it->second.st_mode);
      if (kind == child.kind) continue;
      return {kind == 'l' ? Change::kLink : Change::kGone, Join(rel, name)};
    }
    for (const auto& [name, st] : now) {
      // Mounts are looked for among all entries, unrecorded and skipped ones included, before
      // anything is filtered.
      if (S_ISDIR(st.st_mode) && st.st_dev != dev_) return {Change::kMount, Join(rel, name)};
      if (full || node.children.count(name)) continue;
      if (rel.empty() && std::find(skip_.begin(), skip_.end(), name) != skip_.end()) continue;
      const char kind = KindOf(st.st_mode);
      if (!kind) continue;
      Node added;
      added.kind = kind;
      // A new folder joins untrusted, so the loop below reads it in this same look.
      node.children.emplace(name, std::move(added));
    }
    // A change in the same clock tick as this read could leave the status as it is: such a folder is read again.
    node.ctime = self.st_ctim;
    // Example: start 12.004000000 and ctime 12.004000000 give false, so the folder is read again
    // next time; a ctime of 12.003 gives true.
    node.trusted = Before(self.st_ctim, start);
  }
  for (auto& [name, child] : node.children) {
    if (child.kind != 'd') continue;
    // The open fails when the recorded folder was replaced by a link or by a non-folder; the
    // fstatat then tells kLink from kGone.
    const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      struct stat st {};
      const bool link = ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      return {link ? Change::kLink : Change::kGone, Join(rel, name)};
    }
    Change change = Walk(fd, Join(rel, name), child, full, start);
    ::close(fd);
    if (change) return change;
  }
  return {};
}

void TreeRecord::Forget(const std::string& root, const std::string& rel) {
  if (!active_) return;
  std::string base = root;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base != root_) return;
  Node* node = &top_;
  size_t at = 0;
  // Example: "a/b/c" descends a and b, erases c with every node under it from b, and marks b
  // untrusted.
  while (at <= rel.size()) {
    size_t slash = rel.find('/', at);
    const std::string name = rel.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (slash == std::string::npos) {
      node->children.erase(name);
      // The folder changed: it is read afresh at the next look.
      node->trusted = false;
      return;
    }
    const auto it = node->children.find(name);
    // A missing intermediate folder means nothing under it is recorded, so there is nothing to
    // forget.
    if (it == node->children.end()) return;
    node = &it->second;
    at = slash + 1;
  }
}

void TreeRecord::Collect(const Node& node, const std::string& rel, std::vector<Entry>& out) {
  for (const auto& [name, child] : node.children) {
    out.push_back({Join(rel, name), child.kind});
    if (child.kind == 'd') Collect(child, Join(rel, name), out);
  }
}

std::vector<TreeRecord::Entry> TreeRecord::Entries() const {
  std::vector<Entry> out;
  if (active_) Collect(top_, "", out);
  return out;
}

}  // namespace velno::create
