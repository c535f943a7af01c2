// The catalogue's own dialogs as the catalogue tabs open them: the dialogs
// that edit the user's catalogue files. The catalogue dialogs' binding
// (dialogs_binding.h) fills these functions in once, before the main window's
// start-up. An empty function means that the dialog is not available in this
// build: the tabs log it and go on. (What the tabs ask of other subsystems —
// downloads, removal from the drive, the persistence size — goes through the
// window's Services.)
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

struct CatalogueDialogs {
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
};

// The one set of catalogue dialogs of the program.
CatalogueDialogs& CatalogueDialogPort();

}  // namespace velno::ui
