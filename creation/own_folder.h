// A working folder of the job's own: made inside a folder the job holds (the
// job's folder, JobFolder in core/job_folder.h, or the user's image folder
// for an unpacked hybrid image), mode 0700 and owned by the job's user, so
// no other user can put or change anything in it, and held open.
// Everything the job lays, lists or deletes in it goes through that handle,
// never by its path, and no link inside it is followed. While the job holds
// it the folder is locked (flock), which tells a running job's folder from
// one that a killed job left (RemoveEndedOwnFolders in core/job_folder.h).
// It goes, with what it holds, when the object goes; meanwhile its /proc
// name reads as its path in every message (core/shown_path.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/held_place.h"
#include "core/job_folder.h"
#include "core/shown_path.h"

namespace velno::create {

// The name of the folders a hybrid image is unpacked in, followed by six
// random letters (the start looks for them by it: core/job_folder.h).
inline constexpr const char* kHybridFolderPrefix = kUnpackFolderPrefix;

class OwnFolder {
 public:
  // A new folder named prefix followed by six random letters, made inside
  // the folder in and locked; nullptr (errno set, why telling it) when it
  // cannot be made.
  static std::shared_ptr<OwnFolder> Make(const HeldFolder& in, const std::string& prefix,
                                         std::string* why = nullptr);
  OwnFolder(const OwnFolder&) = delete;
  OwnFolder& operator=(const OwnFolder&) = delete;
  ~OwnFolder();

  // The folder, open for reading (O_DIRECTORY).
  int Fd() const { return self_.Fd(); }
  // Its path, for messages only.
  const std::string& Path() const { return self_.Path(); }
  // "/proc/self/fd/N" for Fd(): the name under which a child given Fd() in
  // ProcessOptions::keep_fds reaches this very folder, and the job itself
  // (the link rule starts there at the folder held), so that the image paths
  // of what lies in it never pass through the system's temporary folder.
  std::string ProcPath() const;
  // Deletes every file and link at any depth; the sub-folders stay.
  void RemoveFiles();
  // The plain files at any depth (relative paths, hidden ones too), links
  // never followed: the folder's own files first, then its sub-folders
  // depth first, each folder in name order.
  std::vector<std::string> Files() const;
  // The size of the plain file rel (0 when it is none).
  int64_t SizeOf(const std::string& rel) const;

 private:
  OwnFolder() = default;
  HeldFolder parent_;  // the folder it was made in
  HeldFolder self_;    // open and locked
  std::string name_;
  ShownAs shown_;      // its /proc names read as Path()
};

}  // namespace velno::create
