#include "core/tools_archive.h"

#include <filesystem>

#include "core/archive7z.h"
#include "core/helpers.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/process.h"
#include "core/ui_port.h"

namespace velno {

namespace fs = std::filesystem;

namespace {

// Opens a folder tree to its owner and to reading and running by everyone
// (the helpers in it are started from the program folder).
void OpenToAll(const fs::path& root) {
  std::error_code ec;
  constexpr auto kDir = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(root, kDir, ec);
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_symlink(ec)) continue;
    fs::permissions(it->path(), kDir, ec);
  }
}

}  // namespace

bool EnsureWget(bool use_system) {
  if (use_system) {
    ProcessOptions opts;
    opts.err = Stream::ToStdout;
    ProcessResult r;
    try {
      r = RunProcess("which", {"wget"}, opts);
    } catch (const ProcessError&) {
    }
    if (!r.output.empty()) return true;
    ShowMessage(GuardedMsg("rssoftnfl", "%s %s", "Wget not installed!", {"Wget a", "wget"}));
    return false;
  }
  const fs::path folder = ProgramPath("tools/wget");
  std::error_code ec;
  // The folder alone is not enough: an empty one (an extraction cut short)
  // would let every link check pass over its links.
  auto present = [&] { return fs::is_regular_file(folder / "wget", ec); };
  if (present()) return true;
  ProcessOptions opts;
  opts.workdir = ProgramFolder;
  opts.out = Stream::Discard;
  RunProcess(ProgramPath("7z"), {"e", "VELNO_1", "-y", "-ssc-", "wget_linux", "-otools/wget"}, opts);
  if (present()) {
    OpenToAll(folder);
    fs::remove_all(folder / "wget_linux", ec);
    return true;
  }
  ShowMessage(GuardedMsg("rssoftnfw", "%s", "Wget not present. Update VELNO_1", {"Wget"}));
  return false;
}

bool CheckWget(bool use_system) {
  if (!EnsureWget(use_system)) {
    TryWriteLog("Wget not found");
    return false;
  }
  TryWriteLog("Wget found");
  ProcessOptions opts;
  opts.err = Stream::ToStdout;
  if (!use_system) opts.workdir = ProgramPath("tools/wget");
  try {
    const ProcessResult r = RunProcess(use_system ? std::string("wget") : ProgramPath("tools/wget/wget"), {"-V"}, opts);
    return !r.output.empty();
  } catch (const ProcessError& e) {
    TryWriteLog("Wget did not start: %s", {e.what()});
    return false;
  }
}

void ExtractWith7z(const std::string& archive, const std::string& mask, const std::string& target) {
  ExtractFiles(archive, mask, target);
}

}  // namespace velno
