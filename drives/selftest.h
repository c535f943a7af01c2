// The tool self-test ("Check elementary actions"): runs the self-tests of the
// creation subsystem one after the other, reports one line per test and sums
// the outcome up in the status label.
#pragma once

#include <functional>

#include "drives/drive_view.h"
#include "core/job_events.h"

namespace velno {

// The six tests, in the order they run; an unset test counts as failed.
struct SelfTests {
  std::function<bool()> FileOperations;   // TestFileOperations
  std::function<bool()> CopyAndIni;       // TestCopyAndIni (drive)
  std::function<bool()> SyslinuxTool;     // CheckSyslinuxTool: 7z extraction
  std::function<bool()> Wget;             // CheckWget
  std::function<bool()> Syslinux;         // TestSyslinux (drive)
  std::function<bool()> Genisoimage;      // TestGenisoimage
};

// Runs the tests (the drive tests only when drive_listed) on the GUI thread;
// returns the overall outcome.
bool RunToolSelfTest(const SelfTests& tests, bool drive_listed, JobEvents& events, DriveView& view);

}  // namespace velno
