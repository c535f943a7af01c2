// The single-file copy with per-file progress.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/helpers.h"
#include "core/log.h"
#include "creation/image_source.h"
#include "creation/job_context.h"

namespace velno {

namespace {

[[noreturn]] void Fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// Bytes are shown on a 32-bit bar: larger files are scaled down by a power of two.
int Shift(int64_t size) {
  int shift = 0;
  while ((size >> shift) > 0x7fffffff) ++shift;
  return shift;
}

}  // namespace

int64_t CopyFdBlocks(int in, int out, const std::function<void(int64_t)>& after_block) {
  std::vector<char> buf(65536);
  int64_t pos = 0;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("copy: read");
    }
    if (n == 0) break;
    ssize_t done = 0;
    while (done < n) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        Fail("copy: write");
      }
      done += w;
    }
    pos += n;
    if (after_block) after_block(pos);
  }
  return pos;
}

void CreateJob::CopyFdProgress(int in, int out) {
  struct stat st;
  if (::fstat(in, &st) != 0) Fail("copy: source");
  const int64_t size = st.st_size;
  if (::ftruncate(out, size) != 0) Fail("copy: destination size");
  const int shift = Shift(size);
  ProgressMain(0);
  if (size != 0) ProgressMainMax(size >> shift);
  if (::lseek(in, 0, SEEK_SET) < 0 || ::lseek(out, 0, SEEK_SET) < 0) Fail("copy: seek");
  const int64_t pos = CopyFdBlocks(in, out, [&](int64_t copied) {
    if (Aborted()) throw std::runtime_error("copy stopped: the program is closing");
    ProgressMain(copied >> shift);
  });
  // A source that shrank meanwhile: the destination ends where the copy ended.
  if (pos < size && ::ftruncate(out, pos) != 0) Fail("copy: destination size");
}

void CreateJob::CopyFileProgress(const std::string& source, const std::string& destination) {
  CopyOpened(source, O_NOFOLLOW, destination);
}

// Opens the source (O_NONBLOCK: a FIFO must not wait for a writer) and copies
// it when it is a regular file.
void CreateJob::CopyOpened(const std::string& source, int follow_flags, const std::string& destination) {
  int in = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | follow_flags);
  if (in < 0) Fail("copy: open " + source);
  try {
    CopyFromFd(in, source, destination);
  } catch (...) {
    ::close(in);
    throw;
  }
  ::close(in);
}

// Copies the open source (named source in messages) when it is a regular
// file; the caller keeps and closes it.
void CreateJob::CopyFromFd(int in, const std::string& source, const std::string& destination) {
  struct stat st;
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    errno = EINVAL;
    Fail("copy: " + source + " is not a regular file");
  }
  int out = ::open(destination.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) Fail("copy: open " + destination);
  try {
    CopyFdProgress(in, out);
  } catch (...) {
    ::close(out);
    throw;
  }
  if (::close(out) != 0) Fail("copy: close " + destination);
}

std::shared_ptr<const create::OpenedImage> CreateJob::ItemImage(const std::string& path) {
  if (!item_image_ || item_image_->Path() != path) item_image_ = create::OpenImage(path);
  return item_image_;
}

bool CreateJob::CopyLinkedFile(const std::string& source, const std::string& destination, const std::string& tree) {
  std::string why;
  std::string target = source;
  create::OpenedImagePtr opened;  // the user's own file, opened once by the link rule
  struct stat st;
  if (tree.empty()) {
    // Every part of the user's path is walked, not only the last: a linked
    // folder on the way is followed only as far as its owner could go.
    opened = create::OpenImage(source);
    const std::string& refusal = opened->LinkRefusal();
    if (refusal.empty() && opened->Fd() >= 0) {
      CopyFromFd(opened->Fd(), source, destination);
      return true;
    }
    if (refusal.empty()) {
      // No link on the way: missing or no regular file, as a plain copy says it.
      errno = opened->Missing() ? ENOENT : EINVAL;
      Fail(opened->Missing() ? "copy: open " + source : "copy: " + source + " is not a regular file");
    }
    const mode_t mode = opened->St().st_mode;  // 0 when the walk reached nothing
    if (mode == 0) why = "its target is missing";
    else if (S_ISDIR(mode)) why = "it points to a folder";
    else if (!S_ISREG(mode)) why = "it points to no regular file";
    // A link is followed to a file that its owner may read.
    else why = refusal;
  } else if (::lstat(source.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
    CopyFileProgress(source, destination);
    return true;
  } else if (::stat(source.c_str(), &st) != 0) {
    why = "its target is missing";
  } else if (S_ISDIR(st.st_mode)) {
    why = "it points to a folder";
  } else if (!S_ISREG(st.st_mode)) {
    why = "it points to no regular file";
  } else {
    char real[PATH_MAX];
    char real_tree[PATH_MAX];
    const bool inside = ::realpath(source.c_str(), real) && ::realpath(tree.c_str(), real_tree) &&
                        std::string(real).rfind(std::string(real_tree) + "/", 0) == 0;
    if (inside) target = real;
    else why = "it points outside the extracted files";
  }
  if (!why.empty()) {
    const LogLine line("Link skipped: %s (%s)", {source, why});
    Report(line);
    TryWriteLog(line);
    return false;
  }
  // A resolved link of a tree is opened as the plain file it names.
  CopyOpened(target, O_NOFOLLOW, destination);
  return true;
}

void ListCopySources(std::vector<std::string>& list, std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  std::vector<std::string> subfolders;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name.empty() || name[0] == '.') continue;
      struct stat st;
      if (::lstat((folder + name).c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) subfolders.push_back(name);
      else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) list.push_back(folder + name);
    }
    ::closedir(dir);
  }
  for (const std::string& sub : subfolders) ListCopySources(list, folder + sub);
}

}  // namespace velno
