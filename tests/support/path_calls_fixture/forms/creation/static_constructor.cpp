#include <string>
#include "../../base/core/helpers.h"
namespace velno {
namespace {
// Read when the library is loaded: run from .init_array, called by no function.
const std::string kLoaded = ReadRegularFile("/var/tmp/settings");
}  // namespace
std::size_t LoadedSize() { return kLoaded.size(); }
}  // namespace velno
