// File-system steps of the creation job and its self-tests: counting files,
// fresh names, a tool of the tools archive in a private folder, the drive's
// flush. The temporary tree is emptied by EmptyTempFolder (core/housekeeping.h).
#pragma once

#include <cstdint>
#include <string>

namespace velno::create {

// The file a creation job leaves at the root of its working tree while it
// runs: a tree that no longer holds it was emptied under the job. It never
// reaches the drive or the image.
inline constexpr const char* kJobTreeMarkerName = ".velno-job";

// The working tree's own folder inside a chosen temporary folder that another
// account can change: made by the job (mode 0700), and found again by this
// name only while it is a real folder of root's own that no one else may
// enter.
inline constexpr const char* kOwnTreeName = ".velno-tree";

// The first of stem + ext, stem + "_1" + ext, stem + "_2" + ext ... that does
// not exist in folder (which ends with "/").
std::string FreeName(const std::string& folder, const std::string& stem, const std::string& ext);

// Copies a file; with exclusive, an existing destination is refused (false).
bool CopyPlainFile(const std::string& from, const std::string& to, bool exclusive);

// The file system that holds a folder, kept open from before the first write
// so that its flush (syncfs) tells every write-back error since then: syncfs
// tells only the errors that came after its descriptor was opened, and most
// of a long copy is written back while the copy runs.
class HeldFileSystem {
 public:
  HeldFileSystem() = default;
  ~HeldFileSystem();
  HeldFileSystem(const HeldFileSystem&) = delete;
  HeldFileSystem& operator=(const HeldFileSystem&) = delete;
  // Holds the file system of folder (letting go of the one held before);
  // false when the folder cannot be opened.
  bool Hold(const std::string& folder);
  // Writes out every change of the held file system (or of folder's, held
  // now, when none is held): "" on success, else what went wrong.
  std::string Flush(const std::string& folder);
  void Release();

 private:
  int fd_ = -1;
  std::string folder_;
};

// A member of the tools archive <ProgramFolder>/VELNO_1 taken out into a
// fresh folder of mode 0700 under <ProgramFolder>/tools and made executable;
// the folder goes with the object.
class ArchiveTool {
 public:
  explicit ArchiveTool(const std::string& member);
  // The member as an earlier run of the archiver over the whole archive left
  // it at staged_file (a private folder under <ProgramFolder>/tools): moved
  // into the fresh folder; taken out of the archive when it is not there.
  ArchiveTool(const std::string& member, const std::string& staged_file);
  ~ArchiveTool();
  ArchiveTool(const ArchiveTool&) = delete;
  ArchiveTool& operator=(const ArchiveTool&) = delete;
  // The program's path; "" when the member could not be taken out.
  const std::string& Path() const { return path_; }

 private:
  std::string folder_, path_;
};

}  // namespace velno::create
