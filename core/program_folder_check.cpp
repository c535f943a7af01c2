#include "core/program_folder_check.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <ostream>
#include <vector>

#include "core/held_place.h"
#include "core/messages.h"
#include "core/ui_port.h"

namespace velno {

namespace {

// More links than this on one way is a loop (the kernel's own limit).
constexpr int kMaxLinks = 40;

// The program folder's own places that root uses by path.
constexpr const char* kOwnPlaces[] = {"CFG", "languages", "tools", "log", "7z", "7z.so", "VELNO_1"};

bool Trusted(uid_t uid, std::optional<uid_t> starter) { return uid == 0 || (starter && uid == *starter); }

std::string AccountText(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_name)
    return std::string(pw.pw_name) + " (uid " + std::to_string(uid) + ")";
  return "uid " + std::to_string(uid);
}

std::string GroupText(gid_t gid) {
  struct group gr {};
  struct group* found = nullptr;
  std::vector<char> buf(16384);
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found && gr.gr_name)
    return std::string(gr.gr_name) + " (gid " + std::to_string(gid) + ")";
  return "gid " + std::to_string(gid);
}

// An account's or a group's name as setfacl takes it: the name, or the
// number where the system knows none.
std::string AccountName(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_name) return pw.pw_name;
  return std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  struct group gr {};
  struct group* found = nullptr;
  std::vector<char> buf(16384);
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found && gr.gr_name) return gr.gr_name;
  return std::to_string(gid);
}

// One entry of an access control list as the kernel keeps it in the
// attribute system.posix_acl_access: after a 4-byte version (2), entries of
// a 2-byte tag, 2-byte permissions and a 4-byte id, little-endian.
struct AclEntry {
  uint16_t tag;
  uint16_t perm;
  uint32_t id;
};
constexpr uint32_t kAclVersion = 2;
constexpr uint16_t kAclUser = 0x02, kAclGroupObj = 0x04, kAclGroup = 0x08, kAclMask = 0x10;
constexpr uint16_t kAclWrite = 0x02;

uint32_t LittleEndian(const unsigned char* p, size_t bytes) {
  uint32_t v = 0;
  for (size_t i = bytes; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

// The access control list of the place at path (no link followed); nothing
// when it has none beyond its mode bits, or the file system keeps none.
std::optional<std::vector<AclEntry>> ReadAcl(const std::string& path) {
  std::vector<unsigned char> raw(4 + 8 * 64);
  ssize_t n;
  for (;;) {
    n = ::lgetxattr(path.c_str(), "system.posix_acl_access", raw.data(), raw.size());
    if (n >= 0 || errno != ERANGE || raw.size() > (1u << 20)) break;
    raw.resize(raw.size() * 4);
  }
  if (n < 4 || (static_cast<size_t>(n) - 4) % 8 != 0 || LittleEndian(raw.data(), 4) != kAclVersion)
    return std::nullopt;
  std::vector<AclEntry> entries;
  for (size_t at = 4; at + 8 <= static_cast<size_t>(n); at += 8)
    entries.push_back({static_cast<uint16_t>(LittleEndian(&raw[at], 2)), static_cast<uint16_t>(LittleEndian(&raw[at + 2], 2)),
                       LittleEndian(&raw[at + 4], 4)});
  return entries;
}

// Who may write to a place whose group bits let write: with an access
// control list those bits are its mask, and the list says who. Its owning
// group's entry, then an account's entry that lets another account write,
// then a group's entry that lets write; nothing when only root's or the
// starter's entries let write.
std::optional<ProgramFolderProblem> GroupBitsProblem(const std::string& path, const struct stat& st,
                                                     std::optional<uid_t> starter) {
  const ProgramFolderProblem group{path, UnsafeReason::kGroupWrites, GroupText(st.st_gid)};
  const std::optional<std::vector<AclEntry>> acl = ReadAcl(path);
  if (!acl) return group;
  bool masked = false;
  for (const AclEntry& e : *acl) masked = masked || e.tag == kAclMask;
  if (!masked) return group;
  for (const AclEntry& e : *acl)
    if (e.tag == kAclGroupObj && (e.perm & kAclWrite)) return group;
  for (const AclEntry& e : *acl)
    if (e.tag == kAclUser && (e.perm & kAclWrite) && !Trusted(e.id, starter))
      return ProgramFolderProblem{path, UnsafeReason::kAclUser, AccountText(e.id), "u:" + AccountName(e.id)};
  for (const AclEntry& e : *acl)
    if (e.tag == kAclGroup && (e.perm & kAclWrite))
      return ProgramFolderProblem{path, UnsafeReason::kAclGroup, GroupText(e.id), "g:" + GroupName(e.id)};
  return std::nullopt;
}

// The problem of one place: its owner, and who else may write to it. A
// shared (sticky) folder's group and others are let write only where allowed.
std::optional<ProgramFolderProblem> PlaceProblem(const std::string& path, const struct stat& st,
                                                 std::optional<uid_t> starter, bool sticky_allowed) {
  if (!Trusted(st.st_uid, starter)) return ProgramFolderProblem{path, UnsafeReason::kOwner, AccountText(st.st_uid)};
  const bool shared = sticky_allowed && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
  if ((st.st_mode & S_IWOTH) && !shared) return ProgramFolderProblem{path, UnsafeReason::kOthersWrite, ""};
  if ((st.st_mode & S_IWGRP) && !shared) return GroupBitsProblem(path, st, starter);
  return std::nullopt;
}

std::string Join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string Parent(const std::string& folder) {
  const size_t slash = folder.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : folder.substr(0, slash);
}

// Pushes the parts of path onto the stack so that the first part is taken first.
void PushParts(std::vector<std::string>& stack, const std::string& path) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    const size_t slash = path.find('/', at);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    if (end > at) parts.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  stack.insert(stack.end(), parts.rbegin(), parts.rend());
}

// The way to path (absolute), walked one part at a time by lstat with its
// links read and followed by hand, so that every folder passed and every link
// met is seen. Every folder on the way follows the rule for a folder above
// the program folder; what the way ends at, the rule of the program folder
// itself. With may_be_missing, a way that ends at nothing is fine, and it may
// end at a file.
std::optional<ProgramFolderProblem> WayProblem(const std::string& path, std::optional<uid_t> starter,
                                               bool may_be_missing) {
  std::vector<std::string> rest;
  PushParts(rest, path);
  std::string at = "/";
  struct stat st {};
  if (::lstat("/", &st) != 0) return ProgramFolderProblem{"/", UnsafeReason::kUnreadable, std::strerror(errno)};
  if (auto problem = PlaceProblem("/", st, starter, true)) return problem;
  int links = 0;
  while (!rest.empty()) {
    const std::string part = rest.back();
    rest.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      at = Parent(at);  // a folder passed already
      continue;
    }
    const std::string next = Join(at, part);
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno == ENOENT && may_be_missing && rest.empty()) return std::nullopt;
      return ProgramFolderProblem{next, UnsafeReason::kUnreadable, std::strerror(errno)};
    }
    if (S_ISLNK(st.st_mode)) {
      if (!Trusted(st.st_uid, starter))
        return ProgramFolderProblem{next, UnsafeReason::kLinkOwner, AccountText(st.st_uid)};
      if (++links > kMaxLinks) return ProgramFolderProblem{next, UnsafeReason::kTooManyLinks, ""};
      std::vector<char> target(PATH_MAX + 1);
      const ssize_t n = ::readlink(next.c_str(), target.data(), target.size() - 1);
      if (n < 0) return ProgramFolderProblem{next, UnsafeReason::kUnreadable, std::strerror(errno)};
      const std::string to(target.data(), static_cast<size_t>(n));
      if (!to.empty() && to[0] == '/') at = "/";
      PushParts(rest, to);  // taken from the folder that holds the link
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (may_be_missing && rest.empty()) return PlaceProblem(next, st, starter, false);
      return ProgramFolderProblem{next, UnsafeReason::kNotFolder, ""};
    }
    if (auto problem = PlaceProblem(next, st, starter, true)) return problem;
    at = next;
  }
  // The folder the way ends at, by the stricter rule.
  if (::lstat(at.c_str(), &st) != 0) return ProgramFolderProblem{at, UnsafeReason::kUnreadable, std::strerror(errno)};
  return PlaceProblem(at, st, starter, false);
}

// The place as a shell word, quoted only when it needs to be.
std::string ShellWord(const std::string& path) {
  bool plain = !path.empty();
  for (unsigned char c : path)
    plain = plain && (std::isalnum(c) || std::strchr("/._-+:@,%=", c) != nullptr);
  if (plain) return path;
  std::string quoted = "'";
  for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::mutex g_problem_mutex;
std::optional<ProgramFolderProblem> g_problem;

}  // namespace

std::optional<uid_t> StarterUid(const char* sudo_uid, const char* pkexec_uid) {
  auto parse = [](const char* text) -> std::optional<uid_t> {
    if (!text || !*text || std::strlen(text) > 10) return std::nullopt;
    unsigned long long value = 0;
    for (const char* p = text; *p; ++p) {
      if (*p < '0' || *p > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(*p - '0');
    }
    if (value >= static_cast<unsigned long long>(static_cast<uid_t>(-1))) return std::nullopt;
    return static_cast<uid_t>(value);
  };
  const std::optional<uid_t> sudo = parse(sudo_uid), pkexec = parse(pkexec_uid);
  if (sudo && pkexec && *sudo != *pkexec) return std::nullopt;
  return sudo ? sudo : pkexec;
}

std::optional<ProgramFolderProblem> CheckProgramFolder(const std::string& program_folder, uid_t euid,
                                                       std::optional<uid_t> starter) {
  if (euid != 0) return std::nullopt;
  std::string folder = program_folder;
  if (folder.empty() || folder[0] != '/') {
    std::vector<char> cwd(PATH_MAX + 1);
    if (!::getcwd(cwd.data(), cwd.size()))
      return ProgramFolderProblem{program_folder, UnsafeReason::kUnreadable, std::strerror(errno)};
    folder = std::string(cwd.data()) + "/" + folder;
  }
  if (auto problem = WayProblem(folder, starter, false)) return problem;
  for (const char* own : kOwnPlaces)
    if (auto problem = WayProblem(folder + "/" + own, starter, true)) return problem;
  return std::nullopt;
}

LogLine ProgramFolderProblemText(const ProgramFolderProblem& p) {
  std::optional<LogLine> why;
  switch (p.reason) {
    case UnsafeReason::kOwner:
      why = LogLine(GuardedWords("rsunsafeowner", "%s", "it belongs to %s"), {p.detail});
      break;
    case UnsafeReason::kGroupWrites:
      why = LogLine(GuardedWords("rsunsafegroup", "%s", "its group %s may write to it"), {p.detail});
      break;
    case UnsafeReason::kOthersWrite:
      why = LogLine(MsgWords("rsunsafeothers"));
      break;
    case UnsafeReason::kLinkOwner:
      why = LogLine(GuardedWords("rsunsafelink", "%s", "it is a link of %s"), {p.detail});
      break;
    case UnsafeReason::kNotFolder:
      why = LogLine(MsgWords("rsunsafenotfolder"));
      break;
    case UnsafeReason::kUnreadable:
      why = LogLine(GuardedWords("rsunsafeunreadable", "%s", "it cannot be examined (%s)"), {p.detail});
      break;
    case UnsafeReason::kTooManyLinks:
      why = LogLine(MsgWords("rsunsafetoomanylinks"));
      break;
    case UnsafeReason::kAclUser:
      why = LogLine(GuardedWords("rsunsafeacluser", "%s", "an access control list lets %s write to it"), {p.detail});
      break;
    case UnsafeReason::kAclGroup:
      why = LogLine(GuardedWords("rsunsafeaclgroup", "%s", "an access control list lets the group %s write to it"),
                    {p.detail});
      break;
  }
  const std::string word = ShellWord(p.place);
  std::string command;
  switch (p.reason) {
    case UnsafeReason::kOwner: command = "chown root " + word; break;
    case UnsafeReason::kLinkOwner: command = "chown -h root " + word; break;
    case UnsafeReason::kGroupWrites:
    case UnsafeReason::kOthersWrite: command = "chmod go-w " + word; break;
    case UnsafeReason::kAclUser:
    case UnsafeReason::kAclGroup: command = "setfacl -x " + ShellWord(p.acl_entry) + " " + word; break;
    default: command = "chown root " + word + " && chmod go-w " + word; break;
  }
  // On a disk that keeps no modes a chmod does nothing: what to do is on its mount.
  if (p.reason == UnsafeReason::kOwner || p.reason == UnsafeReason::kGroupWrites ||
      p.reason == UnsafeReason::kOthersWrite) {
    const int fd = ::open(p.place.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    DiskModes disk;
    if (fd >= 0 && ::fstat(fd, &st) == 0) disk = DiskModesOf(fd, st);
    if (fd >= 0) ::close(fd);
    if (disk.fixed && !disk.mount_point.empty())
      return LogLine(GuardedWords("rsprogramfolderfixedmodes", "%s %s %s %s",
                                  "%s can be changed by an account other than root and you: %s.\n\nThe disk mounted "
                                  "at %s keeps no modes, so a chmod does nothing there. Mount it with an owner and a "
                                  "umask (for example \"-o uid=0,gid=0,umask=022\"), or with \"permissions\" and "
                                  "then run: %s\nUntil then VELNO runs no job as root."),
                     {p.place, *why, disk.mount_point,
                      p.reason == UnsafeReason::kOwner ? "chown root " + word + " && chmod go-w " + word
                                                       : "chmod go-w " + word});
  }
  return LogLine(GuardedWords("rsprogramfolderunsafe", "%s %s %s",
                              "%s can be changed by an account other than root and you: %s.\n\nMake it yours or "
                              "root's and writable only by its owner: %s\nUntil then VELNO runs no job as root."),
                 {p.place, *why, command});
}

std::ostream& operator<<(std::ostream& out, UnsafeReason reason) {
  switch (reason) {
    case UnsafeReason::kOwner: return out << "another owner";
    case UnsafeReason::kGroupWrites: return out << "group writes";
    case UnsafeReason::kOthersWrite: return out << "others write";
    case UnsafeReason::kLinkOwner: return out << "link of another owner";
    case UnsafeReason::kNotFolder: return out << "not a folder";
    case UnsafeReason::kUnreadable: return out << "unreadable";
    case UnsafeReason::kTooManyLinks: return out << "too many links";
    case UnsafeReason::kAclUser: return out << "an ACL lets an account write";
    case UnsafeReason::kAclGroup: return out << "an ACL lets a group write";
  }
  return out << "reason " << static_cast<int>(reason);
}

std::ostream& operator<<(std::ostream& out, const ProgramFolderProblem& problem) {
  out << "{place \"" << problem.place << "\", " << problem.reason;
  if (!problem.detail.empty()) out << " \"" << problem.detail << "\"";
  if (!problem.acl_entry.empty()) out << " (ACL entry " << problem.acl_entry << ")";
  return out << "}";
}

void SetProgramFolderProblem(std::optional<ProgramFolderProblem> problem) {
  const std::lock_guard<std::mutex> lock(g_problem_mutex);
  g_problem = std::move(problem);
}

std::optional<ProgramFolderProblem> ProgramFolderProblemFound() {
  const std::lock_guard<std::mutex> lock(g_problem_mutex);
  return g_problem;
}

bool RootJobMayStart(const std::string& job) {
  const std::optional<ProgramFolderProblem> problem = ProgramFolderProblemFound();
  if (!problem) return true;
  const LogLine text = LogLine(GuardedWords("rsrootjobrefused", "%s", "%s is not started."), {job}) +
                       LogLine("\n\n") + ProgramFolderProblemText(*problem);
  TryWriteLog(text);
  ShowError(Msg("rsattentionplease"), text.text());
  return false;
}

}  // namespace velno
