#include "catalogue/ui/dialogs_binding.h"

#include <exception>
#include <functional>
#include <string>

#include "catalogue/ui/dialog_extra.h"
#include "catalogue/ui/dialog_extra_item.h"
#include "catalogue/ui/dialog_insert_text.h"
#include "catalogue/ui/dialog_other.h"
#include "catalogue/ui/dialog_win.h"
#include "catalogue/ui/dialog_port.h"
#include "core/globals.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/ui/mainwindow.h"
#include "core/ui/modal.h"
#include "core/ui_port.h"

namespace velno::ui {

namespace {

// The fixed entries at the head of each submenu; element entries follow them.
struct Submenu {
  const char* name;
  size_t fixed;
};
constexpr Submenu kItemMenu{"MenuExtraItemMenu", 1};
constexpr Submenu kFolders{"MenuExtraFolder", 3};
constexpr Submenu kFiles{"MenuExtraFile", 3};

Gtk::Menu* SubmenuOf(TFormMain& window, const char* name) {
  Gtk::MenuItem* item = window.MenuItem(name);
  return item ? item->get_submenu() : nullptr;
}

// A menu command: a failure of its file work is logged and shown, and the
// window goes on.
void Guarded(const std::string& what, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    WriteLog("%s: %s", {what, e.what()});
    ShowMessage(e.what());
  }
}

void FillSubmenu(TFormMain& window, ExtraContent& extra, const Submenu& sub,
                 const std::vector<ExtraMenuEntry>& entries) {
  Gtk::Menu* menu = SubmenuOf(window, sub.name);
  if (!menu) return;
  std::vector<Gtk::Widget*> children = menu->get_children();
  for (size_t i = sub.fixed; i < children.size(); ++i) {
    menu->remove(*children[i]);
    delete children[i];
  }
  for (const ExtraMenuEntry& e : entries) {
    // The caption is the user's text: shown as it is, no mnemonic.
    auto* item = Gtk::manage(new Gtk::MenuItem(e.caption, false));
    item->set_tooltip_text(e.hint);
    const ExtraMenuEntry entry = e;
    TFormMain* w = &window;
    ExtraContent* x = &extra;
    item->signal_activate().connect([w, x, entry] {
      // The entry's own menu is redrawn: let the activation finish first.
      Glib::signal_idle().connect_once([w, x, entry] {
        Guarded("Extra menu", [&] {
          switch (entry.kind) {
            case ExtraMenuEntry::Kind::ItemMenu: x->RemoveItemMenu(entry.caption); break;
            case ExtraMenuEntry::Kind::Folder: x->RemovePersonalFolder(entry.caption); break;
            case ExtraMenuEntry::Kind::File: x->RemovePersonalFile(entry.caption); break;
            case ExtraMenuEntry::Kind::Folder2p:
            case ExtraMenuEntry::Kind::File2p: x->RemoveSecondPartition(entry.caption); break;
          }
        });
        RedrawExtraMenu(*w, *x);
      });
    });
    menu->append(*item);
    item->show();
  }
}

void SettingsDialog(TFormMain& window, const char* mode) {
  RunWithWindowDisabled(window, [&] {
    TInsertText dialog(&window, mode);
    dialog.ShowModal();
  });
}

}  // namespace

void RunWithWindowDisabled(TFormMain& window, const std::function<void()>& dialog) { ui::RunModal(window, dialog); }

void RedrawExtraMenu(TFormMain& window, ExtraContent& extra) {
  FillSubmenu(window, extra, kItemMenu, extra.ItemMenuEntries());
  FillSubmenu(window, extra, kFolders, extra.FolderEntries());
  FillSubmenu(window, extra, kFiles, extra.FileEntries());
  if (Gtk::MenuItem* m = window.MenuItem("MenuExtraResetmenu")) m->set_sensitive(extra.ResetMenuEnabled());
  if (Gtk::MenuItem* m = window.MenuItem("MenuExtraResetFile")) m->set_sensitive(extra.ResetFilesEnabled());
}

void BindCatalogueDialogs(TFormMain& window, Catalogue& catalogue) {
  TFormMain* w = &window;
  Catalogue* c = &catalogue;

  // ---- the catalogue tabs' dialogs (the tabs disable the window and reload)
  CatalogueDialogs& dialogs = CatalogueDialogPort();
  dialogs.add_extra_item = [w](const std::vector<std::string>& names) { TFormExtra(w, names).ShowModal(); };
  dialogs.modify_extra_item = [w](const std::vector<std::string>& names, const SoftwarePtr& item) {
    if (item) TFormExtra(w, names, *item).ShowModal();
  };
  dialogs.add_useful_software = [w] {
    ActiveFileKey = DataKey;
    TFormOther(w).ShowModal();
  };
  dialogs.add_windows_image = [w](const SoftwarePtr& base) { TFormWIN(w, base).ShowModal(); };
  dialogs.change_name = [w](const std::string& mode, const SoftwarePtr& item) {
    TInsertText(w, mode, item).ShowModal();
  };

  // ---- the text-input dialog's settings modes
  window.OnMenu("MenuISOTimeout", [w] { SettingsDialog(*w, "ISO"); });
  window.OnMenu("MenuUSBTimeout", [w] { SettingsDialog(*w, "USB"); });
  window.OnMenu("MenuQEMUSetRAM", [w] { SettingsDialog(*w, "memoryRAM"); });
  window.OnMenu("MenuDownProxyParam", [w] { SettingsDialog(*w, "proxy"); });

  // ---- the Extra menu
  auto extra_command = [w, c](const char* item, std::function<void(ExtraContent&)> fn) {
    w->OnMenu(item, [w, c, item, fn] {
      Guarded(item, [&] { fn(c->Extra()); });
      RedrawExtraMenu(*w, c->Extra());
    });
  };
  // "Add Extra ISO" is the Extra tab's Add button.
  window.OnMenu("MenuExtraAdd", [w, c] {
    if (auto* add = dynamic_cast<Gtk::Button*>(w->Control("ExAdd"))) {
      add->clicked();
      return;
    }
    RunWithWindowDisabled(*w, [&] { TFormExtra(w, ExtraDerivedNames(c->ListaSoftDER)).ShowModal(); });
    c->LoadExtraList();
  });
  extra_command("MenuExtraLoadMenuCFG", [](ExtraContent& x) { x.LoadMenuIsolinux(); });
  extra_command("MenuExtraLoadMenuLST", [](ExtraContent& x) { x.LoadMenuGrub4dos(); });
  extra_command("MenuExtraResetmenu", [](ExtraContent& x) { x.ResetExtraMenu(); });
  extra_command("MenuExtraAddFolder", [](ExtraContent& x) { x.AddPersonalFolder(); });
  extra_command("MenuExtraAddFile", [](ExtraContent& x) { x.AddPersonalFile(); });
  extra_command("MenuExtraResetFile", [](ExtraContent& x) { x.ResetPersonalFiles(); });
  extra_command("MenuExtraAddItemMenu", [w](ExtraContent& x) {
    // The custom entries are rebuilt from the file whether the dialog saved or not.
    RunWithWindowDisabled(*w, [&] { TFormExtraItem(w).ShowModal(); });
    x.RebuildItemMenu();
  });

  // The menu mirrors the file: drawn once the start-up has loaded it, and
  // again whenever it opens.
  if (Gtk::Menu* menu = SubmenuOf(window, "MenuExtra"))
    menu->signal_show().connect([w, c] { RedrawExtraMenu(*w, c->Extra()); });
  Glib::signal_idle().connect_once([w, c] { RedrawExtraMenu(*w, c->Extra()); });
}

}  // namespace velno::ui
