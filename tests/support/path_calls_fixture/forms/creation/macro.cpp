/*
 * Removes the file at path through a macro that expands to unlink, returning unlink's result.
 */
#include <unistd.h>
#define DROP_IT(p) ::unlink(p)
namespace velno {
int ByMacro(const char* path) { return DROP_IT(path); }
}  // namespace velno
