// The drive tools on the main window: the drive box, the drive panel, the
// usage bar, the burner panel and the drive, disc, image and QEMU commands of
// the menus and the command buttons, all driven by one DriveController.
//
// DriveWindowBinding is made right after the main window and lives until just
// before it goes. It installs itself as the window's drive service
// (Services::drives) and puts the previous one back when it goes. Its jobs
// report through the window's job road and run on the window's workers. Its
// destructor closes the job road (late events are dropped) and waits for
// running jobs (format, disc, digests) while the GUI loop keeps turning, so
// that a job waiting for the window is never left hanging.
#pragma once

#include <gtkmm.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/events.h"
#include "core/services.h"
#include "core/software.h"
#include "drives/controller.h"
#include "drives/dialogs.h"

namespace velno::ui {

class TFormMain;

class DriveWindowBinding {
 public:
  DriveWindowBinding(TFormMain& window, Services& services, WorkerRegistry& workers);
  ~DriveWindowBinding();
  DriveWindowBinding(const DriveWindowBinding&) = delete;
  DriveWindowBinding& operator=(const DriveWindowBinding&) = delete;

  DriveController& Controller() { return *controller_; }
  DriveService& Service();

 private:
  class View;
  class DrivesService;
  friend class View;
  friend class DrivesService;

  void BindCommands();
  // Runs a dialog modally with the main window disabled meanwhile.
  void RunModal(const std::function<void()>& show);
  void BuildVirtualDisk();
  void OpenImageFolder();
  void ShowShutdownCountdown();
  void ShowHashResult(const std::string& file, const std::string& md5, const std::string& sha1);

  TFormMain& window_;
  Services& services_;
  DriveService* previous_service_ = nullptr;
  std::unique_ptr<View> view_;
  std::unique_ptr<DrivesService> service_;
  std::unique_ptr<DriveController> controller_;
  std::vector<sigc::connection> connections_;
  std::atomic<bool> closing_{false};
  bool filling_drive_box_ = false;
};

}  // namespace velno::ui
