// A writer of the check's self-test: ::unlink(comment) and fopen("x") in
// comments and texts are no calls.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace velno {

/* rename(a, b) in a block comment */
const char* const kText = "::open(\"/etc/shadow\", O_RDONLY)";

class Writer {
 public:
  void Drop(std::vector<int>& v) { v.erase(std::remove(v.begin(), v.end(), 0), v.end()); }
  bool Write(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    return fd >= 0 && ::close(fd) == 0;
  }
};

void Clear(const std::string& folder) {
  std::error_code ec;
  fs::remove_all(folder,
                 ec);
}

}  // namespace velno
