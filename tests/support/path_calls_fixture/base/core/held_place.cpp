// The held-place type: the one way to the file system, exempt.
#include <fcntl.h>
#include <unistd.h>

namespace velno {
int OpenBelow(int dir, const char* rel) { return ::openat(dir, rel, O_RDONLY | O_NOFOLLOW); }
}  // namespace velno
