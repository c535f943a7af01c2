/*
 * Checks GRUB2 scripts with grub-script-check, one file or every .cfg file below a folder. The
 * tool's stderr is folded into stdout, so a failure carries its own message. The folder walk stops
 * at the first failure and fails when it checked nothing.
 */
#include "grub_check.h"

#include <filesystem>

#include "core/process.h"

namespace velno::test {

::testing::AssertionResult GrubScriptOk(const std::string& path) {
  ProcessOptions options;
  options.err = Stream::ToStdout;
  ProcessResult r = RunProcess("grub-script-check", {path}, options);
  if (r.Ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "grub-script-check " << path << " (exit " << r.exit_code
                                       << "): " << r.output;
}

::testing::AssertionResult GrubScriptsOkBelow(const std::string& folder) {
  namespace fs = std::filesystem;
  int checked = 0;
  std::error_code ec;
  // An unreadable folder sets ec and ends the walk, which then fails as a folder without GRUB
  // files.
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file() || it->path().extension() != ".cfg") continue;
    auto r = GrubScriptOk(it->path().string());
    if (!r) return r;
    ++checked;
  }
  if (checked == 0) return ::testing::AssertionFailure() << "no GRUB file below " << folder;
  return ::testing::AssertionSuccess();
}

}  // namespace velno::test
