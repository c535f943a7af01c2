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
// object goes, removed through the handles and never by its path.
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
// that an ended job left: a folder named kJobFolderPrefix..., the program's
// user's own with mode 0700 and not locked by a running job. Links and
// folders of other accounts under such a name are left alone; nothing is
// followed. Returns how many went.
int RemoveEndedJobFolders();
int RemoveEndedJobFolders(const HeldFolder& in);

// The same for any folder of a job's own named prefix... in in (the
// folders beside a hybrid image too): the program's user's own with mode
// 0700 and not locked by a running job, emptied through its handle (links
// removed, never followed). Returns how many went.
int RemoveEndedOwnFolders(const HeldFolder& in, const std::string& prefix);

// The record of the folders beside the user's images in which a job made an
// unpack folder (CFG/unpack-folders, one absolute path a line), so that the
// next start finds what a job that the program's end cut short left there.
// A job notes the folder before it makes its unpack folder; a path already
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
// program's own, unlocked ones). A line goes once no unpack folder of the
// program's own is left in its folder, or the folder is gone; a refused one
// stays for the next start and is logged. Returns how many folders went.
int RemoveRecordedUnpackFolders();

}  // namespace velno
