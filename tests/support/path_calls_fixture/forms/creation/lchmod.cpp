/*
 * Sets mode 0644 on the given path through lchmod.
 */
#include <sys/stat.h>
namespace velno {
int ByLchmod(const char* path) { return ::lchmod(path, 0644); }
}  // namespace velno
