// The drive tools on the main window: the drive box, the drive panel, the
// usage bar, the burner panel and the drive, disc, image and QEMU commands of
// the menus and the command buttons, all driven by one DriveController.
//
// DriveWindowBinding is made right after the main window and lives until just
// before it goes. It installs itself as the window's drive service
// (Services::drives) and puts the previous one back when it goes. Its
// destructor waits for running jobs (format, disc, digests) while the GUI
// loop keeps turning, and drops the jobs' late events, so that a job waiting
// for the window is never left hanging.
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

// The persistence-size dialog TSetPersistence for an item, shown modally with
// the owner disabled meanwhile. Returns the size and overwrite flag the user
// saved, or nullopt when the dialog was cleared or closed. The hand-over file
// CFG/persistence.txt is left in place for the selection's own reader.
std::optional<PersistenceRecord> AskPersistenceSize(Gtk::Window* owner, const Software& item);

// What the drive tools call in subsystems that are not part of the window
// (drive creation, boot menus, catalogue tabs). An empty entry does nothing;
// the owners fill them in when they join the window.
struct DriveHooks {
  std::function<void()> LoadInstalledItems;      // marks the items found on the chosen drive
  std::function<void()> RemoveInstalledFilter;   // takes the "Installed" state filter away
  std::function<void()> ReapplyCategoryFilters;  // the catalogue tabs' category filters
  std::function<void()> BuildSyslinuxMenu;       // boot-menu rebuilds of the chosen drive
  std::function<void()> BuildGrubEfiMenu;
  // The tool self-test ("Check functions"); the wget test is preset, the
  // others belong to drive creation (an unset test counts as failed).
  SelfTests self_tests;
};

class DriveWindowBinding {
 public:
  DriveWindowBinding(TFormMain& window, Services& services, EventLoop& loop);
  ~DriveWindowBinding();
  DriveWindowBinding(const DriveWindowBinding&) = delete;
  DriveWindowBinding& operator=(const DriveWindowBinding&) = delete;

  DriveController& Controller() { return *controller_; }
  DriveService& Service();
  DriveHooks& Hooks() { return hooks_; }

 private:
  class View;
  class Events;
  class DrivesService;
  friend class View;
  friend class Events;
  friend class DrivesService;

  void BindCommands();
  DriveServices MakeServices();
  // Runs a dialog modally with the main window disabled meanwhile.
  void RunModal(const std::function<void()>& show);
  void BuildVirtualDisk();
  void OpenImageFolder();
  void ShowShutdownCountdown();
  void ShowHashResult(const std::string& file, const std::string& md5, const std::string& sha1);

  TFormMain& window_;
  Services& services_;
  EventLoop& loop_;
  DriveService* previous_service_ = nullptr;
  DriveHooks hooks_;
  std::unique_ptr<View> view_;
  std::unique_ptr<Events> events_;
  std::unique_ptr<DrivesService> service_;
  std::unique_ptr<DriveController> controller_;
  std::vector<sigc::connection> connections_;
  std::atomic<bool> closing_{false};
  bool filling_drive_box_ = false;
};

}  // namespace velno::ui
