// The creation job (the creation thread): one USB drive or ISO image built
// from the selection. A Create command fills it and starts it on a thread of
// the window's WorkerRegistry; the body runs the steps in order
//   extraction (boot files, Extra images, every item's install script)
//   useful software and personal files
//   the drive's inventory (USB)
//   syslinux menus, GRUB2 menus (UEFI menus on, not NTFS)
//   the copy of the temporary tree onto the drive (USB without direct extraction)
//   .disk/info
//   syslinux onto the drive, or the image build
// and reaches the window only through the events of CreateJob. Its end is
// one of USBBuilt, ISOBuilt or ExtractErrorFAT32 (OnUSBBuilt, OnISOBuilt,
// OnExtractError); an error that no step handles ends the job as a failed
// build (Failure() tells which step and error).
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bootmenus/context.h"
#include "core/events.h"
#include "core/held_place.h"
#include "core/process.h"
#include "core/shown_path.h"
#include "creation/create_fs.h"
#include "creation/eager_write_back.h"
#include "creation/job_context.h"

namespace velno {

class IniFile;

class CreationJob : public CreateJob {
 public:
  CreationJob() = default;
  ~CreationJob() override;

  // The catalogue lists the menus and the extraction read (the derived list
  // above all). Start gives the job its own copies of them and of its items,
  // taken on the caller's thread before the body runs: the window stays free
  // to reload or edit its lists (File > Refresh, a language switch) while the
  // job works.
  MenuSources Sources;
  // Re-reads the window's drive data (LoadUSBInfo); run on the GUI thread.
  std::function<void()> RefreshDrives;
  // Enables the drive menu again at the job's end (GUI thread).
  std::function<void()> EnableMenuUSB;
  // For tests that stop the job at a known point (unset in the program):
  // called on the job's thread with each step's name as it starts, and with
  // "records <ID>" after an item's uninstall records, "extracted <ID>" after
  // its install script and "inventory written" before the records settle.
  std::function<void(const std::string&)> AtStep;
  // Whether the drive's changes are written out while the job writes them
  // (the eager write-back below); on in the program, off only where a
  // benchmark compares the job without it.
  bool EagerWriteBackOn = true;

  // Takes the job's own copies (OwnSources, OwnSettings), then starts the
  // body on a thread of the registry ("CreateTh").
  void Start(WorkerRegistry& registry);
  // Takes copies of the settings the body reads (the settings file, with the
  // site address the menus name, and CFG/extra.ini): a setting changed while
  // the job works (the UEFI boot manager, a personal folder added) waits for
  // the next job. Execute takes them itself when Start did not.
  void OwnSettings();
  // Replaces every list Sources points at, and the items the job installs, by
  // copies that the job alone holds.
  void OwnSources();
  // The body on the calling thread.
  void Execute();
  bool Running() const { return running_; }
  // Abort (the program is closing) also deletes a partial image.

  // "<step>: <error>" of an error that ended the job; "" otherwise.
  const std::string& Failure() const { return failure_; }

  // --- steps (public for tests) ---
  bool ExtractSoftware();
  void LayBootFiles(bool uefi);
  void CopyUsefulSoftware();
  void CopyPersonalExtra();
  void BuildMenus();
  void CopyTempTree();
  void WriteDiskInfo();
  bool MakeUSBBootable();
  bool BuildISOImage();

  // Base folder of the plain copies: the drive root with direct extraction,
  // else the temporary tree (always the tree for an image); ends with "/".
  std::string BaseFolder() const;

 private:
  class BootFileStage;
  // The job's own copies of the catalogue lists (Sources points here once
  // OwnSources ran).
  struct OwnedLists {
    SoftwareList av, ut, lnx, win, ex, der;
  } owned_;
  // The settings as OwnSettings took them (taken on the first read when it
  // did not run); throw IniError when the file could not be read.
  struct SettingsCopy {
    std::shared_ptr<const IniFile> ini;
    std::string error;  // why the file could not be read
  };
  SettingsCopy settings_copy_, extra_copy_;
  bool settings_owned_ = false;  // OwnSettings ran for the coming Execute
  void TakeSettings();
  const IniFile& StartSettings();
  const IniFile& StartExtra();
  void Step(const char* name);
  void Checkpoint(const std::string& point) {
    if (AtStep) AtStep(point);
  }
  void RunRules(Software& item, const RuleList& rules, const std::string& folder, const std::string& iso_part,
                const std::string& usb_part, bool windows, bool win_entries, bool derived_entry, bool* failed);
  void NoteContiguous(const Software& item);
  // The working tree (the temporary folder) carries the job's marker from
  // the moment the job emptied it, and the job keeps the record of what it
  // put there (Tree): each step's new entries join it as the step ends.
  // CheckWorkingTree
  // throws when the marker went, a recorded entry went or became a link, or
  // a mount appeared, naming it: the tree changed under the job.
  void MarkWorkingTree();
  void RecordTreeFiles();
  void ForgetTreeFile(const std::string& rel);
  std::string WorkingTreeChange();  // "" while the tree is as the job left it
  void CheckWorkingTree();
  std::string TreeChangeText(const create::TreeRecord::Change& change) const;
  // Where output is built from the record (the copy onto the drive, the
  // image): no mount at or in the tree, and every recorded entry read again.
  void CheckTreeForOutput();
  std::string OutputTreeChange();  // "" when the tree is fit for output, else why not
  std::string TreeMountText() const;  // "" when nothing is mounted at or in the tree
  void UnmarkWorkingTree();
  bool tree_marked_ = false;
  // The working tree held open from the job's emptying of the chosen folder:
  // the chosen folder itself when only root can change it, else a folder of
  // the job's own inside it (kOwnTreeName, made 0700 and closed to 0700
  // again when the job ends: its tools find it opened to all meanwhile).
  // Meanwhile TempFolder is the held folder's ToolPath(), so that whatever
  // the steps, the scripts and the tools write and read lies where only root
  // can change it, however the names above it change; the chosen path
  // (temp_chosen_) names it in messages and comes back when the job ends.
  HeldFolder tree_;
  std::string temp_chosen_;
  std::string tree_shown_;  // the tree's path for messages
  // In a place that another account's link led to, the tree is a new folder
  // of the job's own (no folder there is taken by its name), removed again
  // from tree_parent_ when the job ends.
  HeldFolder tree_parent_;
  std::string tree_made_;
  ShownAs tree_as_;          // what the messages read for TempFolder meanwhile
  // chosen: the temporary folder as the job's emptying walked and held it.
  void HoldWorkingTree(HeldFolder chosen);
  void ReleaseWorkingTree();
  const std::string& ShownTemp() const { return tree_ ? temp_chosen_ : TempFolder; }
  // The drive's inventory, its backup and the uninstall record as they were
  // before the inventory step of a job that copies its working tree onto the
  // drive (nullopt: the file was not there). Put back when the job stops
  // before the tree reached the drive: the inventory lists no item whose
  // files are not there.
  struct DriveRecords {
    bool kept = false;
    std::optional<std::string> inventory, backup, record;
  } records_before_;
  bool tree_copied_ = false;
  void KeepDriveRecords();
  void PutBackDriveRecords();
  void FullBars();
  void End();
  // Whether sudo asks for a password, probed once per job (at its start when
  // it writes a drive, so that the probe runs beside the extraction); a job
  // that runs as root never asks.
  std::shared_future<bool> sudo_asks_;
  void StartSudoProbe();
  // Runs program as root: through sudo, or itself (found on sudo's secure
  // path) when the job already runs as root.
  ProcessResult Root(const std::string& program, const std::vector<std::string>& args);
  std::string RemountPartition();
  // "" when the drive's boot record can start syslinux, else why not.
  std::string EnsureBootRecord();
  // Runs a child program that Abort can end.
  int RunChild(const std::string& program, const std::vector<std::string>& args);

  std::atomic<bool> running_{false};
  std::string step_;
  std::string failure_;
  // The image's folder, walked by the link rule and held from the job's
  // start: the image is made, renamed and removed only through it.
  HeldFolder image_folder_;
  // Walks and holds the folder of ISOFileName; throws (nothing written yet)
  // when the rule refuses it.
  void HoldImageFolder();
  // The drive's file system, held from the job's start for its flush.
  create::HeldFileSystem drive_fs_;
  // Writes the drive's changes out while the job writes it (from the first
  // write onto the drive until syslinux runs).
  create::EagerWriteBack write_back_;
  // Flushes the drive's file system; throws when the drive did not take the data.
  void FlushDrive();
  // Unmounts the job's own mount of the drive (DriveMount), if it has one.
  void ReleaseDriveMount();
  // The private folder where the boot files' archiver run also left the
  // programs the last step runs (StagedTool); removed at the job's end.
  std::string staged_tools_;
  std::string StagedTool(const std::string& rel) const;
  void DropStagedTools();
};

// The disk that holds a partition device ("/dev/sdb1" -> "/dev/sdb",
// "/dev/loop3p1" -> "/dev/loop3") and the partition's number; false when the
// device names no numbered partition.
bool SplitPartitionDevice(const std::string& partition, std::string* disk, int* number);

// What the boot record of a disk with an MBR partition table needs: boot code
// (bytes 0 to 439 are all zero) and the active marks (partition `number`
// active, every other entry not). A protective MBR in front of a GPT (an entry
// of type 0xEE) is never to be mended.
struct BootRecordNeeds {
  bool boot_code = false;
  bool active = false;
  bool mbr = false;  // the sector carries the 55 AA signature
  bool gpt = false;  // a protective MBR: the disk's table is a GPT
};
BootRecordNeeds CheckBootRecord(const std::string& sector, int number);

// The first sector with what CheckBootRecord found missing put right:
// `boot_code` (440 bytes, or empty to keep the sector's) in front, partition
// `number` marked active and every other entry's active mark cleared. The
// disk signature and the partition entries stay as they are.
std::string MendBootRecord(const std::string& sector, int number, const std::string& boot_code);

}  // namespace velno
