// The drive tools as the main window's handlers call them. Each method is one
// user command (or one step that a command and a job's end share); it runs on
// the GUI thread, shows its results through DriveView and JobEvents, asks the
// user through the Ui port, calls the other subsystems through Services
// (catalogue tabs, creation, boot menus), and starts the worker jobs (format,
// digests, disc jobs) on the window's WorkerRegistry, whose events come back
// through JobEvents::Synchronize.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drives/burner.h"
#include "core/events.h"
#include "core/job_events.h"
#include "core/services.h"
#include "drives/drive_view.h"
#include "drives/format.h"
#include "drives/hash.h"
#include "drives/qemu.h"
#include "drives/selftest.h"
#include "drives/usb_info.h"

namespace velno {

class DriveController {
 public:
  // services: the other subsystems (default: the null stand-ins); workers: the
  // registry the jobs run on (default: one the controller owns).
  DriveController(DriveView& view, JobEvents& events, Services& services = NullServices(),
                  WorkerRegistry* workers = nullptr);
  // Waits for running jobs. The window must destroy the controller while its
  // Synchronize still runs functions (or runs them at once), since a job may
  // be waiting in one.
  ~DriveController();
  DriveController(const DriveController&) = delete;
  DriveController& operator=(const DriveController&) = delete;

  // --- drives ---
  // The drive scan (searchUSBClick): lists, loads, mounts and shows the first drive.
  void SearchDrives();
  // Re-reads the data of the listed drives without scanning (LoadUSBInfo).
  void LoadUSBInfo();
  // Shows the drive the drive box selects, or clears the panel (USBComboChange).
  void ShowSelectedDrive();
  void RefreshUSBDrive() { ShowSelectedDrive(); }
  // The selected record, or nullptr when the drive box shows "USB" or nothing.
  const USB_info* SelectedDrive() const;
  const std::vector<USB_info>& Drives() const { return drives_; }
  // TFormMain.DriveTotal and DriveUsed of the shown drive.
  int64_t DriveTotal() const { return drive_total_; }
  int64_t DriveUsed() const { return drive_used_; }

  // --- formatting and repairs ---
  // "Format USB": confirms, refuses system partitions, starts the format job;
  // the job's end checks the result, rescans and reports. False when no job started.
  bool FormatSelected();
  bool FormatRunning() const { return format_job_ && format_job_->Running(); }
  // "Format persistence": the file (a dialog when empty) becomes ext2.
  bool FormatPersistence(const std::string& file = {});
  // "Update menu": rebuilds the boot menus of a drive that carries VELNO/software.xml.
  void UpdateMenu();

  // --- QEMU and virtual disks ---
  // "Test USB": boots the selected drive. False when no machine started.
  bool TestBootDrive();
  // "Test ISO": boots an image (a dialog when path is empty).
  bool TestBootImage(const std::string& path = {});
  bool TestBootRunning() const { return qemu_.Running(); }
  QemuSession& Qemu() { return qemu_; }
  void StopTestBoot() { qemu_.Stop(); }
  // The virtual-disk builder's Save (a save dialog when file is empty).
  bool CreateVirtualDisk(const std::string& format, const std::string& size_entry, const std::string& file = {});

  // --- optical discs ---
  void DetectBurners();                          // "Search Burner"
  void DetectBurner(const std::string& device);  // drive check, then media check
  void ReadMediaInfo(const std::string& device); // "Check media info" (with BurnerDevice)
  void ReadBurnSpeeds(const std::string& device, const std::string& media_class);
  bool EraseDisc();                              // "Erase"
  bool BurnImage(const std::string& path = {});  // "Burn ISO" (a dialog when path is empty)

  // --- digests and image checks ---
  bool ComputeHashes(const std::string& file = {});       // "Check image Hash"
  bool CompareHashWithText(const std::string& file = {}); // "Compare image Hash with text"
  bool CompareTwoImages(const std::string& first = {}, const std::string& second = {});
  bool CheckImageIntegrity(const std::string& file = {}); // "Check ISO integrity"

  // --- tool self-test ---
  bool RunSelfTest(const SelfTests& tests);
  // "Check functions": the creation service's tests and the given wget check.
  bool RunSelfTest(std::function<bool()> wget);

  // Waits until every worker job has ended (tests, program end).
  void WaitForJobs();

 private:
  void EnsurePassword();
  void FormatEnded(const FormatOutcome& outcome);
  void EraseEnded();
  void BurnEnded();
  std::string ImageFolderForDialogs(const std::string& section, const std::string& key);
  void StartHash(std::unique_ptr<THash> job);

  DriveView& view_;
  JobEvents& events_;
  Services& services_;
  std::unique_ptr<WorkerRegistry> own_workers_;
  WorkerRegistry& workers_;
  std::vector<USB_info> drives_;
  int64_t drive_total_ = 0, drive_used_ = 0;

  std::unique_ptr<TExec> format_job_;
  std::string formatting_device_;
  std::unique_ptr<BurnedTh> disc_job_;
  std::vector<std::unique_ptr<THash>> hash_jobs_;
  QemuSession qemu_;
  BurnerControls burner_controls_;
};

}  // namespace velno
