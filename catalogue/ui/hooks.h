// What the catalogue tabs open but do not draw themselves: the dialogs that
// edit the user's catalogue files, the persistence-size dialog and the
// download queue. Their owners fill these functions in once, before the main
// window's start-up (the catalogue dialogs from their binding, the download
// queue from its subsystem). An empty function means that the command is not
// available in this build: the tabs log it and go on.
//
// The tabs do everything around a dialog: they disable the main window while
// it is shown, enable it again afterwards (also when the dialog throws, which
// then goes on), and reload and rebuild the lists that the dialog may have
// changed. A dialog function only shows its dialog modally and returns when
// it is closed.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/software.h"

namespace velno::ui {

struct CatalogueHooks {
  // The Extra item dialog for a new item ("nuovo"); derived_names are the
  // derived entries it offers (those without "Windows" in their name).
  std::function<void(const std::vector<std::string>& derived_names)> add_extra_item;
  // The same dialog editing one of the user's Extra items ("modifica").
  std::function<void(const std::vector<std::string>& derived_names, const SoftwarePtr& item)> modify_extra_item;
  // The useful-software dialog (Add under the useful-software list).
  std::function<void()> add_useful_software;
  // The Windows image dialog for the base item of the selected Windows row.
  std::function<void(const SoftwarePtr& base)> add_windows_image;
  // The text-input dialog in one of its item modes: "NAME_TEXT",
  // "NAME_TEXT_Ex", "NAME_TEXT_SofEng", "Text_help", "Text_help_Ex".
  std::function<void(const std::string& mode, const SoftwarePtr& item)> change_name;

  // The persistence-size dialog for an item. When the user saves, it writes
  // CFG/persistence.txt ("ID|MB|1" or "ID|MB|0"). Empty: the drive tools'
  // own dialog is shown.
  std::function<void(const SoftwarePtr& item)> ask_persistence;

  // The download queue: measure the item's image and queue its download,
  // asking first when `ask` is set (or when the settings say so).
  std::function<void(const SoftwarePtr& item, bool ask)> add_download;
  // Tests whether the item's download link answers and reports it.
  std::function<void(const SoftwarePtr& item)> test_link;

  // Removes the item from the chosen drive (a worker; returns at once).
  std::function<void(const SoftwarePtr& item)> start_uninstall;
};

// The one set of hooks of the program.
CatalogueHooks& CatalogueUiHooks();

}  // namespace velno::ui
