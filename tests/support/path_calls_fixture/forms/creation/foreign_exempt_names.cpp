#include <unistd.h>
// Classes named as the exempt ones, of other namespaces.
namespace other {
struct HeldFolder {
  [[gnu::noinline]] static int Drop(const char* path);
};
int HeldFolder::Drop(const char* path) { return ::unlink(path); }
}  // namespace other
namespace velno {
namespace {
struct LinkWalk {
  [[gnu::noinline]] static int Drop(const char* path);
};
int LinkWalk::Drop(const char* path) { return ::rmdir(path); }
}  // namespace
int ByForeignNames(const char* path, int which) { return which ? other::HeldFolder::Drop(path) : LinkWalk::Drop(path); }
}  // namespace velno
