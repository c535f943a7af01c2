/*
 * Stats a path by assigning it to a directory_entry, then refreshing.
 */
#include <filesystem>
namespace velno {
bool ByDirectoryEntryRefresh(const std::filesystem::path& p) {
  std::filesystem::directory_entry e;
  e.assign(p);
  e.refresh();
  return e.is_regular_file();
}
}  // namespace velno
