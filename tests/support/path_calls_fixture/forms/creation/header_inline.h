#pragma once
#include <sys/stat.h>
namespace velno {
// An inline function of a header: the compiler emits it in each object that
// uses it (unless it folds it into its caller).
[[gnu::noinline]] inline bool IsThere(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0;
}
}  // namespace velno
