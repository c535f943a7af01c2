#pragma once
#include <fcntl.h>

namespace velno {
// The held-place type: its members are exempt by their full name, an inline
// one emitted in a caller's object too.
class HeldFolder {
 public:
  explicit HeldFolder(int fd) : fd_(fd) {}
  [[gnu::noinline]] int Open(const char* rel) const { return ::openat(fd_, rel, O_RDONLY | O_NOFOLLOW); }

 private:
  int fd_;
};
}  // namespace velno
