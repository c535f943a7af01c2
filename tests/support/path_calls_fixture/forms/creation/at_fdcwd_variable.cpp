/*
 * Creates a file through openat, with AT_FDCWD held in a variable.
 */
#include <fcntl.h>
namespace velno {
int ByAtFdcwdVariable(const char* path) {
  const int where = AT_FDCWD;
  return ::openat(where, path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
}
}  // namespace velno
