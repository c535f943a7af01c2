/*
 * Removes p and everything under it through an alias of std::filesystem, putting errors in ec so
 * nothing throws.
 */
#include <filesystem>
#include <system_error>
namespace velno {
namespace files = std::filesystem;
bool ByNamespaceAlias(const files::path& p) {
  std::error_code ec;
  return files::remove_all(p, ec) > 0;
}
}  // namespace velno
