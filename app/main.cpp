// The program's entry: the GTK application, the translator with the start-up
// language, the main window with its start-up, and the event loop.
#include <gtkmm.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "catalogue/ui/catalogue_service.h"
#include "catalogue/ui/dialog_insert_text.h"
#include "catalogue/ui/dialogs_binding.h"
#include "catalogue/ui/tabs.h"
#include "core/events.h"
#include "core/globals.h"
#include "core/services.h"
#include "core/translator.h"
#include "core/ui/gtkloop.h"
#include "core/ui/gtkui.h"
#include "core/ui/mainwindow.h"
#include "core/ui/po_reader.h"
#include "drives/ui/window_binding.h"

namespace {

// The folder of the executable, without a trailing "/".
std::string ExecutableFolder(const char* argv0) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string exe;
  if (n > 0) {
    exe.assign(buf, static_cast<size_t>(n));
  } else if (argv0 && ::realpath(argv0, buf)) {
    exe = buf;
  }
  size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : exe.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  Gtk::Main kit(argc, argv);
  Glib::set_application_name("VELNO");

  velno::ui::GtkUi ui;
  velno::ui::GtkEventLoop loop;
  velno::SetGuiLoop(&loop);
  velno::WorkerRegistry workers;

  const std::string folder = ExecutableFolder(argc > 0 ? argv[0] : nullptr);
  velno::ProgramFolder = folder;
  velno::Translator translator(velno::ui::ReadPoFile);
  velno::SetTranslator(&translator);
  // The start-up language: "--lang"/"-l" or LANG, taken only as a plain code.
  const std::string code = velno::StartupLanguage(args, std::getenv("LANG"));
  if (!code.empty()) translator.Apply(code);

  velno::Services& services = velno::NullServices();
  velno::ui::GtkCatalogueService catalogue(services);
  services.catalogue = &catalogue;
  {
    velno::ui::TFormMain window(services, ui, workers, loop);
    // The drive tools: the drive service of the window until the window goes.
    velno::ui::DriveWindowBinding drives(window, services, loop);
    catalogue.AttachWindow(window);
    velno::ui::BindCatalogueDialogs(window, catalogue.Model());
    // What the drive tools ask of the catalogue tabs after a format and when no drive is shown.
    drives.Hooks().RemoveInstalledFilter = [&catalogue] {
      if (velno::ui::CatalogueTabs* tabs = catalogue.Tabs()) tabs->RemoveInstalledFilter();
    };
    drives.Hooks().ReapplyCategoryFilters = [&catalogue, &window] {
      using Tab = velno::CatalogueTab;
      velno::ui::CatalogueTabs* tabs = catalogue.Tabs();
      if (!tabs) return;
      for (Tab tab : {Tab::Antivirus, Tab::Utility, Tab::Linux, Tab::Windows}) tabs->Rebuild(tab);
      if (Gtk::MenuItem* extra = window.MenuItem("MenuExtra"); extra && extra->is_sensitive()) {
        tabs->Rebuild(Tab::Extra);
        tabs->Rebuild(Tab::SoftEng);
      }
    };
    window.FormCreate(folder);
    // The text-input dialog of the main block (the menus open their own).
    velno::ui::TInsertText InsertText(&window);
    window.show();
    Gtk::Main::run(window);
    catalogue.DetachWindow();
  }
  // The window has closed: no worker may wait for it any longer.
  loop.Close();
  workers.JoinAll();
  velno::SetGuiLoop(nullptr);
  velno::SetTranslator(nullptr);
  return 0;
}
