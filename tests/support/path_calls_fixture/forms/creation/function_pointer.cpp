#include <unistd.h>
namespace velno {
using Drop = int (*)(const char*);
// The address taken in one function, the call made in another.
Drop PickDropper(int which) {
  static const Drop kDroppers[] = {&::rmdir, &::unlink};
  return kDroppers[which & 1];
}
int ByFunctionPointer(const char* path, int which) { return PickDropper(which)(path); }
}  // namespace velno
