// The program's entry: the order in which the program's parts are made and
// joined to the main window, its start-up, the event loop, and the order in
// which they go. What each part does lives in that part.
#include <gtkmm.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "bootmenus/service.h"
#include "catalogue/ui/catalogue_service.h"
#include "catalogue/ui/dialog_insert_text.h"
#include "catalogue/ui/dialogs_binding.h"
#include "core/events.h"
#include "core/globals.h"
#include "core/housekeeping.h"
#include "core/launch.h"
#include "core/root_environment.h"
#include "core/services.h"
#include "core/startup.h"
#include "core/translator.h"
#include "core/ui_port.h"
#include "core/ui/gtkloop.h"
#include "core/ui/gtkui.h"
#include "core/ui/mainwindow.h"
#include "core/ui/po_reader.h"
#include "downloads/ui/download_binding.h"
#include "downloads/ui/update_binding.h"
#include "downloads/update_journal.h"
#include "creation/ui/window_binding.h"
#include "drives/ui/window_binding.h"

int main(int argc, char** argv) {
  // Before any library starts: a root run opens no file another account named.
  velno::ClearLibraryFileVariablesForRoot();
  std::vector<std::string> args(argv, argv + argc);
  Gtk::Main kit(argc, argv);
  Glib::set_application_name("VELNO");

  velno::ui::GtkUi ui;
  velno::ui::GtkEventLoop loop;
  velno::SetGuiLoop(&loop);
  velno::WorkerRegistry workers;

  const std::string folder = velno::ExecutableFolder(argc > 0 ? argv[0] : nullptr);
  velno::ProgramFolder = folder;
  // Before anything in the program folder is read or written: as root, the
  // folder's check (the start tells the user what it found).
  const bool folder_passed = !velno::SettleProgramFolder(folder);
  // A file of the start-up that cannot be read (a folder in its place, no
  // permission) ends the program in the fatal form of the start-up checks.
  velno::Translator translator(velno::ui::ReadPoFile);
  try {
    // An update cut short by a kill is undone before any file of the program
    // folder (settings, translations, catalogues) is read; root undoes
    // nothing in a folder another account can change.
    const std::string interrupted_update = folder_passed ? velno::RestoreInterruptedUpdates() : std::string();
    if (!interrupted_update.empty()) velno::ShowMessage(interrupted_update);
    velno::SetTranslator(&translator);
    velno::ApplyStartupLanguage(translator, args, std::getenv("LANG"), velno::StoredLanguage());
  } catch (...) {
    velno::EndStartupOnFault(std::current_exception());
  }

  velno::Services& services = velno::NullServices();
  velno::ui::GtkCatalogueService catalogue(services);
  services.catalogue = &catalogue;
  bool exit_requested = false;
  // The window and the bindings read settings as they are made: a file that
  // cannot be read there ends the program in the same fatal form as the
  // start-up's own reads, never with an abort.
  bool started = false;
  try {
    velno::ui::TFormMain window(services, ui, workers, loop);
    // Each binding installs its service into the window's services until it goes.
    velno::ui::DriveWindowBinding drives(window, services, workers);
    velno::BootMenusBinding bootmenus(services, catalogue, window.Jobs());
    velno::ui::DownloadWindowBinding downloads(window, services, workers, loop);
    velno::ui::CreationWindowBinding creation(window, services, workers);
    velno::ui::UpdateWindowBinding updates(window, services, workers, loop);
    catalogue.AttachWindow(window);
    velno::ui::BindCatalogueDialogs(window, catalogue.Model());
    try {
      window.FormCreate(folder);
    } catch (...) {
      velno::EndStartupOnFault(std::current_exception());
    }
    started = true;
    // The text-input dialog of the main block (the menus open their own).
    velno::ui::TInsertText InsertText(&window);
    window.show();
    Gtk::Main::run(window);
    // The window has closed or Exit was confirmed: nothing starts any more,
    // and the bindings below wait for their running jobs as they go.
    window.LoopEnded();
    exit_requested = window.ExitRequested();
    catalogue.DetachWindow();
  } catch (...) {
    if (started) throw;
    velno::EndStartupOnFault(std::current_exception());
  }
  // The window has closed: no worker may wait for it any longer.
  loop.Close();
  workers.JoinAll();
  // What this root run made in a program folder of the person who started it is his.
  velno::GiveProgramPlacesToStarter();
  if (exit_requested) velno::DeleteHandOverFiles();
  velno::SetGuiLoop(nullptr);
  velno::SetTranslator(nullptr);
  return 0;
}
