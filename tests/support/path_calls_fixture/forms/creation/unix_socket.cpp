/*
 * Binds or connects a socket to a Unix-domain path, and both calls take their address from
 * Address. Address starts from a zeroed sockaddr_un and copies at most one byte fewer than
 * sun_path holds. The last byte therefore stays zero and the path stays terminated, while a longer
 * path is cut short.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <cstring>
namespace velno {
static sockaddr_un Address(const char* path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path, sizeof a.sun_path - 1);
  return a;
}
int ByBind(int fd, const char* path) {
  const sockaddr_un a = Address(path);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
}
int ByConnect(int fd, const char* path) {
  const sockaddr_un a = Address(path);
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
}
}  // namespace velno
