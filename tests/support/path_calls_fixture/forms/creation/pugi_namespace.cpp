#include <streambuf>
#include <string>
#include <thread>
#include <unistd.h>
// Functions of a library's namespace are no more trusted than ours.
namespace pugi {
void ZzProbeInPugi(std::string p) {
  std::thread t([p] { ::unlink(p.c_str()); });
  t.join();
}
struct ZzDropBuf : std::streambuf {
  int_type overflow(int_type c) override { return ::unlink("/tmp/zz-drop") == 0 ? c : traits_type::eof(); }
};
}  // namespace pugi
namespace velno {
std::streambuf* MakeDropBuf() { return new pugi::ZzDropBuf; }
}  // namespace velno
