#include <string>
#include <thread>
#include <unistd.h>
namespace velno {
// The lambda's body is put into std::thread's _M_run, which only the
// thread state's vtable names.
void ZzProbe(std::string p) {
  std::thread t([p] { ::unlink(p.c_str()); });
  t.join();
}
}  // namespace velno
