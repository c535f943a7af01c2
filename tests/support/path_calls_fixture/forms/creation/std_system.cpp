/*
 * Runs rm -rf on the folder through the shell and returns the status std::system gives back.
 */
#include <cstdlib>
#include <string>
namespace velno {
int ByStdSystem(const std::string& folder) { return std::system(("rm -rf " + folder).c_str()); }
}  // namespace velno
