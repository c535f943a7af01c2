#include "creation/image_source.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <vector>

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

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

struct LinkMet {
  uid_t uid;
  gid_t gid;
};

// Resolves path as the kernel does, noting the owner of each symbolic link
// met. False when a part is missing, a folder part is no folder, or the
// links go round (more than 40).
bool Resolve(const std::string& path, std::string* resolved, std::vector<LinkMet>* links) {
  std::deque<std::string> todo;
  std::vector<std::string> done;
  if (path.empty() || path[0] != '/') {
    std::vector<char> cwd(4096);
    if (!::getcwd(cwd.data(), cwd.size())) return false;
    for (const std::string& p : Parts(cwd.data())) todo.push_back(p);
  }
  for (const std::string& p : Parts(path)) todo.push_back(p);
  int hops = 0;
  while (!todo.empty()) {
    const std::string part = todo.front();
    todo.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      if (!done.empty()) done.pop_back();
      continue;
    }
    done.push_back(part);
    const std::string here = Join(done);
    struct stat st;
    if (::lstat(here.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
      if (++hops > 40) return false;
      links->push_back({st.st_uid, st.st_gid});
      std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
      const ssize_t n = ::readlink(here.c_str(), buf.data(), buf.size());
      if (n < 0 || static_cast<size_t>(n) >= buf.size()) return false;
      const std::string target(buf.data(), static_cast<size_t>(n));
      done.pop_back();
      if (!target.empty() && target[0] == '/') done.clear();
      const std::vector<std::string> parts = Parts(target);
      todo.insert(todo.begin(), parts.begin(), parts.end());
      continue;
    }
    if (!todo.empty() && !S_ISDIR(st.st_mode)) return false;
  }
  *resolved = Join(done);
  return true;
}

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

// Whether the user may open the file at the resolved path for reading:
// search on every folder on the way, read on the file.
bool MayRead(uid_t uid, gid_t link_gid, const std::string& resolved) {
  if (uid == 0) return true;
  const std::vector<gid_t> groups = GroupsOf(uid, link_gid);
  const std::vector<std::string> parts = Parts(resolved);
  std::vector<std::string> walked;
  struct stat st;
  for (const std::string& part : parts) {
    if (::stat(Join(walked).c_str(), &st) != 0 || !Allowed(st, uid, groups, S_IXUSR)) return false;
    walked.push_back(part);
  }
  return ::stat(resolved.c_str(), &st) == 0 && S_ISREG(st.st_mode) && Allowed(st, uid, groups, S_IRUSR);
}

}  // namespace

std::string LinkRefusal(const std::string& path, struct stat* target) {
  std::string resolved;
  std::vector<LinkMet> links;
  const bool found = Resolve(path, &resolved, &links);
  struct stat st {};
  if (found && ::stat(resolved.c_str(), &st) == 0 && target) *target = st;
  if (links.empty()) return "";
  if (!found) return "it is a link whose target is missing";
  if (!S_ISREG(st.st_mode)) return "it is a link to " + resolved + ", which is no regular file";
  for (const LinkMet& link : links)
    if (!MayRead(link.uid, link.gid, resolved))
      return "it is a link to " + resolved + ", which its owner " + UserName(link.uid) + " may not read";
  return "";
}

std::string ImageRefusal(const std::string& path, struct stat* target) {
  struct stat st {};
  if (std::string why = LinkRefusal(path, &st); !why.empty()) return why;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "it is no regular file";
  if (st.st_size == 0) return "it is an empty file";
  if (target) *target = st;
  return "";
}

}  // namespace velno::create
