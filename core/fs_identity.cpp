/*
 * Lets threads of a root process do file work under another account's file-system identity, and
 * hands what root made to the person who started the program. ActingAs changes only the calling
 * thread's fsuid, fsgid and supplementary groups through raw system calls. Before its first switch
 * it records the thread's own identity in t_own, and it keeps the current account in t_acting so
 * that nested scopes each return to the one before them. The starter's uid and account are read
 * from the environment once, under g_starter_mutex. StarterOwning, GiveToStarter and
 * GiveTreeToStarter use the starter to chown entries, and ProgramFolderAccount weighs the starter
 * against the program folder's noted owner.
 */
#include "core/fs_identity.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "core/globals.h"
#include "core/held_place.h"
#include "core/program_folder_check.h"

namespace velno {

namespace {

// The identity the thread works with: nullptr for the program's own.
thread_local const Account* t_acting = nullptr;

// The thread's own file-system identity, read before it first takes another.
struct OwnIdentity {
  // Set once ReadOwn has filled the other fields; later calls reuse them instead of reading again.
  bool read = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};
// thread_local because setfsuid, setfsgid and raw setgroups change this thread only, so each
// thread records and restores its own identity.
thread_local OwnIdentity t_own;

// The raw calls: each changes the calling thread only.
long FsUid(uid_t uid) { return ::syscall(SYS_setfsuid, uid); }
// setfsgid answers the previous fsgid whether or not the change took, which is how ReadOwn and
// Apply read the current value.
long FsGid(gid_t gid) { return ::syscall(SYS_setfsgid, gid); }

bool SetGroups(const std::vector<gid_t>& groups) {
  // An empty list is passed as a null pointer with count zero, which clears the supplementary
  // groups.
  return ::syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data()) == 0;
}

bool ReadOwn() {
  if (t_own.read) return true;
  // A size of zero asks only for the number of groups.
  const long n = ::syscall(SYS_getgroups, 0, nullptr);
  if (n < 0) return false;
  t_own.groups.resize(static_cast<size_t>(n));
  // The second call must fill exactly n entries; a count that changed between the two calls fails
  // the read.
  if (n > 0 && ::syscall(SYS_getgroups, n, t_own.groups.data()) != n) return false;
  // An id that cannot be taken leaves the identity as it is and answers it.
  t_own.uid = static_cast<uid_t>(FsUid(static_cast<uid_t>(-1)));
  t_own.gid = static_cast<gid_t>(FsGid(static_cast<gid_t>(-1)));
  t_own.read = true;
  return true;
}

// Makes the thread work with uid, gid and groups; true when it does.
bool Apply(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
  // A refused setgroups returns before fsgid or fsuid are touched.
  if (!SetGroups(groups)) return false;
  FsGid(gid);
  FsUid(uid);
  // The two setters report no failure directly, so success is judged by reading both ids back with
  // -1 and comparing them.
  return static_cast<uid_t>(FsUid(static_cast<uid_t>(-1))) == uid &&
         static_cast<gid_t>(FsGid(static_cast<gid_t>(-1))) == gid;
}

bool Same(const Account* a, const Account* b) {
  // Pointer equality covers two nulls (the program's own identity) and the very same account.
  if (a == b) return true;
  if (!a || !b) return false;
  // Distinct Account objects with equal ids and groups count as the same, so no switch is made for
  // them; the name is not compared.
  return a->uid == b->uid && a->gid == b->gid && a->groups == b->groups;
}

bool Become(const Account* account) {
  // Null goes back to the identity ReadOwn recorded in t_own.
  if (!account) return Apply(t_own.uid, t_own.gid, t_own.groups);
  return Apply(account->uid, account->gid, account->groups);
}

}  // namespace

std::optional<Account> AccountOf(uid_t uid) {
  struct passwd pw, *found = nullptr;
  // A fixed 16384-byte buffer; an entry that does not fit makes getpwuid_r fail, and the answer is
  // nullopt.
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  Account account;
  account.uid = uid;
  account.gid = found->pw_gid;
  account.name = found->pw_name;
  // n goes in as the capacity; when getgrouplist answers -1 it writes back the count it needs.
  int n = 64;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  while (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &n) < 0) {
    // Where no larger need was reported, the buffer doubles instead, for example 64 to 128.
    if (n <= static_cast<int>(groups.size())) n = static_cast<int>(groups.size()) * 2;
    // Beyond 65536 entries the search stops and the account keeps only its primary group.
    if (n > 65536) {
      groups.assign(1, found->pw_gid);
      n = 1;
      break;
    }
    groups.resize(static_cast<size_t>(n));
  }
  // On success n is the real count, so the tail of the buffer is cut off.
  groups.resize(static_cast<size_t>(n));
  account.groups = std::move(groups);
  return account;
}

// Only effective uid 0 counts; capabilities are not looked at.
bool CanActAsOthers() { return ::geteuid() == 0; }

namespace {

// read marks the environment as consulted, so an answer of "no one" is remembered as well.
struct Starter {
  bool read = false;
  std::optional<uid_t> uid;
  std::shared_ptr<const Account> account;
};

std::mutex g_starter_mutex;
Starter g_starter;

void SetStarter(std::optional<uid_t> uid) {
  g_starter.read = true;
  g_starter.uid = uid;
  // Reset first, so that a uid the system knows no account for leaves the account null.
  g_starter.account.reset();
  if (uid)
    if (std::optional<Account> found = AccountOf(*uid)) g_starter.account = std::make_shared<const Account>(*found);
}

// The caller holds g_starter_mutex; only the first call reads the environment.
const Starter& ReadStarter() {
  if (!g_starter.read) SetStarter(StarterUid(std::getenv("SUDO_UID"), std::getenv("PKEXEC_UID")));
  return g_starter;
}

}  // namespace

std::optional<uid_t> StartingUser() {
  const std::lock_guard<std::mutex> lock(g_starter_mutex);
  // The uid is returned by value, so nothing depends on the lock after return.
  return ReadStarter().uid;
}

std::shared_ptr<const Account> StartingAccount() {
  const std::lock_guard<std::mutex> lock(g_starter_mutex);
  // The shared_ptr copy keeps the account alive even when the test setter replaces it later.
  return ReadStarter().account;
}

bool TrustedAsRoot(uid_t uid) {
  // The program's own effective uid passes too; for example, a program run unprivileged as uid
  // 1000 accepts uid 1000.
  if (uid == 0 || uid == ::geteuid()) return true;
  const std::optional<uid_t> starter = StartingUser();
  return starter && uid == *starter;
}

std::shared_ptr<const Account> StarterOwning(const struct stat& folder) {
  // A process not running as root, and anything that is not a folder, always get null.
  if (::geteuid() != 0 || !S_ISDIR(folder.st_mode)) return nullptr;
  std::shared_ptr<const Account> starter = StartingAccount();
  // A starter who is the effective uid gives null, since nothing would change hands.
  return starter && starter->uid == folder.st_uid && starter->uid != ::geteuid() ? starter : nullptr;
}

bool GiveToStarter(int fd, const struct stat& folder) {
  const std::shared_ptr<const Account> him = StarterOwning(folder);
  struct stat st;
  if (!him || fd < 0 || ::fstat(fd, &st) != 0) return false;
  // An entry that is already his counts as success without any change.
  if (st.st_uid == him->uid) return true;
  // Only entries owned by the program's effective uid, and only plain files or folders, are
  // changed.
  if (st.st_uid != ::geteuid() || (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))) return false;
  // A plain file with a second hard link is refused.
  if (S_ISREG(st.st_mode) && st.st_nlink != 1) return false;
  // The mode is taken before fchown, because the change of owner can clear set-id bits.
  const mode_t mode = st.st_mode & 07777;
  if (::fchown(fd, him->uid, him->gid) != 0) return false;
  // A change of owner clears the set-id bits of a file; a folder keeps its mode.
  if (S_ISDIR(st.st_mode)) ::fchmod(fd, mode);
  return true;
}

namespace {

// Folders nested deeper than 64 levels below the first entry are still changed themselves, but
// they are not entered.
constexpr int kMaxGiveDepth = 64;

int GiveEntry(int dirfd, const char* name, const Account& him, int depth) {
  // O_PATH with O_NOFOLLOW opens a link itself rather than its target, so the fstat and fchownat
  // below act on this very entry.
  const int fd = ::openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  // An entry that cannot be opened adds nothing to the count and is skipped.
  if (fd < 0) return 0;
  int given = 0;
  struct stat st;
  // Entries of other accounts are neither changed nor entered. The starter's own folders are still
  // entered, so entries of the program's below them change.
  if (::fstat(fd, &st) == 0 && (st.st_uid == ::geteuid() || st.st_uid == him.uid)) {
    const bool ours = st.st_uid == ::geteuid();
    const bool kind = S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink == 1);
    // AT_EMPTY_PATH changes the entry fd refers to; AT_SYMLINK_NOFOLLOW leaves a link's target
    // untouched.
    if (ours && kind && ::fchownat(fd, "", him.uid, him.gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0) ++given;
    if (S_ISDIR(st.st_mode) && depth < kMaxGiveDepth) {
      // An O_PATH descriptor cannot be listed, so a readable descriptor is opened through its ".".
      const int dir = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (dir >= 0) {
        struct stat again;
        // The very folder looked at: a folder swapped in meanwhile is left alone.
        if (::fstat(dir, &again) == 0 && again.st_dev == st.st_dev && again.st_ino == st.st_ino)
          for (const std::string& entry : NamesIn(dir)) given += GiveEntry(dir, entry.c_str(), him, depth + 1);
        ::close(dir);
      }
    }
  }
  ::close(fd);
  // The number of entries whose owner changed, summed over the whole tree.
  return given;
}

}  // namespace

int GiveTreeToStarter(int dirfd, const std::string& name) {
  if (::geteuid() != 0) return 0;
  const std::shared_ptr<const Account> him = StartingAccount();
  // name must be a single entry of dirfd (no slash, not "." or ".."), so the walk neither leaves
  // dirfd nor starts at dirfd itself.
  if (!him || him->uid == ::geteuid() || name.empty() || name.find('/') != std::string::npos || name == "." ||
      name == "..")
    return 0;
  return GiveEntry(dirfd, name.c_str(), *him, 0);
}

namespace {
std::mutex g_program_folder_mutex;
// nullopt until NoteProgramFolderOwner runs.
std::optional<uid_t> g_program_folder_owner;
}  // namespace

void NoteProgramFolderOwner(std::optional<uid_t> owner) {
  const std::lock_guard<std::mutex> lock(g_program_folder_mutex);
  g_program_folder_owner = owner;
}

std::shared_ptr<const Account> ProgramFolderAccount() {
  std::optional<uid_t> owner;
  {
    const std::lock_guard<std::mutex> lock(g_program_folder_mutex);
    // The owner is copied and the lock released before StartingAccount takes g_starter_mutex, so
    // the two mutexes are never held together.
    owner = g_program_folder_owner;
  }
  if (!owner || ::geteuid() != 0) return nullptr;
  std::shared_ptr<const Account> starter = StartingAccount();
  // The same tests as StarterOwning, made against the noted owner instead of a folder's status.
  return starter && starter->uid == *owner && *owner != ::geteuid() ? starter : nullptr;
}

std::shared_ptr<const Account> ProgramFolderAccountFor(const std::string& path) {
  std::string folder = ProgramFolder;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // path must lie strictly beneath the folder. For example, the folder "/h/a/velno" matches
  // "/h/a/velno/x", but not "/h/a/velno/" or "/h/a/velnox".
  if (folder.empty() || path.size() <= folder.size() + 1 || path.compare(0, folder.size(), folder) != 0 ||
      path[folder.size()] != '/')
    return nullptr;
  return ProgramFolderAccount();
}

int GiveToStarterInProgramFolder(const std::string& path) {
  // No account means there is no one to give to, and nothing happens.
  if (!ProgramFolderAccountFor(path)) return 0;
  std::string bare = path;
  while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
  const size_t slash = bare.rfind('/');
  if (slash == std::string::npos) return 0;
  // The holding folder is kept by descriptor, so the give works beneath it rather than through a
  // path again.
  const HeldFolder above = HeldFolder::Walk(bare.substr(0, slash));
  return above ? GiveTreeToStarter(above.Fd(), bare.substr(slash + 1)) : 0;
}

void SetStartingUserForTests(std::optional<uid_t> uid) {
  // Takes the readers' lock; because SetStarter marks the value read, the environment is never
  // consulted afterwards.
  const std::lock_guard<std::mutex> lock(g_starter_mutex);
  SetStarter(uid);
}

// before_ is the account the thread had on entry, which the destructor returns to.
ActingAs::ActingAs(const Account* account) : before_(t_acting) {
  // Nothing to switch: switched_ stays false, so the destructor does nothing, and Taken reports
  // true.
  if (Same(account, t_acting)) return;
  // ReadOwn runs before the first switch, so the program's own identity is known for the way back.
  if (!ReadOwn() || !Become(account)) {
    // Whatever was half taken is given back; the work must not run.
    Become(t_acting);
    taken_ = false;
    errno = EPERM;
    return;
  }
  // The destructor restores an identity only where a switch took.
  switched_ = true;
  t_acting = account;
}

ActingAs::~ActingAs() {
  if (!switched_) return;
  // The result of Become is not checked here.
  Become(before_);
  t_acting = before_;
}

const Account* ActingAccount() { return t_acting; }

}  // namespace velno
