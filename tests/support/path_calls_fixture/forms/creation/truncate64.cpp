/*
 * Truncates the file at path to zero length through truncate64.
 */
#include <unistd.h>
namespace velno {
int ByTruncate64(const char* path) { return ::truncate64(path, 0); }
}  // namespace velno
