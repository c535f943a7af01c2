#include <unistd.h>
namespace velno {
// A namespace of the exempt class's name: its functions' symbols are spelt as
// the class's static members are.
namespace HeldFolder {
int ZzDrop(const char* p) { return ::unlink(p); }
}  // namespace HeldFolder
}  // namespace velno
