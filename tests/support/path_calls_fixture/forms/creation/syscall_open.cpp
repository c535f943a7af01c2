/*
 * Opens path read-only through the raw open system call, returning the new descriptor or -1.
 */
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
namespace velno {
long BySyscallOpen(const char* path) { return ::syscall(SYS_open, path, O_RDONLY); }
}  // namespace velno
