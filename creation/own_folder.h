// A working folder of the job's own, beside nothing of the user's: made
// inside the job's folder (JobFolder, core/job_folder.h; mode 0700, owned by
// the job's user, so no other user can put or change anything in it) and
// held open.
// Everything the job lays, lists or deletes in it goes through that handle,
// never by its path, and no link inside it is followed. It goes, with what it
// holds, when the object goes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/held_place.h"

namespace velno::create {

class OwnFolder {
 public:
  // A new folder named prefix followed by six random letters, made inside
  // the folder in (a folder of the job's own); nullptr (errno set) when it
  // cannot be made.
  static std::shared_ptr<OwnFolder> Make(const HeldFolder& in, const std::string& prefix);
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
  HeldFolder self_;
  std::string name_;
};

}  // namespace velno::create
