// Whether an image the job reads may be taken. The job reads with its own
// rights, which may be root's; an image that is a symbolic link (say, one that
// another user left in a shared image folder) must not bring onto a drive or
// into an image a file that the link's owner could not read himself.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <utility>

#include "core/fs_identity.h"

namespace velno::create {

// The link rule: an image path that meets no symbolic link may be read (a
// missing path included: the callers tell the user about missing images in
// their own words); one that meets links may be read only when it ends at a
// regular file that the owner of every link met on the way may read: search
// on each folder of the resolved path and read on the file, by the mode bits
// for the owner's user and groups (root reads everything). Otherwise why
// not, for example "it is a link to /etc/shadow, which its owner nobody may
// not read".
//
// An image opened once for all that reads it, so that what the link rule
// checked is what is read: a link swapped in after the opening changes
// nothing. The path is walked one part at a time without following any link
// by itself (each link met is read, noted with its owner and walked on from
// the folder it lies in), the rule is checked on the folders and the file so
// reached, and only then is that file opened for reading, through the place
// the walk reached rather than by its name. Every reader takes the file from
// here: copies from Fd(), 7z by ProcPath() (the descriptor stays open across
// the start of a child given it in ProcessOptions::keep_fds).
class OpenedImage {
 public:
  OpenedImage() = default;
  OpenedImage(const OpenedImage&) = delete;
  OpenedImage& operator=(const OpenedImage&) = delete;
  ~OpenedImage();

  // The path as the caller named it (for messages).
  const std::string& Path() const { return path_; }
  // Nothing at the path and no link met on the way: the callers tell the
  // user about missing images in their own words.
  bool Missing() const { return missing_; }
  // Why a link met on the way may not be followed ("" when none is refused);
  // such an image is not read at all.
  const std::string& LinkRefusal() const { return link_refusal_; }
  // Found and not refused: St() is the status of what the path named.
  bool Found() const { return !missing_ && link_refusal_.empty(); }
  const struct stat& St() const { return st_; }
  // A found regular file, open for reading (-1 otherwise).
  int Fd() const { return fd_; }
  // "/proc/self/fd/N" for Fd(), "" without one.
  std::string ProcPath() const;
  // Why it may not be copied whole ("" when it may): the link rule, then "it
  // is no regular file" or "it is an empty file"; a missing image says "it
  // is missing".
  std::string Refusal() const;

 private:
  friend std::shared_ptr<const OpenedImage> OpenImage(const std::string& path);
  friend std::shared_ptr<const OpenedImage> OpenImageBeneath(const std::string& root, const std::string& rel);
  std::string path_;
  bool missing_ = false;
  std::string link_refusal_;
  struct stat st_ {};
  int fd_ = -1;
};

using OpenedImagePtr = std::shared_ptr<const OpenedImage>;

// Opens the image at path once, as OpenedImage tells.
OpenedImagePtr OpenImage(const std::string& path);

// A folder the user names, walked once by the same rule (a folder walk: the
// owner of every link met may search the folders and read the last one) and
// held open for reading, so that it is listed through the place the walk
// reached and never looked up by its name again.
struct OpenedFolder {
  OpenedFolder() = default;
  OpenedFolder(OpenedFolder&& other) noexcept
      : missing(other.missing),
        no_folder(other.no_folder),
        refusal(std::move(other.refusal)),
        fd(std::exchange(other.fd, -1)),
        acts_as(std::move(other.acts_as)) {}
  OpenedFolder(const OpenedFolder&) = delete;
  OpenedFolder& operator=(const OpenedFolder&) = delete;
  ~OpenedFolder();
  bool missing = false;    // nothing at the path and no link met
  bool no_folder = false;  // something that is no folder, and no link met
  std::string refusal;   // why it may not be taken ("" when it may, or when missing)
  int fd = -1;           // O_RDONLY | O_DIRECTORY when taken
  // The identity with which what lies below is read (another account's link
  // led there); null: the program's own.
  std::shared_ptr<const Account> acts_as;
};
OpenedFolder OpenFolder(const std::string& path);

// Opens the file rel below root once, without leaving root (links followed
// only while they stay below it: OpenBeneath), for a file that a script names
// beneath a folder rather than the item's own image. Missing when it does not
// exist; Path() is root's path joined with rel.
OpenedImagePtr OpenImageBeneath(const std::string& root, const std::string& rel);

}  // namespace velno::create
