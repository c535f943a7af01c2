// The first-start agreement dialog: the agreement text of CFG/license.txt,
// a tick box "Understand and agree" and an OK button that is enabled only
// while the box is ticked. OK is the only way to agree.
#pragma once

#include <gtkmm.h>

namespace velno::ui {

class TFormLicense : public Gtk::Dialog {
 public:
  explicit TFormLicense(Gtk::Window* owner);
  // Shows the dialog modally; true when the user agreed with OK.
  bool Agreed();

 private:
  void FormShow();
  void SetFontSize();
  void CheckConfirmeChange();

  Gtk::ScrolledWindow scroll_;
  Gtk::TextView MemoLic;
  Gtk::CheckButton CheckConfirme;
  Gtk::Label LabelAgree;
  Gtk::Button BtnOk;
  Gtk::HBox bottom_;
  Gtk::VBox body_;
};

}  // namespace velno::ui
