#include "creation/image_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/fs_identity.h"
#include "core/link_walk.h"
#include "core/target_path.h"

namespace velno::create {

OpenedImage::~OpenedImage() {
  if (fd_ >= 0) ::close(fd_);
}

std::string OpenedImage::ProcPath() const { return fd_ < 0 ? "" : "/proc/self/fd/" + std::to_string(fd_); }

std::string OpenedImage::Refusal() const {
  if (missing_) return "it is missing";
  if (!link_refusal_.empty()) return link_refusal_;
  if (!S_ISREG(st_.st_mode) || fd_ < 0) return "it is no regular file";
  if (st_.st_size == 0) return "it is an empty file";
  return "";
}

OpenedImagePtr OpenImage(const std::string& path) {
  auto image = std::make_shared<OpenedImage>();
  image->path_ = path;
  const LinkWalk walk = WalkPath(path, WalkFor::kFile);
  image->missing_ = walk.Missing();
  image->link_refusal_ = walk.Refusal();
  image->st_ = walk.St();  // what the walk reached, refused or not (zero when nothing)
  if (!walk.Found()) return image;
  if (!S_ISREG(walk.St().st_mode)) return image;
  // The file the walk reached, opened for reading through its place: no
  // name is looked up again. Without /proc, the name in the folder reached,
  // refused when it no longer is that file.
  // Reached through another account's link, it is opened with his identity.
  const std::string place = "/proc/self/fd/" + std::to_string(walk.Place());
  int fd = -1;
  {
    const ActingAs as(walk.ActsAs());
    if (as.Taken()) fd = ::open(place.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (as.Taken() && fd < 0 && errno == ENOENT)
      fd = ::openat(walk.ParentPlace(), walk.Name().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }
  struct stat opened;
  if (fd < 0) {
    image->link_refusal_ = std::string("it cannot be opened: ") + std::strerror(errno);
    return image;
  }
  if (::fstat(fd, &opened) != 0 || opened.st_dev != walk.St().st_dev || opened.st_ino != walk.St().st_ino) {
    ::close(fd);
    image->link_refusal_ = "it was replaced while it was opened";
    return image;
  }
  image->st_ = opened;
  image->fd_ = fd;
  return image;
}

OpenedFolder OpenFolder(const std::string& path) {
  OpenedFolder folder;
  const LinkWalk walk = WalkPath(path, WalkFor::kFolder);
  folder.missing = walk.Missing();
  folder.refusal = walk.Refusal();
  if (!walk.Found()) return folder;
  if (!S_ISDIR(walk.St().st_mode)) {
    folder.no_folder = true;
    return folder;
  }
  // The folder the walk reached, opened for reading through its place (with
  // the identity of the account whose link led there, as is all that is
  // read below it).
  folder.acts_as = walk.ActsAs();
  const std::string place = "/proc/self/fd/" + std::to_string(walk.Place());
  const ActingAs as(folder.acts_as);
  const int fd = as.Taken() ? ::open(place.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  struct stat opened;
  if (fd < 0) {
    folder.refusal = std::string("it cannot be opened: ") + std::strerror(errno);
    return folder;
  }
  if (::fstat(fd, &opened) != 0 || opened.st_dev != walk.St().st_dev || opened.st_ino != walk.St().st_ino) {
    ::close(fd);
    folder.refusal = "it was replaced while it was opened";
    return folder;
  }
  folder.fd = fd;
  return folder;
}

OpenedFolder::~OpenedFolder() {
  if (fd >= 0) ::close(fd);
}

OpenedImagePtr OpenImageBeneath(const std::string& root, const std::string& rel) {
  auto image = std::make_shared<OpenedImage>();
  image->path_ = RootWithSlash(root) + rel;
  // O_NONBLOCK: a FIFO in the file's place must not keep the job waiting.
  const int fd = OpenBeneath(root, rel, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) image->missing_ = true;
    else image->link_refusal_ = std::string("it cannot be opened: ") + std::strerror(errno);
    return image;
  }
  if (::fstat(fd, &image->st_) != 0 || !S_ISREG(image->st_.st_mode)) {
    ::close(fd);
    return image;
  }
  image->fd_ = fd;
  return image;
}

}  // namespace velno::create
