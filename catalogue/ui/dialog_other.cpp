/*
 * Builds the Add Useful Software form and turns its Save into one call of SaveSoftEngForm. The
 * constructor lays out seven labelled entries, wires both buttons and the Return key of every
 * entry to Save, and fills the captions. ShowModal runs the dialog and reports whether a save
 * succeeded. BtnSaveClick copies the entries into a SoftEngForm, shows the per-field errors and
 * any failure message that come back, and closes with an OK response only when the result says it
 * saved.
 */
#include "catalogue/ui/dialog_other.h"

#include "catalogue/ui/dialog_common.h"
#include "core/messages.h"
#include "core/ui_port.h"

namespace velno::ui {

namespace {

// The form key that FormCaption looks captions up under; passed twice, it also keys the window
// title.
constexpr const char* kForm = "TFormOther";

// One field: its label above, the edit, and what goes below it.
Gtk::VBox& Field(Gtk::Label& label, Gtk::Entry& edit, Gtk::Label* below = nullptr, Gtk::Label* below2 = nullptr) {
  // The box is handed to GTK with manage, so the table it gets attached to owns and frees it; the
  // returned reference only serves for attaching.
  auto* box = Gtk::manage(new Gtk::VBox(false, 1));
  box->pack_start(label, Gtk::PACK_SHRINK);
  box->pack_start(edit, Gtk::PACK_SHRINK);
  if (below) box->pack_start(*below, Gtk::PACK_SHRINK);
  if (below2) box->pack_start(*below2, Gtk::PACK_SHRINK);
  return *box;
}

}  // namespace

TFormOther::TFormOther(Gtk::Window* owner)
    : CatalogueDialog(owner, FormCaption(kForm, kForm, "Add Useful Software"), 480, 280) {
  WhiteText(LabelName, FormCaption(kForm, "LabelName", "Name"));
  WhiteText(LabelNameISO, FormCaption(kForm, "LabelNameISO", "Software Name"));
  WhiteText(LabelVersion, FormCaption(kForm, "LabelVersion", "Version"));
  WhiteText(LabelDown, FormCaption(kForm, "LabelDown", "Link download"));
  WhiteText(LabelHome, FormCaption(kForm, "LabelHome", "Link home"));
  WhiteText(LabelCat, FormCaption(kForm, "LabelCat", "Category"));
  HintText(LabelCatHelp, FormCaption(kForm, "LabelCatHelp", "Separate categories with \";\""));
  WhiteText(LabelHelp, FormCaption(kForm, "LabelHelp", "Notes"));
  ErrorLabel(LabelNameErr);
  ErrorLabel(LabelNameISOErr);

  // Name, software name and version; the two links; category and notes.
  auto* table = Gtk::manage(new Gtk::Table(3, 6, true));
  table->set_row_spacings(8);
  table->set_col_spacings(10);
  // Homogeneous 3 by 6 grid: the first row splits into three fields of two columns each (0-2, 2-4,
  // 4-6), the other two rows into two fields of three columns (0-3, 3-6).
  table->attach(Field(LabelName, EditName, &LabelNameErr), 0, 2, 0, 1, Gtk::FILL, Gtk::FILL);
  table->attach(Field(LabelNameISO, EditNameISO, &LabelNameISOErr), 2, 4, 0, 1, Gtk::FILL, Gtk::FILL);
  table->attach(Field(LabelVersion, EditVersion), 4, 6, 0, 1, Gtk::FILL, Gtk::FILL);
  table->attach(Field(LabelDown, EditDown), 0, 3, 1, 2, Gtk::FILL, Gtk::FILL);
  table->attach(Field(LabelHome, EditHome), 3, 6, 1, 2, Gtk::FILL, Gtk::FILL);
  table->attach(Field(LabelCat, EditCat, &LabelCatHelp), 0, 3, 2, 3, Gtk::FILL, Gtk::FILL);
  table->attach(Field(LabelHelp, EditHelp), 3, 6, 2, 3, Gtk::FILL, Gtk::FILL);
  get_vbox()->pack_start(*table, Gtk::PACK_SHRINK, 4);
  BottomButtons(*get_vbox(), {&BtnSave, &BtnExit});

  BtnSave.signal_clicked().connect(sigc::mem_fun(*this, &TFormOther::BtnSaveClick));
  BtnExit.signal_clicked().connect(sigc::mem_fun(*this, &TFormOther::BtnExitClick));
  // Editing a name field clears its error, so an error from the last save disappears as soon as
  // the user changes that field.
  EditName.signal_changed().connect([this] { SetError(LabelNameErr, ""); });
  EditNameISO.signal_changed().connect([this] { SetError(LabelNameISOErr, ""); });
  SaveOnReturn(*this, BtnSave, {&EditName, &EditNameISO, &EditVersion, &EditDown, &EditHome, &EditCat, &EditHelp});
  show_all_children();
  // Cleared after show_all_children, so what SetError does with an empty message is not overridden
  // by showing every child.
  SetError(LabelNameErr, "");
  SetError(LabelNameISOErr, "");
  FormShow();
}

void TFormOther::SetFontSize() {
  ApplyFontSize({&BtnSave, &BtnExit, &EditDown, &EditCat, &EditHelp, &EditHome, &EditName, &EditNameISO,
                 &EditVersion, &LabelCatHelp, &LabelDown, &LabelCat, &LabelHelp, &LabelHome, &LabelName,
                 &LabelNameErr, &LabelNameISO, &LabelNameISOErr, &LabelVersion},
                DialogTextSize());
}

void TFormOther::FormShow() {
  SetFontSize();
  BtnSave.set_label(Msg("rssave"));
  BtnExit.set_label(Msg("rsexit"));
}

bool TFormOther::ShowModal() {
  EditName.grab_focus();
  run();
  hide();
  return saved_;
}

void TFormOther::BtnSaveClick() {
  SoftEngForm form{EditName.get_text(), EditNameISO.get_text(), EditVersion.get_text(), EditDown.get_text(),
                   EditHome.get_text(), EditCat.get_text(),     EditHelp.get_text()};
  const SoftEngSave out = SaveSoftEngForm(form);
  // The save may hand back the home link in another form; the entry is rewritten only when it
  // differs from what was typed.
  if (out.link_home != form.link_home) EditHome.set_text(out.link_home);
  SetError(LabelNameErr, out.errors.name);
  SetError(LabelNameISOErr, out.errors.name_file);
  if (!out.failure.empty()) ShowMessage(out.failure);
  // A failed save leaves the dialog open with its errors shown; saved_ is set only here, so
  // ShowModal returns true only after a successful save.
  if (!out.saved) return;
  saved_ = true;
  response(Gtk::RESPONSE_OK);
}

void TFormOther::BtnExitClick() { response(Gtk::RESPONSE_CLOSE); }

}  // namespace velno::ui
