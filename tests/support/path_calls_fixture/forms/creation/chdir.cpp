/*
 * Changes the process's working directory to the given path.
 */
#include <unistd.h>
namespace velno {
int ByChdir(const char* path) { return ::chdir(path); }
}  // namespace velno
