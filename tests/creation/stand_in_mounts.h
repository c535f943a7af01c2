// The program's own mount points for tests whose drive is a folder named in a
// mount table of the test's (SetMountTablePath): they lie in a folder of the
// test's (never the machine's /mnt), and the drive tools' mount and umount are
// stand-ins that only add the mount to that table and take it out again.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/root.h"
#include "drives/tools.h"
#include "fakes.h"
#include "test_support.h"

namespace velno::test {

class StandInMounts {
 public:
  // shows: the folder that stands for the drive; a stand-in mount copies what
  // it holds into the mount point (and nothing back), so that what work did
  // there is told apart from the drive's first mount.
  StandInMounts(const std::string& folder, const std::string& table, const std::string& shows = "") {
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    SetMountPointBase(folder + "/VELNO");
    WriteScript(folder + ".mount", "echo \"$3 $4 vfat rw 0 0\" >> '" + table + "'\n" +
                                       (shows.empty() ? std::string() : "cp -a '" + shows + "/.' \"$4/\"\n"));
    WriteScript(folder + ".umount", "grep -v -F \" $1 vfat \" '" + table + "' > '" + table + ".new'\nmv '" + table +
                                        ".new' '" + table + "'\n");
    Tools().mount = folder + ".mount";
    Tools().umount = folder + ".umount";
  }
  ~StandInMounts() { SetMountPointBase("/mnt/VELNO"); }
  StandInMounts(const StandInMounts&) = delete;
  StandInMounts& operator=(const StandInMounts&) = delete;

 private:
  ToolsGuard tools_;
};

}  // namespace velno::test
