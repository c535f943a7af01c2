// TFormOther ("Add Useful Software"): one new entry of the user's useful
// software, CFG/ZAM_SOF_my.xml.
#pragma once

#include <gtkmm.h>

#include "catalogue/ui/dialog_common.h"

#include "catalogue/dialog_models.h"

namespace velno::ui {

class TFormOther : public CatalogueDialog {
 public:
  explicit TFormOther(Gtk::Window* owner);
  // Shows the dialog modally; true when it saved.
  bool ShowModal();

  Gtk::Label LabelName, LabelNameErr, LabelNameISO, LabelNameISOErr, LabelVersion, LabelDown, LabelHome, LabelCat,
      LabelCatHelp, LabelHelp;
  Gtk::Entry EditName, EditNameISO, EditVersion, EditDown, EditHome, EditCat, EditHelp;
  Gtk::Button BtnSave, BtnExit;

  void BtnSaveClick();
  void BtnExitClick();

 private:
  void FormShow();
  void SetFontSize();
  bool saved_ = false;
};

}  // namespace velno::ui
