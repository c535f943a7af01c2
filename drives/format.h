// Formatting a drive partition as FAT32 (the worker TExec), the guard that
// keeps the running system's partitions out of reach, and the persistence-file
// format.
#pragma once

#include <functional>
#include <string>

#include "core/job.h"
#include "core/job_events.h"

namespace velno {

// True when the running system uses the device: it is mounted at "/", "/boot",
// "/boot/efi" or "/home", or it is an active swap area. Devices are compared
// by their device numbers, so another name for the same partition counts too.
bool IsSystemPartition(const std::string& device);

// Outcome of one format job.
struct FormatOutcome {
  std::string device;
  std::string unit_name;      // the label text shown in messages ("No Label" when none)
  std::string mount_folder;   // where the job mounted the fresh file system
  bool format_ok = false;     // mkfs ended with status 0
  bool refused = false;       // the device is a system partition: nothing was run
};

// Whether a finished format left a clean, mounted file system: mkfs succeeded,
// the folder is a mount point, and it holds no file.
bool FormatSucceeded(const FormatOutcome& outcome);

// The format job: unmounts the device, formats it as FAT32 with the volume
// label "VELNO", mounts it again at the first free mount folder (umask=0,
// uid=nobody), and then raises its end event on the GUI thread.
class TExec final : public Job {
 public:
  using EndEvent = std::function<void(const FormatOutcome&)>;
  static constexpr const char* kName = "TExec";
  TExec(std::string device, std::string unit_name, JobEvents& events, EndEvent on_format_ended);
  ~TExec() override;  // waits for the job

 protected:
  void Body() override;

 private:
  FormatOutcome outcome_;
  WorkerEvents events_;
  EndEvent on_format_ended_;
};

// Formats a persistence file as ext2 (mke2fs -F -L <name without folder and
// extension> <file>, as root). Returns true when mke2fs succeeded.
bool FormatPersistenceFile(const std::string& file);

}  // namespace velno
