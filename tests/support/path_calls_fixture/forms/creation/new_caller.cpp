/*
 * Reads the file menu.lst inside the given folder through the shared ReadRegularFile helper.
 */
#include <string>

#include "../../base/core/helpers.h"
namespace velno {
std::string ByHelperAtNewCaller(const std::string& folder) { return ReadRegularFile(folder + "/menu.lst"); }
}  // namespace velno
