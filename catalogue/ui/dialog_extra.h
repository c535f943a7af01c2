// TFormExtra ("Extra - Popular Linux derived ISOs ... and more"): adds an
// item of the user's own to the Extra catalogue CFG/ZAM_EXT.xml (mode
// "nuovo") or edits one (mode "modifica"). An item is derived from an entry
// of the derived list, or carries the menu rules of one of the alternative
// boot modes; kind and boot mode cannot change in a modify.
#pragma once

#include <gtkmm.h>

#include "catalogue/ui/dialog_common.h"

#include <string>
#include <vector>

#include "catalogue/dialog_models.h"
#include "core/software.h"

namespace velno::ui {

class TFormExtra : public CatalogueDialog {
 public:
  // Mode "nuovo".
  TFormExtra(Gtk::Window* owner, const std::vector<std::string>& derived_names);
  // Mode "modifica" of the item (read, never changed).
  TFormExtra(Gtk::Window* owner, const std::vector<std::string>& derived_names, const Software& item);
  // Shows the dialog modally; true when it saved.
  bool ShowModal();

  Gtk::Label LabelName, LabelNameErr, LabelType, LabelTypeErr, LabelDerivata, LabelDerivErr, LabelMode, LabelNameISO,
      LabelNameISOErr, LabelVersion, LabelCat, LabelCatHelp, LabelDown, LabelHome, LabelHelp, LabelNote, LabelInfo,
      LabelInfo2, LabelInfo3;
  Gtk::Entry EditName, EditNameISO, EditVersion, EditCat, EditDown, EditHome, EditHelp, EditNote;
  Gtk::CheckButton CheckType;
  Gtk::RadioButton RadioDerivata, RadioMode;
  Gtk::ComboBoxText ComboType, ComboDerivata, ComboMode;
  Gtk::Button BtnSave, BtnExit;

  void BtnSaveClick();
  void BtnExitClick();

 private:
  void Build();
  void FormShow();
  void SetFontSize();
  void RadioToggled();
  ExtraForm ReadForm();

  ExtraForm form_;
  bool saved_ = false;
};

}  // namespace velno::ui
