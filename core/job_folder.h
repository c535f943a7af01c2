// The one temporary folder of a job: every temporary place the job needs
// (the unpacked hybrid image, the archiver's name for an image, the image's
// list) is made inside it, never beside it in the system's temporary folder.
//
// It is made in the system's temporary folder ($TMPDIR, walked by the link
// rule, so a link there to a folder its owner may not use is refused) as
// "velno-job-" followed by six random letters, mode 0700 and the program's
// user's own, and held open: nothing in it can be changed by another account,
// so a tool may be given any path below Folder().ToolPath(). While the job
// holds it the folder is locked (flock), which tells a running job's folder
// from one that an ended job left; it goes, with all it holds, when the
// object goes, removed through the handles and never by its path. It is
// recorded with its identity in the program's record while it lives
// (core/own_records.h): only a folder so recorded is ever taken for one an
// ended job left.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "core/held_place.h"

namespace velno {

inline constexpr const char* kJobFolderPrefix = "velno-job-";
// The folders a hybrid image is unpacked in beside the image: this followed
// by six random letters.
inline constexpr const char* kUnpackFolderPrefix = "velno-unpack-";

class JobFolder {
 public:
  // A new job folder in the system's temporary folder; nullptr (why telling
  // it) when that folder is refused or takes no new folder.
  static std::unique_ptr<JobFolder> Make(std::string* why = nullptr);
  // The same inside the folder in.
  static std::unique_ptr<JobFolder> MakeIn(const HeldFolder& in, std::string* why = nullptr);
  JobFolder(const JobFolder&) = delete;
  JobFolder& operator=(const JobFolder&) = delete;
  ~JobFolder();

  const HeldFolder& Folder() const { return self_; }

 private:
  JobFolder() = default;
  HeldFolder parent_;  // the folder it was made in
  HeldFolder self_;    // open and locked while the job runs
  std::string name_;
};

// Removes from the system's temporary folder (or from in) each job folder
// that an ended job left: a folder named kJobFolderPrefix... that the
// program's record names (core/own_records.h: recorded with its identity
// when the job made it) and that no running job locks. A name, an owner and a
// mode prove nothing: any other entry under such a name is left alone, and
// nothing is followed. Returns how many went.
int RemoveEndedJobFolders();
int RemoveEndedJobFolders(const HeldFolder& in);

// The same for any folder of a job's own named prefix... in in (the
// folders beside a hybrid image too): each is opened with the program's own
// identity, compared with the record on the descriptor opened, emptied
// through it (links removed, never followed, no mount inside entered) and,
// unless a running job locks it, its empty entry removed from in with the
// identity of the account whose link led there (HeldFolder::ActsAs). What
// the record names in in and is no longer there is forgotten. Returns how
// many went.
int RemoveEndedOwnFolders(const HeldFolder& in, const std::string& prefix);

// Records folder, made by the program as prefix... in in, as its own (the
// start removes it when an ended job left it); false, logged, when the
// record cannot be written.
bool RecordOwnFolder(const std::string& prefix, const HeldFolder& folder, const HeldFolder& in);
// The same for the folder open at fd, named path in messages.
bool RecordOwnFolder(const std::string& prefix, int fd, const std::string& path, const HeldFolder& in);
// Forgets the record of the folder open at fd (or held), once it went.
void ForgetOwnFolder(const std::string& prefix, const HeldFolder& folder);
void ForgetOwnFolder(const std::string& prefix, int fd);

// The record of the folders beside the user's images in which a job made an
// unpack folder (CFG/unpack-folders, one absolute path a line), so that the
// next start finds what a job that the program's end cut short left there.
// A job notes the folder before it makes its unpack folder, and records the
// unpack folder itself once made (RecordOwnFolder); a path already
// noted is not noted again. The record lies in the program folder's CFG and
// is written whole and atomically. False when it cannot be written
// (why telling it); a path with a line break is never noted.
bool RecordUnpackFolderPlace(const std::string& folder, std::string* why = nullptr);
// The noted paths, in the record's order.
std::vector<std::string> RecordedUnpackFolderPlaces();
// At the start: each noted folder is walked by the link rule for a folder
// written into (a link there that its owner could not follow to write into
// the folder himself is refused, and nothing there is touched), and the
// unpack folders that ended jobs left there go (RemoveEndedOwnFolders: the
// ones the record names, unlocked). A line goes once no unpack folder of the
// program's own is left in its folder, or the folder is gone; a refused one
// stays for the next start and is logged. Returns how many folders went.
int RemoveRecordedUnpackFolders();

}  // namespace velno
