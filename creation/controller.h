// Drive and image creation as the main window's handlers call it: Create USB
// and Create ISO (checks, questions, self-tests, the split of the selection
// and the start of the creation job), the job's three end steps (USBBuilt,
// ISOBuilt, ExtractErrorFAT32), the end step of an item's removal
// (UninstallEnded), the installed-items loader and the self-tests.
// Every method runs on the GUI thread; the window is reached through
// CreationView and the job road JobEvents, the user through the Ui port.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "catalogue/catalogue.h"
#include "core/events.h"
#include "core/job_events.h"
#include "core/services.h"
#include "core/usb_info.h"
#include "creation/create_job.h"
#include "creation/create_summary.h"
#include "creation/installed.h"
#include "creation/selftests.h"

namespace velno {

// What the window shows and holds for creation (GUI thread).
class CreationView {
 public:
  virtual ~CreationView() = default;
  virtual std::string DriveBoxText() const = 0;   // USBCombo ("USB" when no drive is listed)
  virtual std::string DeviceText() const = 0;     // DeviceUSB_Edit
  virtual std::string TempFolder() const = 0;     // TFormMain.TempFolder (no trailing "/")
  virtual std::string WindowTitle() const = 0;    // the caption without progress
  virtual void SetCaption(const std::string& caption) = 0;
  // "No USB ready!": the drive box back to "USB", the drive panel emptied,
  // the usage bar at 0 of 100, the drive commands and ImageTestUSB disabled
  // (ShapeTestUSB without fill).
  virtual void ClearDrivePanel() = 0;
  // The colour ($BBGGRR) of ShapeSearchUSB, the drive-search button's shape.
  virtual void SetSearchUSBColour(uint32_t bgr) = 0;
  virtual void ResetStatus() = 0;
  virtual void ShowReportPage() = 0;
  virtual void ClearReport() = 0;
  virtual void SetStatusCaption(const std::string& text) = 0;  // caption and hint of Status
  virtual void DisableControls() = 0;
  virtual void EnableControls() = 0;
  virtual void EnableMenuUSB(bool enabled) = 0;
  // Option menu items.
  virtual bool CompanionOn() const = 0;       // MenuUSBDisabKestrun enabled and not checked
  virtual bool EfiMenuOn() const = 0;         // MenuUSBEFI enabled and checked
  virtual bool PersistenceOn() const = 0;     // MenuUSBPersistenceOn checked
  virtual bool ShutdownAfterUSB() const = 0;  // the shutdown option of USB jobs
  virtual bool ShutdownAfterISO() const = 0;
  virtual SelectionCounts Counts() const = 0;  // the tabs' counters
  virtual void ShowShutdownCountdown() = 0;
};

// What creation takes from the other subsystems; unset members do nothing.
struct CreationServices {
  std::function<const USB_info*()> chosen_drive;  // DriveService::ChosenDrive
  std::function<void()> refresh_chosen_drive;     // re-read the chosen drive (RefreshUSBDrive)
  std::function<void()> load_usb_info;            // re-read the drive data (LoadUSBInfo)
  std::function<void()> remove_installed_filter;  // the tabs' "Installed" state entries go
  InstalledItemsView* installed_view = nullptr;   // the tabs' marks
};

class CreationController {
 public:
  CreationController(CreationView& view, JobEvents& events, Catalogue& catalogue, WorkerRegistry& registry,
                     CreationServices services = {});
  // Ends and waits for a running job.
  ~CreationController();
  CreationController(const CreationController&) = delete;
  CreationController& operator=(const CreationController&) = delete;

  // The two commands (creaUSB/MenuUSBCrea, creaISO/MenuISOCrea). False when no job started.
  bool CreateUSB();
  bool CreateISO();

  // The job's end steps.
  void USBBuilt(bool direct_extraction);
  void ISOBuilt(const std::string& image);
  void ExtractErrorFAT32();

  // The end of an item's removal (the removal job's end event): the bars back
  // to 0 of 100, the status emptied, the controls back, the caption restored,
  // the chosen drive re-read (its marks with it) and text in panel 1.
  void UninstallEnded(const std::string& text);

  // Marks the items found on the chosen drive (the drive box's choice).
  void LoadInstalledItems();
  bool SelfTest(CreationSelfTest test);

  bool JobRunning() const { return job_ && job_->Running(); }
  CreationJob* Job() { return job_.get(); }
  // The program is closing: the job's child program ends, the job stops.
  void Abort();
  void WaitForJob();

  // Runs before a started job's body (tests adjust the job here).
  std::function<void(CreationJob&)> before_start;

 private:
  const USB_info* ReadyDrive() const;
  SelfTestTarget Target() const;
  SelfTestOutput Output();
  bool StartJob(std::unique_ptr<CreationJob> job, bool usb);
  void SplitSelection(CreationJob& job, const char* not_section, const char* not_value, const std::string& target,
                      bool* companion);
  void Guarded(const char* name, const std::string& arg);

  // The job's events take the job road: each runs through JobEvents::Synchronize.
  class RoadLoop : public EventLoop {
   public:
    explicit RoadLoop(JobEvents& events) : events_(events) {}
    void Sync(const std::function<void()>& fn) override { events_.Synchronize(fn); }
    void Post(std::function<void()> fn) override { events_.Synchronize(fn); }
    bool OnGuiThread() const override { return false; }
    void Close() override {}

   private:
    JobEvents& events_;
  };

  CreationView& view_;
  JobEvents& events_;
  RoadLoop road_{events_};
  Catalogue& catalogue_;
  WorkerRegistry& registry_;
  CreationServices services_;
  std::unique_ptr<CreationJob> job_;
  bool failed_end_ = false;
  // While Create USB checks and prepares the drive: its place for the job
  // (drives/drive_scan.h), where the self-tests and the first writes go.
  std::shared_ptr<JobDriveMount> drive_mount_;
};

}  // namespace velno
