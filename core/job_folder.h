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

#include "core/held_place.h"

namespace velno {

inline constexpr const char* kJobFolderPrefix = "velno-job-";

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

}  // namespace velno
