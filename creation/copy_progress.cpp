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

}  // namespace velno
