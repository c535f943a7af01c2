/*
 * Two file helpers that open by path: one reads a file at a caller's path, one appends to a fixed
 * log path.
 */
#include "helpers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace velno {

std::string ReadRegularFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string out;
  char buf[64];
  ssize_t n;
  while (fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  if (fd >= 0) ::close(fd);
  return out;
}

void WriteOwnLog(const char* text) {
  const int fd = ::open("/var/lib/fixture/log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  // When the log cannot be opened, nothing is written and nothing is reported.
  if (fd < 0) return;
  [[maybe_unused]] ssize_t n = ::write(fd, text, std::strlen(text));
  ::close(fd);
}

}  // namespace velno
