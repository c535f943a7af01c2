// Drive and image creation on the main window: the Create USB and Create ISO
// buttons and menu items, the job's end steps, the installed-items marks of
// the catalogue tabs, and the window's creation service (Services::creation),
// all driven by one CreationController.
//
// CreationWindowBinding is made after the catalogue and drive bindings and
// goes before them. It installs itself as the window's creation service and
// puts the previous one back when it goes; its destructor ends a running
// job's child program and waits for the job while the GUI loop keeps turning.
#pragma once

#include <gtkmm.h>

#include <memory>
#include <vector>

#include "core/events.h"
#include "core/services.h"
#include "creation/controller.h"

namespace velno::ui {

class TFormMain;

class CreationWindowBinding {
 public:
  CreationWindowBinding(TFormMain& window, Services& services, WorkerRegistry& workers);
  ~CreationWindowBinding();
  CreationWindowBinding(const CreationWindowBinding&) = delete;
  CreationWindowBinding& operator=(const CreationWindowBinding&) = delete;

  CreationController& Controller() { return *controller_; }
  CreationService& Service();

 private:
  class View;
  class Marks;
  class Creation;

  void BindCommands();

  TFormMain& window_;
  Services& services_;
  WorkerRegistry& workers_;
  CreationService* previous_service_ = nullptr;
  std::unique_ptr<Catalogue> spare_model_;  // when the window has no catalogue model
  std::unique_ptr<View> view_;
  std::unique_ptr<Marks> marks_;
  std::unique_ptr<Creation> service_;
  std::unique_ptr<CreationController> controller_;
  std::vector<sigc::connection> connections_;
};

}  // namespace velno::ui
