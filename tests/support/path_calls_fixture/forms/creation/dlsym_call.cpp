#include <dlfcn.h>
namespace velno {
// A function found by name can be any call by path.
int ByDlsym(const char* path) {
  using Drop = int (*)(const char*);
  auto drop = reinterpret_cast<Drop>(dlsym(RTLD_DEFAULT, "unlink"));
  return drop ? drop(path) : -1;
}
}  // namespace velno
