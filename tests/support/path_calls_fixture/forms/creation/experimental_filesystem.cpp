/*
 * Removes a path through the experimental filesystem library's remove function.
 */
#include <experimental/filesystem>
namespace velno {
bool ByExperimentalFilesystem(const char* path) { return std::experimental::filesystem::remove(path); }
}  // namespace velno
