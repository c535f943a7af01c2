// Working with another account's file-system identity.
//
// Where another account's link led root into a place, root does the work
// there as that account would: the working thread takes his file-system
// identity (his user and group for the file system, setfsuid and setfsgid,
// and his supplementary groups through the raw setgroups system call, which
// changes the calling thread only, where the C library's setgroups changes
// every thread of the process). The kernel then applies every rule it keeps
// for him: the mode bits, the sticky bit, access control lists, each
// sub-folder on the way down, read-only mounts, security modules; and what
// is made there is his, as if he had made it. The process's other threads
// keep their own identity.
//
// ActingAs is the one scope that takes such an identity: taken before the
// first open and given back after the last. Scopes nest; each gives back the
// identity the thread had before it. A scope with no account works with the
// program's own identity (the log writer and the program's own records use
// one, so that they never run as another account).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velno {

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string name;
};

// The account uid as the system knows it (name, group, supplementary
// groups); nullopt when the system knows no account of that number.
std::optional<Account> AccountOf(uid_t uid);

// Whether the program can take another account's identity (it runs as root).
bool CanActAsOthers();

// The person who started the program: the uid in SUDO_UID, else in
// PKEXEC_UID, read from the environment once (StarterUid's rules,
// core/program_folder_check.h); nullopt when neither names one.
std::optional<uid_t> StartingUser();
// His account; null when no one started the program so, or when the system
// knows no account of that number.
std::shared_ptr<const Account> StartingAccount();
// The one trust rule, asked by every rule that judges an owner (the start's
// check of the program folder, the tool rule, the link rule, the records):
// root, the program's own user and the person who started the program are
// trusted alike.
bool TrustedAsRoot(uid_t uid);
// What root makes for the person who started the program is his, as if he
// had made it: where the program runs as root and the folder it makes a file
// or folder in is his (folder: that folder's status), his account; null
// otherwise (what root makes there stays the program's).
std::shared_ptr<const Account> StarterOwning(const struct stat& folder);
// Gives the open file or folder fd, which the program made in a folder of
// the starter's (folder), to him: fchown on the descriptor, never a path.
// Nothing is changed where StarterOwning gives no one, or where fd is not
// the program's own. True when fd is then his.
bool GiveToStarter(int fd, const struct stat& folder);
// Gives what the program left at name in the folder dirfd to the starter,
// and, for a folder, everything below it: each entry is opened beneath
// dirfd with no link followed (O_PATH | O_NOFOLLOW) and changed through
// that descriptor, so what is looked at is what changes. Only entries of
// the program's own (its effective uid) change: folders, links (the link
// itself) and plain files with one name (a second name could be another
// file's elsewhere); nothing of another account's and no device. Where no
// starter is known, or the program does not run as root, nothing happens.
// Returns the number of entries given.
int GiveTreeToStarter(int dirfd, const std::string& name);
// The program folder's owner as the start found it (NoteProgramFolderOwner).
// ProgramFolderAccount: the starter's account when the program runs as root
// and the program folder is his, so that what root writes there (settings,
// records, logs, the temporary folder, the tools, images) is made as his or
// given to him; null (the program's own identity) otherwise.
void NoteProgramFolderOwner(std::optional<uid_t> owner);
std::shared_ptr<const Account> ProgramFolderAccount();
// ProgramFolderAccount() where path lies beneath the program folder
// (ProgramFolder), else null: the account a new file or folder at path is
// made as (ActingAs around its creation).
std::shared_ptr<const Account> ProgramFolderAccountFor(const std::string& path);
// What a root tool or a copy made at path, beneath the program folder of the
// person who started the program (ProgramFolderAccountFor), given to him with
// everything below it: the folder that holds it is walked and held, and the
// entry given through it (GiveTreeToStarter). Returns the number of entries
// given; nothing happens in any other case.
int GiveToStarterInProgramFolder(const std::string& path);
// Tests only: what StartingUser gives from now on (nullopt: no one); the
// environment is no longer read.
void SetStartingUserForTests(std::optional<uid_t> uid);

class ActingAs {
 public:
  // account == nullptr: the program's own identity.
  explicit ActingAs(const Account* account);
  explicit ActingAs(const std::shared_ptr<const Account>& account) : ActingAs(account.get()) {}
  ActingAs(const ActingAs&) = delete;
  ActingAs& operator=(const ActingAs&) = delete;
  ~ActingAs();
  // Whether the thread now works with the identity asked for; where it does
  // not, no work may be done in the scope (errno is EPERM).
  bool Taken() const { return taken_; }

 private:
  const Account* before_ = nullptr;
  bool switched_ = false;
  bool taken_ = true;
};

// The account whose identity the calling thread works with now; nullptr for
// the program's own.
const Account* ActingAccount();

}  // namespace velno
