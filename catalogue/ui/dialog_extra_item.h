// TFormExtraItem: one new custom boot-menu entry of the Extra menu (its
// caption, kernel line and append text), stored as the next Item_Menu_<n>
// of CFG/extra.ini. It only adds; the Extra menu removes.
#pragma once

#include <gtkmm.h>

#include "catalogue/ui/dialog_common.h"

#include "catalogue/dialog_models.h"

namespace velno::ui {

class TFormExtraItem : public CatalogueDialog {
 public:
  explicit TFormExtraItem(Gtk::Window* owner);
  // Shows the dialog modally; true when it saved.
  bool ShowModal();

  Gtk::Label LabelName, LabelNameErr, LabelKernel, LabelKernelErr, LabelAppend, LabelAppendHelp, LabelAppendErr;
  Gtk::Entry EditName, EditKernel, EditAppend;
  Gtk::Button BtnSave, BtnExit;

  void BtnSaveClick();
  void BtnExitClick();

 private:
  void FormShow();
  void SetFontSize();
  bool saved_ = false;
};

}  // namespace velno::ui
