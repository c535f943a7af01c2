/*
 * Reads, writes and checks single files below a target root, each opened or examined through
 * OpenBeneath or StatBeneath with a relative path. Reads and writes loop until the whole file or
 * text is handled, retrying calls interrupted by a signal. WriteFileBeneath throws on failure,
 * while TryWriteFileBeneath reports the same failures in a FileWriteResult.
 */
#include "bootmenus/grub_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/target_path.h"

namespace velno {

bool ReadFileBeneath(const std::string& root, const std::string& rel, std::string* text) {
  int fd = OpenBeneath(root, rel, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text->clear();
  char buf[1 << 14];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read of zero bytes is end of file; the text gathered so far is the whole file.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    text->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

void WriteFileBeneath(const std::string& root, const std::string& rel, std::string_view text, bool append) {
  // Append keeps the contents and adds at the end; otherwise the file is truncated. Mode 0644
  // matters only when the file is created.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  int fd = OpenBeneath(root, rel, flags, 0644);
  if (fd < 0) {
    // A zero errno is reported as EACCES, so the exception never carries a success code.
    int e = errno ? errno : EACCES;
    throw std::system_error(e, std::generic_category(), "cannot open " + RootWithSlash(root) + rel);
  }
  size_t done = 0;
  // A write may take fewer bytes than asked: for 10000 bytes, a first write of 4096 leaves 5904
  // written from offset 4096.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      throw std::system_error(e, std::generic_category(), "cannot write " + RootWithSlash(root) + rel);
    }
    done += static_cast<size_t>(n);
  }
  // An EINTR from close is not counted as a failed write.
  if (::close(fd) != 0 && errno != EINTR) {
    throw std::system_error(errno, std::generic_category(), "cannot write " + RootWithSlash(root) + rel);
  }
}

FileWriteResult TryWriteFileBeneath(const std::string& root, const std::string& rel, std::string_view text,
                                    bool append) {
  FileWriteResult r;
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  int fd = OpenBeneath(root, rel, flags, 0644);
  if (fd < 0) {
    r.error_class = "FileCreateError";
    r.message = std::system_category().message(errno ? errno : EACCES);
    return r;
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.error_class = "FileWriteError";
      r.message = std::system_category().message(errno);
      ::close(fd);
      return r;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR) {
    r.error_class = "FileWriteError";
    r.message = std::system_category().message(errno);
  }
  return r;
}

bool ExistsBeneath(const std::string& root, const std::string& rel) {
  struct stat st;
  return StatBeneath(root, rel, &st, true);
}

bool FileExistsBeneath(const std::string& root, const std::string& rel) {
  struct stat st;
  // Folders and other non-regular kinds give false here, unlike ExistsBeneath.
  return StatBeneath(root, rel, &st, true) && S_ISREG(st.st_mode);
}

}  // namespace velno
