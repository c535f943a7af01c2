// TInsertText: the small text-input dialog. Settings modes ("ISO", "USB",
// "memoryRAM", "proxy") edit CFG/VELNO.ini; item modes ("NAME_TEXT",
// "NAME_TEXT_Ex", "NAME_TEXT_SofEng", "Text_help", "Text_help_Ex") edit an
// item's caption and help text through CFG/iso_loaded.xml and change the item
// in place when they save. The logic is in catalogue/dialog_models.h.
#pragma once

#include <gtkmm.h>

#include "catalogue/ui/dialog_common.h"

#include <string>

#include "catalogue/dialog_models.h"
#include "core/software.h"

namespace velno::ui {

class TInsertText : public CatalogueDialog {
 public:
  // Settings modes (and the instance the main block creates, mode "").
  explicit TInsertText(Gtk::Window* owner, const std::string& mode = {});
  // Item modes: the row's item, which a save changes.
  TInsertText(Gtk::Window* owner, const std::string& mode, SoftwarePtr item);

  // Shows the dialog modally; true when it saved.
  bool ShowModal();
  InsertTextMode Mode() const { return mode_; }

  // The controls (tests reach them by these names).
  Gtk::Label LabelDescr, LabelDescr2;
  Gtk::Entry EditText, EditText2;
  Gtk::Button Default1, Default2, BtnSave, BtnClear;

  // The handlers (the buttons call them).
  void BtnSaveClick();
  void BtnClearClick();
  void Default1Click();
  void Default2Click();

 private:
  void Build();
  void FormShow();
  void SetFontSize();

  InsertTextMode mode_;
  SoftwarePtr item_;
  bool saved_ = false;
};

}  // namespace velno::ui
