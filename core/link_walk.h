// The one link rule for paths that reach the job from outside (the user's
// images and personal files, folders the user names): the job reads and
// writes with its own rights, which may be root's, so a symbolic link met on
// the way may be followed only to a place that the link's owner could reach
// himself.
//
// The path is walked one part at a time with openat(O_PATH | O_NOFOLLOW):
// each link met is read, noted with its owner and walked on from the folder
// it lies in; no link is ever followed by the kernel. A path that meets no
// link is taken as it stands (a missing one included). One that meets links
// is taken only when every link's owner may, by the mode bits for his user
// and groups (root reaches everything), search every folder of the resolved
// path and, at its end, read the file (a file walk) or read and search the
// folder (a folder walk). A walk to a folder that root writes into, creates
// in, renames in or removes from for the user (kFolderToWrite) asks more:
// every link's owner must be able to search every folder on the way and to
// write into and search the folder at the end, and that folder must not be a
// shared one of another's (the sticky bit set, like /tmp, and the owner of
// the link not its owner), where he could replace or remove only his own
// entries while root would replace or remove anyone's. A walk to a file that
// root opens for writing (kFileToWrite) asks that he may read and write the
// file. What the walk reached is held open, so that what the rule checked is
// what is used: a link swapped in afterwards changes nothing.
//
// Links of root, of the program's own user and of the person who started the
// program (TrustedAsRoot, core/fs_identity.h) are followed as they stand.
// Another account's link is followed only where, first, the mode bits and
// the sticky bit say he could go and do there what the walk is for (this
// phrases the reason the user reads), and then, when the program runs as
// root, the kernel agrees when asked with his identity (core/fs_identity.h):
// access control lists, read-only mounts and security modules included.
// Links of two other accounts on one way, or one of an account the system
// does not know, are refused.
//
// Whose identity the work takes:
// - a place reached through no link, or through links of root or of the
//   program's own user: the program's own;
// - a place reached through another account's link, the program running as
//   root: that account's (LinkWalk::ActsAs, HeldFolder::ActsAs). Every call
//   of a held folder reached so runs with it (its sub-folders too), and so
//   does every walk of its own below it: the kernel then keeps root to what
//   he may do there, on every sub-folder on the way down, and what is made
//   there is his. Work on a held folder's descriptor outside its calls takes
//   the identity with ActingAs (the emptyings do). A folder of the program's
//   own made there (MakeOwn) is made as him and then taken as the program's,
//   empty and closed to everyone else, so the tools may work in it as root;
//   the log and the program's own records are always written with the
//   program's own identity;
// - the program running as an ordinary user: his own; another account's link
//   is followed by the mode bits only (he cannot take another identity).
//
// No write below a held folder takes another way. A held folder reached
// again through its /proc name (HeldFolder::ToolPath, "/proc/self/fd/N")
// carries the identity of the folder it names, for every call: the walks
// (WalkPath, HeldFolder::Walk, WalkToWrite) look the descriptor up in the
// registry of held folders (ActsAsOfHeldFd), and so does every *Beneath call
// of core/target_path.h, which takes the identity of the root it walked
// (error.log included: OpenErrorLogBeneath, no link at the name followed).
// Code that holds a bare descriptor of a held folder takes its identity with
// ActingAs(ActsAsOfHeldFd(fd)). Nothing writes below a held folder by a path
// of the file system with the program's own identity.
//
// Every place where root removes or renames for the user walks by the rule
// for a folder written into (HeldFolder::WalkToWrite, or SystemTemp, or a
// folder of its own made by MakeOwn inside one so walked), and works below it
// through the held folder only:
// - "Delete old images": the image folder and each folder CFG/older lists;
// - "Delete temporary files": the emptying of the temporary folder and the
//   removal of the image folder's "*.temp" files;
// - every other emptying of the temporary folder: the creation job's first
//   one and the self-tests', and the job's own working tree in it;
// - the removal of job folders that ended jobs left in TMPDIR (at start-up)
//   and of the unpack folders beside a hybrid image (in the image's folder,
//   before a new unpack there and at start-up from CFG/unpack-folders);
// - the job's image and its partial file in the output folder, and the
//   renames of the copies into the personal files' destinations;
// - the downloads: the image folder's older images renamed aside, a partial
//   file moved aside or renamed to its image, the finishing folder;
// - the saved lists' renames over the chosen file, the drive test's image,
//   the write probe of a chosen folder, and the old logs' removal.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

namespace velno {

struct Account;  // core/fs_identity.h

// kFolderToWrite: a folder walk by the rule for a place written into;
// kFileToWrite: a file walk by the rule for a file written into.
enum class WalkFor { kFile, kFolder, kFolderToWrite, kFileToWrite };

class LinkWalk {
 public:
  LinkWalk() = default;
  LinkWalk(LinkWalk&& other) noexcept;
  LinkWalk& operator=(LinkWalk&& other) noexcept;
  LinkWalk(const LinkWalk&) = delete;
  LinkWalk& operator=(const LinkWalk&) = delete;
  ~LinkWalk();

  // Nothing at the path and no link met on the way.
  bool Missing() const { return missing_; }
  // Why a link met on the way may not be followed ("" when none is refused).
  const std::string& Refusal() const { return refusal_; }
  // Whether a link was met on the way.
  bool LinkMet() const { return link_met_; }
  // Reached and not refused: Place() and St() tell what the path named.
  bool Found() const { return !missing_ && refusal_.empty(); }
  // What the path named, open as a place (O_PATH), -1 when not found.
  int Place() const { return place_; }
  const struct stat& St() const { return st_; }
  // The folder that holds what the path named (O_PATH; for "/" itself) and
  // the name there ("" for "/").
  int ParentPlace() const { return parent_; }
  const std::string& Name() const { return name_; }
  // The path the walk reached, links resolved.
  const std::string& Resolved() const { return resolved_; }
  // Opens what the walk reached (flags as open(2) takes them, close-on-exec
  // added) through its place, never by its name again, with the identity of
  // ActsAs(); -1 with errno when it cannot be opened.
  int Open(int flags) const;
  // Hands the place over to the caller (it is then no longer closed here).
  int ReleasePlace();
  // The account whose identity the work at the place takes (another
  // account's link led there and the program runs as root); null when the
  // program works there with its own.
  const std::shared_ptr<const Account>& ActsAs() const { return account_; }

 private:
  friend LinkWalk WalkPath(const std::string& path, WalkFor what);
  void Close();
  bool missing_ = false;
  bool link_met_ = false;
  std::string refusal_;
  int place_ = -1;
  int parent_ = -1;
  struct stat st_ {};
  std::shared_ptr<const Account> account_;
  std::string name_;
  std::string resolved_;
};

// Walks path (a relative one from the current folder) by the link rule. A
// file walk that ends at a folder, or a folder walk that ends at something
// else, is refused when a link was met; otherwise it is found, and the caller
// looks at St().
LinkWalk WalkPath(const std::string& path, WalkFor what);

// The parts of a path between its slashes (empty parts dropped).
std::vector<std::string> PathParts(const std::string& path);

}  // namespace velno
