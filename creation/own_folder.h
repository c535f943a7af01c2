// A working folder of the job's own, beside nothing of the user's: made by
// mkdtemp in the system's temporary folder (mode 0700, owned by the job's
// user, so no other user can put or change anything in it) and held open.
// Everything the job lays, lists or deletes in it goes through that handle,
// never by its path, and no link inside it is followed. It goes, with what it
// holds, when the object goes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velno::create {

class OwnFolder {
 public:
  // A new folder named prefix followed by six random letters; nullptr (errno
  // set) when it cannot be made.
  static std::shared_ptr<OwnFolder> Make(const std::string& prefix);
  OwnFolder(const OwnFolder&) = delete;
  OwnFolder& operator=(const OwnFolder&) = delete;
  ~OwnFolder();

  // The folder, open for reading (O_DIRECTORY).
  int Fd() const { return fd_; }
  // Its path, for messages and for the image paths of what lies in it.
  const std::string& Path() const { return path_; }
  // "/proc/self/fd/N" for Fd(): the name under which a child given Fd() in
  // ProcessOptions::keep_fds reaches this very folder.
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
  int parent_ = -1;  // the folder it was made in (O_PATH)
  int fd_ = -1;
  std::string name_;
  std::string path_;
};

}  // namespace velno::create
