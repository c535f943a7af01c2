// The tool self-tests that the Create commands and "Check Elementary
// Actions" run before anything is written: file operations in the temporary
// folder, a copy and an INI file on the drive, the tools archive, syslinux on
// the chosen partition and genisoimage. GUI thread; each waits for its child
// programs and leaves as little as possible behind.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/log.h"

namespace velno {

struct SelfTestTarget {
  std::string temp_folder;  // the temporary tree, without a trailing "/"
  std::string drive_root;   // the chosen drive's mount point + "/" ("" when none)
  std::string partition;    // the partition device of the drive box
};

// Where a failing test reports (status-bar panel 1 and the report tab).
struct SelfTestOutput {
  std::function<void(const std::string&)> panel;
  std::function<void(const LogLine&)> report;
  void Show(const LogLine& line) const;  // both
};

// The tests that use the temporary folder walk it once by the link rule for
// a folder written into and hold it; each works in a folder of its own made
// inside it (mode 0700, root's, gone again when the test ends), through the
// handle, and hands its tools that folder's /proc name. Another account that
// may change the chosen folder changes nothing they use; a link on the way
// that its owner could not follow to write there himself fails the test
// untouched. Messages name the folder as the user chose it.
//
// The temporary folder is emptied (or created and marked), menu.lst of the
// tools archive is taken out into it, a line appended and read back, and the
// file deleted. A folder that is not VELNO's own (EmptyTempFolder refuses it)
// fails the test untouched, with the reason in the output.
bool TestFileOperations(const SelfTestTarget& target, const SelfTestOutput& out);
// A file copied onto the drive and deleted, an INI file written, changed and
// deleted there, each under a name that the drive does not hold yet (nothing
// of the drive's own is overwritten or deleted).
bool TestCopyAndIni(const SelfTestTarget& target, const SelfTestOutput& out);
// The tools archive gives syslinux_linux.
bool CheckSyslinuxTool();
// syslinux installs into the folder /efi of the chosen partition (asks for the
// sudo password when one is needed and none is held); the loader files it
// wrote there, and the folder when the test made it, go again afterwards.
bool TestSyslinux(const SelfTestTarget& target);
// genisoimage builds a small bootable image of the emptied temporary folder.
// A temporary folder that is not VELNO's own fails the test untouched.
bool TestGenisoimage(const SelfTestTarget& target, const SelfTestOutput& out = {});

// The arguments of the image build (the self-test and the image step):
// everything after the program name.
std::vector<std::string> GenisoimageArgs(const std::string& output, const std::string& tree);

}  // namespace velno
