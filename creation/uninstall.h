// Removing an installed item from the chosen drive. StartUninstall (GUI
// thread) works out the item's folder list from its "Uninstall" rules and
// starts one TUninstall worker, which deletes what the drive's uninstall
// record allows, drops the item's lines from the companion's entries file and
// its entry from the inventory, has the boot menus rebuilt and ends with one
// end event.
//
// The removal works on a mount point only root can change (DrivePlace::ForWork,
// drives/drive_scan.h): a drive mounted where the program did not mount it is
// mounted once more at a folder of the program's own for the job alone, named
// in every text as the user's mount point, and unmounted when the job ends.
//
// The record and the other files on the drive are not trusted: every path
// passes the target path rule below the mount point, deletion never follows
// links, the mount point itself and VELNO/, boot/ and efi/ (in any case) are
// never deleted, and the recorded image name must be one file name. A refused
// entry gets a daily-log and an error.log line and keeps its record.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/events.h"
#include "core/job_events.h"
#include "core/software.h"

namespace velno {

class DrivePlace;

// What the removal asks of the window; each runs on the GUI thread. An unset
// one is skipped.
struct UninstallHooks {
  // The drive's menus, drive-update context, on the drive's root the removal works on.
  std::function<void(const std::string& drive_root)> rebuild_menus;
  std::function<void()> refresh_drive;               // the drive data re-read (LoadUSBInfo)
  std::function<void(const std::string&)> ended;     // the end event (UninstallEnded) with its text
};

class TUninstall {
 public:
  // item is copied (a catalogue reload cannot free it under the worker).
  // folders are the raw parts of the item's Uninstall rules, in order; their
  // placeholders are resolved on the worker, once the record is read.
  // drive, when given, is the drive's place the job works on (mount_point
  // is its Path()); the job lets it go when it ends, before the end event.
  TUninstall(const Software& item, std::string mount_point, std::vector<std::string> folders, JobEvents& events,
             UninstallHooks hooks, std::shared_ptr<DrivePlace> drive = nullptr);

  // The removal; runs on the worker thread (or on the caller's). Always ends
  // with exactly one end event: an error stops the work, goes to the critical
  // log and to the report as "Removal stopped: <error>", and the end event
  // still comes.
  void Execute();

  const Software& Item() const { return *item_; }
  const std::vector<std::string>& Folders() const { return folders_; }
  const std::string& DriveRoot() const { return root_; }

 private:
  void Work();
  void RemoveFolder(size_t index, const std::string& raw, const std::string& record, const std::string& image_name,
                    bool image_ok);
  void DeleteFileList(const std::string& rel);
  void GiveSetupFolderBack();
  void RemoveSoftwareEntry();
  void Refresh();
  void OnGui(const std::function<void()>& fn);
  void ReleaseDrive();

  SoftwarePtr item_;
  std::string mount_point_;
  std::string root_;  // mount point + "/"
  std::vector<std::string> folders_;
  WorkerEvents events_;
  UninstallHooks hooks_;
  std::shared_ptr<DrivePlace> drive_;
};

// The window's side of starting a removal (GUI thread).
struct UninstallStart {
  std::string mount_point;                  // the chosen drive's mount point, "" when none
  std::string device;                       // its partition's device ("/dev/sdb1")
  std::function<void()> show_report_tab;    // ImageREPClick
  std::function<void()> disable_controls;   // bars to 0, DisableControls, ResetStatus (WorkMode is "USB" by then)
  std::function<void()> search_drives;      // the drive scan after "No USB ready!"
  std::function<void()> restore_boot_names; // RestoreWindowsBootNames on the drive (empty: the plain function)
};

// The folder list of an item: the blank-separated parts of every rule named
// exactly "Uninstall", in order (placeholders unresolved).
std::vector<std::string> UninstallFolderList(const Software& item);

// StartUninstall: logs, reports "Start to uninstall <name>", checks the drive
// ("No USB ready!" and the drive scan when it is not mounted), takes its place
// for the job (DrivePlace::ForWork; "Removal not started: <why>" in the report
// and a box when it cannot), gives a Windows installer its boot names back
// there, and starts one TUninstall in the registry
// under the name "TUninstall" when the item's rules list any folder. Returns
// the started job (nullptr when none started); the registry's thread holds it
// until its body returns. A worker that cannot start gets "Removal not
// started: <reason>" in the report and the end hook at once, with that text.
std::shared_ptr<TUninstall> StartUninstall(const SoftwarePtr& item, const UninstallStart& start, JobEvents& events,
                                           UninstallHooks hooks, WorkerRegistry& registry);

}  // namespace velno
