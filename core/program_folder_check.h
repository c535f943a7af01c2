// The program folder as root trusts it.
//
// Running as root, the program reads its settings and records from CFG/,
// starts 7z and the helpers of the tools archive from the program folder and
// writes its logs there, all by path: every such use rests on the program
// folder being one that only root (and the person who started the program)
// can change. So the start checks that, once, and keeps the outcome for the
// run: when another account could change the program folder or a folder
// above it, the user is told which folder, why and what to do, and every job
// that runs as root asks RootJobMayStart first and does not start.
//
// The rule, for root only (an ordinary user's program folder is his own
// affair, and no check is made):
// - the program folder and every folder above it up to "/", as the path is
//   walked with its links followed one by one, belong to root or to the
//   person who started the program (the uid that sudo or pkexec hands down
//   in SUDO_UID or PKEXEC_UID); so does every link met on the way;
// - the program folder itself is writable by its owner only: neither its
//   group nor others may write to it, sticky bit or not (a sticky folder
//   still lets others add names to it);
// - a folder above it that its group or others may write to is accepted
//   only with the sticky bit (a shared folder such as /tmp): there an entry
//   can be renamed or removed only by its own owner, the folder's owner and
//   root, and the entry on our way is checked in its turn to be root's or
//   the starter's, so no other account can put anything else at its name.
//   The sticky folder's own owner could change any entry, so it too must be
//   root's or the starter's, as every folder on the way;
// - the program folder's own places that root uses by path (CFG, languages,
//   tools, log, 7z, 7z.so, VELNO_1), where present, follow the rule of the
//   program folder itself.
// The check reads the mode bits, the sticky bit and the access control list
// (system.posix_acl_access): where a place has one, its group bits are the
// list's mask, and what the list grants is judged entry by entry: its owning
// group's entry as the group bits would be, a named account's entry that
// lets write as that account's ownership would be (root's and the starter's
// are fine), a named group's entry that lets write as a group that may
// write. Other ways to grant writing (capabilities, security modules) are not
// seen.
#pragma once

#include <sys/types.h>

#include <iosfwd>
#include <optional>
#include <string>

#include "core/log.h"

namespace velno {

enum class UnsafeReason {
  kOwner,         // the place belongs to another account (detail: the account)
  kGroupWrites,   // its group may write to it (detail: the group)
  kOthersWrite,   // every account may write to it
  kLinkOwner,     // a link on the way belongs to another account (detail: the account)
  kNotFolder,     // a part of the way is no folder
  kUnreadable,    // the place cannot be examined (detail: the system's reason)
  kTooManyLinks,  // the way holds more links than any path may
  kAclUser,       // its access control list lets another account write (detail: the account)
  kAclGroup,      // its access control list lets a group write (detail: the group)
};

struct ProgramFolderProblem {
  std::string place;  // the folder, link or file that another account could change
  UnsafeReason reason;
  std::string detail;
  // For a reason of the access control list: its entry as setfacl names it
  // ("u:nobody", "g:users").
  std::string acl_entry = {};
  bool operator==(const ProgramFolderProblem&) const = default;
};

// A problem as a test's failure shows it (not the user's text, which is
// ProgramFolderProblemText): {place "/opt/velno", group writes "staff (gid 50)"}.
std::ostream& operator<<(std::ostream& out, UnsafeReason reason);
std::ostream& operator<<(std::ostream& out, const ProgramFolderProblem& problem);

// The account that started the program: the uid in SUDO_UID, else in
// PKEXEC_UID (each given as the variable's value, null when unset). A value
// counts when it is a decimal number of an account (no sign, no blank, not
// the "no account" number); two that count but differ name no one.
std::optional<uid_t> StarterUid(const char* sudo_uid, const char* pkexec_uid);

// The check of the program folder by the rule above, for a program running
// with the effective uid euid that starter started. Nothing when euid is not
// root's or when no other account can change the program folder; otherwise
// the first place found, from "/" down, and why.
std::optional<ProgramFolderProblem> CheckProgramFolder(const std::string& program_folder, uid_t euid,
                                                       std::optional<uid_t> starter);

// What the user reads about a problem, in the box and the log: the place,
// why, and what to do ("Make it yours or root's and writable only by its
// owner: chmod go-w <place>").
LogLine ProgramFolderProblemText(const ProgramFolderProblem& problem);

// The outcome of the start's check, kept for the run (nothing: root's jobs
// may start). The start sets it; until then nothing is refused.
void SetProgramFolderProblem(std::optional<ProgramFolderProblem> problem);
std::optional<ProgramFolderProblem> ProgramFolderProblemFound();

// The one question of every job that runs as root (the creation job,
// formatting, burning, the downloads), asked on the GUI thread before it
// starts: true when it may. Otherwise "<job> is not started" with the
// start's reason goes to the log and into an error box, and false.
bool RootJobMayStart(const std::string& job);

}  // namespace velno
