/*
 * Opens path for appending, which creates a missing file, then closes it again; returns true only
 * when both the open and the close succeed.
 */
#include <cstdio>
namespace velno {
bool ByStdFopen(const char* path) {
  std::FILE* f = std::fopen(path, "a");
  return f != nullptr && std::fclose(f) == 0;
}
}  // namespace velno
