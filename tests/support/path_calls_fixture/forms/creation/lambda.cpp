/*
 * Unlinks a path from inside a lambda that is called through std::function.
 */
#include <functional>
#include <string>
#include <unistd.h>
namespace velno {
int ByLambda(const std::string& path) {
  std::function<int()> drop = [&path] { return ::unlink(path.c_str()); };
  return drop();
}
}  // namespace velno
