// Built with -O2 -D_FORTIFY_SOURCE=2: the calls become their checked forms.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>
namespace velno {
int ByOpen2(const char* path, int flags) { return ::open(path, flags); }
bool ByRealpathChk(const char* path) {
  char out[PATH_MAX];
  return ::realpath(path, out) != nullptr;
}
ssize_t ByReadlinkChk(const char* path, size_t want) {
  char out[64];
  return ::readlink(path, out, want);
}
}  // namespace velno
