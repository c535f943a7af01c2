/*
 * Removes the file at path through unlink, from a function whose name starts with two underscores.
 */
#include <unistd.h>
namespace velno {
int __DropQuietly(const char* path) { return ::unlink(path); }
}  // namespace velno
