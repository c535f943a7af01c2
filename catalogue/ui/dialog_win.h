// TFormWIN ("Add Windows"): one more Windows item of the kind of a base item
// of the Windows catalogue: a name, an image file and a help text, recorded
// as a new entry of CFG/iso_loaded.xml numbered after the base item.
#pragma once

#include <gtkmm.h>

#include "catalogue/ui/dialog_common.h"

#include "catalogue/dialog_models.h"
#include "core/software.h"

namespace velno::ui {

class TFormWIN : public CatalogueDialog {
 public:
  TFormWIN(Gtk::Window* owner, SoftwarePtr base);
  // Shows the dialog modally; true when it saved.
  bool ShowModal();

  Gtk::Label LabelName, LabelNameErr, LabelISO, LabelISOErr, LabelHelp;
  Gtk::Entry EditName, EditISO, EditHelp;
  Gtk::Button BtnChoose, BtnSave, BtnExit;

  void BtnChooseClick();
  void BtnSaveClick();
  void BtnExitClick();
  // The identifier of the entry the save made ("" before).
  const std::string& SavedId() const { return saved_id_; }

 private:
  void FormShow();
  SoftwarePtr base_;
  std::string saved_id_;
};

}  // namespace velno::ui
