/*
 * Builds the Add Windows form for one base item and saves its name, image and help text through
 * SaveWindowsImageForm. The constructor puts an error line under the name and under the image, and
 * FormShow prefills the name from NewWindowsImageForm of the base. The Choose button checks a
 * picked file with WindowsImagePicked before putting it into the image entry. Save records the new
 * entry's identifier in saved_id_, which ShowModal turns into its result.
 */
#include "catalogue/ui/dialog_win.h"

#include "catalogue/ui/dialog_common.h"
#include "core/messages.h"
#include "core/ui_port.h"

namespace velno::ui {

namespace {
constexpr const char* kForm = "TFormWIN";
}

TFormWIN::TFormWIN(Gtk::Window* owner, SoftwarePtr base)
    : CatalogueDialog(owner, FormCaption(kForm, kForm, "Add Windows"), 430, 300), base_(std::move(base)) {
  WhiteText(LabelName, FormCaption(kForm, "LabelName", "Name"));
  WhiteText(LabelISO, FormCaption(kForm, "LabelISO", "ISO"));
  WhiteText(LabelHelp, FormCaption(kForm, "LabelHelp", "Text Help"));
  ErrorLabel(LabelNameErr);
  ErrorLabel(LabelISOErr);
  // Each entry asks for at least 300 pixels of width in the non-homogeneous table.
  for (Gtk::Entry* e : {&EditName, &EditISO, &EditHelp}) e->set_size_request(300, -1);

  auto* table = Gtk::manage(new Gtk::Table(5, 3, false));
  table->set_row_spacings(4);
  table->set_col_spacings(8);
  table->attach(LabelName, 0, 1, 0, 1, Gtk::FILL, Gtk::SHRINK);
  table->attach(EditName, 1, 2, 0, 1, Gtk::FILL, Gtk::SHRINK);
  table->attach(LabelNameErr, 1, 3, 1, 2, Gtk::FILL, Gtk::SHRINK);
  table->attach(LabelISO, 0, 1, 2, 3, Gtk::FILL, Gtk::SHRINK);
  table->attach(EditISO, 1, 2, 2, 3, Gtk::FILL, Gtk::SHRINK);
  table->attach(BtnChoose, 2, 3, 2, 3, Gtk::FILL, Gtk::SHRINK);
  table->attach(LabelISOErr, 1, 3, 3, 4, Gtk::FILL, Gtk::SHRINK);
  table->attach(LabelHelp, 0, 1, 4, 5, Gtk::FILL, Gtk::SHRINK);
  table->attach(EditHelp, 1, 2, 4, 5, Gtk::FILL, Gtk::SHRINK);
  get_vbox()->pack_start(*table, Gtk::PACK_SHRINK, 16);
  BottomButtons(*get_vbox(), {&BtnSave, &BtnExit});

  BtnChoose.signal_clicked().connect(sigc::mem_fun(*this, &TFormWIN::BtnChooseClick));
  BtnSave.signal_clicked().connect(sigc::mem_fun(*this, &TFormWIN::BtnSaveClick));
  BtnExit.signal_clicked().connect(sigc::mem_fun(*this, &TFormWIN::BtnExitClick));
  EditName.signal_changed().connect([this] { SetError(LabelNameErr, ""); });
  EditISO.signal_changed().connect([this] { SetError(LabelISOErr, ""); });
  SaveOnReturn(*this, BtnSave, {&EditName, &EditISO, &EditHelp});
  show_all_children();
  SetError(LabelNameErr, "");
  SetError(LabelISOErr, "");
  FormShow();
}

void TFormWIN::FormShow() {
  // This dialog keeps the default text size.
  if (base_) EditName.set_text(NewWindowsImageForm(*base_).name);
  BtnChoose.set_label(Msg("rschoose"));
  BtnSave.set_label(Msg("rssave"));
  BtnExit.set_label(Msg("rsexit"));
}

bool TFormWIN::ShowModal() {
  // Without a base item the dialog is never run and nothing is saved.
  if (!base_) return false;
  EditName.grab_focus();
  run();
  hide();
  return !saved_id_.empty();
}

void TFormWIN::BtnChooseClick() {
  auto chosen = CurrentUi().OpenFileDialog(Msg("rsloadiso"), WindowsImageStartFolder(EditISO.get_text()), "",
                                           {{"Image Disk", "*.iso"}, {"Disk Image", "*.img"}});
  // A cancelled file dialog (no value) or an empty choice leaves the image entry as it was.
  if (!chosen || chosen->empty()) return;
  const std::string error = WindowsImagePicked(*chosen);
  // A rejected file is reported under the image entry and not copied into it.
  if (!error.empty()) {
    SetError(LabelISOErr, error);
    return;
  }
  EditISO.set_text(*chosen);
}

void TFormWIN::BtnSaveClick() {
  if (!base_) return;
  const WindowsImageSave out =
      SaveWindowsImageForm(*base_, {EditName.get_text(), EditISO.get_text(), EditHelp.get_text()});
  SetError(LabelNameErr, out.errors.name);
  SetError(LabelISOErr, out.errors.iso);
  if (!out.failure.empty()) ShowMessage(out.failure);
  if (!out.saved) return;
  // A non-empty saved_id_ is what ShowModal reports as a save, and SavedId returns it afterwards.
  saved_id_ = out.id;
  response(Gtk::RESPONSE_OK);
}

void TFormWIN::BtnExitClick() { response(Gtk::RESPONSE_CLOSE); }

}  // namespace velno::ui
