/*
 * Builds and runs the dialog that adds or edits an Extra catalogue item, mapping an ExtraForm
 * model to widgets and back. Each constructor takes its form from the model (new or modify); then
 * Build lays out and wires the widgets, and FormShow fills them. That order matters because the
 * toggle handlers connected in Build fire while FormShow sets the radio and check buttons. Save
 * reads the widgets into a copy of the form and hands it to SaveExtraForm. It then shows the field
 * errors and any failure, and closes only when the model reports that it saved.
 */
#include "catalogue/ui/dialog_extra.h"

#include "catalogue/ui/dialog_common.h"
#include "core/messages.h"
#include "core/ui_port.h"

namespace velno::ui {

namespace {

constexpr const char* kForm = "TFormExtra";

// Stacks a caption, its input and its error or hint label, each at its natural height.
Gtk::VBox& Field(std::initializer_list<Gtk::Widget*> widgets) {
  auto* box = Gtk::manage(new Gtk::VBox(false, 1));
  for (Gtk::Widget* w : widgets) box->pack_start(*w, Gtk::PACK_SHRINK);
  return *box;
}

// A check or radio button beside its combo box.
Gtk::HBox& Pair(Gtk::Widget& a, Gtk::Widget& b) {
  auto* box = Gtk::manage(new Gtk::HBox(false, 6));
  box->pack_start(a, Gtk::PACK_SHRINK);
  box->pack_start(b, Gtk::PACK_EXPAND_WIDGET);
  return *box;
}

}  // namespace

TFormExtra::TFormExtra(Gtk::Window* owner, const std::vector<std::string>& derived_names)
    : CatalogueDialog(owner, FormCaption(kForm, kForm, "Extra - Popular Linux derived ISOs ... and more"), 600, 450),
      form_(NewExtraForm(derived_names)) {
  Build();
  FormShow();
}

TFormExtra::TFormExtra(Gtk::Window* owner, const std::vector<std::string>& derived_names, const Software& item)
    : CatalogueDialog(owner, FormCaption(kForm, kForm, "Extra - Popular Linux derived ISOs ... and more"), 600, 450),
      form_(ModifyExtraForm(derived_names, item)) {
  Build();
  FormShow();
}

void TFormExtra::Build() {
  WhiteText(LabelName, FormCaption(kForm, "LabelName", "Name that you want to appear in the boot menu *"));
  WhiteText(LabelType, FormCaption(kForm, "LabelType", "Menu type (Antivirus, Linux, Windows)"));
  WhiteText(LabelDerivata, FormCaption(kForm, "LabelDerivata", "Linux derived from *"));
  WhiteText(LabelMode, FormCaption(kForm, "LabelMode", "Alternative boot mode (deprecated)"));
  WhiteText(LabelNameISO, FormCaption(kForm, "LabelNameISO", "ISO Name *"));
  WhiteText(LabelVersion, FormCaption(kForm, "LabelVersion", "Version"));
  WhiteText(LabelCat, FormCaption(kForm, "LabelCat", "Category"));
  HintText(LabelCatHelp, FormCaption(kForm, "LabelCatHelp", "Separate categories with \";\""));
  WhiteText(LabelDown, FormCaption(kForm, "LabelDown", "Link download"));
  WhiteText(LabelHome, FormCaption(kForm, "LabelHome", "Link homepage"));
  WhiteText(LabelHelp, FormCaption(kForm, "LabelHelp", "Text Help ***"));
  WhiteText(LabelNote, FormCaption(kForm, "LabelNote", "Notes"));
  WhiteText(LabelInfo, FormCaption(kForm, "LabelInfo", "* Required fields"));
  WhiteText(LabelInfo2, FormCaption(kForm, "LabelInfo2", "** Required field. If not selected default menu is Extra"));
  WhiteText(LabelInfo3, FormCaption(kForm, "LabelInfo3",
                                    "*** Specifies a help text that should be displayed when a menu selection is "
                                    "highlighted"));
  for (Gtk::Label* l : {&LabelNameErr, &LabelTypeErr, &LabelDerivErr, &LabelNameISOErr}) ErrorLabel(*l);

  // RadioMode joins RadioDerivata's group, so only one of the two can be active.
  Gtk::RadioButton::Group group = RadioDerivata.get_group();
  RadioMode.set_group(group);
  WhiteCaption(CheckType, FormCaption(kForm, "CheckType", "Enable **"));
  WhiteCaption(RadioDerivata, FormCaption(kForm, "RadioDerivata", "Enable"));
  WhiteCaption(RadioMode, FormCaption(kForm, "RadioMode", "Enable"));
  for (const auto& t : ExtraMenuTypes()) ComboType.append_text(t);
  for (const auto& m : ExtraBootModeCaptions()) ComboMode.append_text(m);
  for (const auto& n : form_.derived_names) ComboDerivata.append_text(n);
  ComboDerivata.set_size_request(200, -1);

  // Left: what the item is; right: what the menu and the catalogue show.
  auto* table = Gtk::manage(new Gtk::Table(6, 2, true));
  table->set_row_spacings(6);
  table->set_col_spacings(16);
  // Each field fills one cell of the homogeneous table, taking the cell's full width but only its
  // natural height.
  const auto at = [table](Gtk::Widget& w, int col, int row) {
    table->attach(w, col, col + 1, row, row + 1, Gtk::FILL | Gtk::EXPAND, Gtk::FILL);
  };
  at(Field({&LabelName, &EditName, &LabelNameErr}), 0, 0);
  at(Field({&LabelType, &Pair(CheckType, ComboType), &LabelTypeErr}), 0, 1);
  at(Field({&LabelDerivata, &Pair(RadioDerivata, ComboDerivata), &LabelDerivErr}), 0, 2);
  at(Field({&LabelMode, &Pair(RadioMode, ComboMode)}), 0, 3);
  at(Field({&LabelHelp, &EditHelp}), 0, 4);
  at(Field({&LabelNote, &EditNote}), 0, 5);
  at(Field({&LabelNameISO, &EditNameISO, &LabelNameISOErr}), 1, 0);
  at(Field({&LabelVersion, &EditVersion}), 1, 1);
  at(Field({&LabelCat, &EditCat, &LabelCatHelp}), 1, 2);
  at(Field({&LabelDown, &EditDown}), 1, 3);
  at(Field({&LabelHome, &EditHome}), 1, 4);
  auto* v = get_vbox();
  v->pack_start(*table, Gtk::PACK_SHRINK, 4);
  v->pack_start(Field({&LabelInfo, &LabelInfo2, &LabelInfo3}), Gtk::PACK_SHRINK, 6);
  BottomButtons(*v, {&BtnSave, &BtnExit});

  BtnSave.signal_clicked().connect(sigc::mem_fun(*this, &TFormExtra::BtnSaveClick));
  BtnExit.signal_clicked().connect(sigc::mem_fun(*this, &TFormExtra::BtnExitClick));
  // Only RadioDerivata is watched: in a two-button group it toggles on every switch, whichever
  // button the user clicks.
  RadioDerivata.signal_toggled().connect(sigc::mem_fun(*this, &TFormExtra::RadioToggled));
  CheckType.signal_toggled().connect([this] { ComboType.set_sensitive(CheckType.get_active()); });
  ComboDerivata.signal_changed().connect([this] { SetError(LabelDerivErr, ""); });
  // The boot mode box clears the derived-from error as well, because that one label reports the
  // kind choice for both radio buttons.
  ComboMode.signal_changed().connect([this] { SetError(LabelDerivErr, ""); });
  ComboType.signal_changed().connect([this] { SetError(LabelTypeErr, ""); });
  EditName.signal_changed().connect([this] { SetError(LabelNameErr, ""); });
  EditNameISO.signal_changed().connect([this] { SetError(LabelNameISOErr, ""); });
  SaveOnReturn(*this, BtnSave,
               {&EditName, &EditNameISO, &EditVersion, &EditCat, &EditDown, &EditHome, &EditHelp, &EditNote});
  show_all_children();
}

void TFormExtra::SetFontSize() {
  const int size = DialogTextSize();
  ApplyFontSize({&BtnSave, &BtnExit, &EditName, &EditNameISO, &EditVersion, &EditCat, &EditDown, &EditHome,
                 &EditHelp, &EditNote, &ComboType, &ComboDerivata, &ComboMode, &CheckType, &RadioDerivata,
                 &RadioMode, &LabelName, &LabelNameErr, &LabelType, &LabelTypeErr, &LabelDerivata, &LabelDerivErr,
                 &LabelMode, &LabelNameISO, &LabelNameISOErr, &LabelVersion, &LabelCat, &LabelDown, &LabelHome,
                 &LabelHelp, &LabelNote},
                size);
  // Info and hint lines are one point smaller. With a size of 0, the main widgets get 10, and
  // these get -1, which ApplyFontSize also turns into 10.
  ApplyFontSize({&LabelInfo, &LabelInfo2, &LabelInfo3, &LabelCatHelp}, size - 1);
}

void TFormExtra::RadioToggled() {
  if (form_.modify) return;  // kind and boot mode stay as the item has them
  // In a new item, only the box of the chosen radio button stays usable.
  const bool derived = RadioDerivata.get_active();
  ComboDerivata.set_sensitive(derived);
  ComboMode.set_sensitive(!derived);
}

void TFormExtra::FormShow() {
  SetFontSize();
  const ExtraForm& f = form_;
  // The boot mode box starts on its first entry, disabled; the menu type box
  // waits for its check box.
  ComboMode.set_active(f.boot_mode);
  ComboType.set_sensitive(false);
  if (f.modify) {
    EditName.set_text(f.name);
    if (f.derived_kind) {
      // Activating the radio fires RadioToggled, which returns at once in a modify, so the
      // sensitivities come from the loop below.
      RadioDerivata.set_active(true);
      // A negative index leaves the derived box with nothing chosen.
      if (f.derivata_index >= 0) ComboDerivata.set_active(f.derivata_index);
    } else {
      RadioMode.set_active(true);
    }
    if (f.has_tipo) {
      // Ticking the check fires its handler, which makes the menu type box usable again after it
      // was disabled above; an item without a type keeps the box disabled.
      CheckType.set_active(true);
      if (f.tipo_index >= 0) ComboType.set_active(f.tipo_index);
    }
    for (Gtk::Widget* w : {static_cast<Gtk::Widget*>(&RadioDerivata), static_cast<Gtk::Widget*>(&RadioMode),
                           static_cast<Gtk::Widget*>(&ComboDerivata), static_cast<Gtk::Widget*>(&ComboMode)})
      w->set_sensitive(false);
    EditNameISO.set_text(f.name_iso);
    EditVersion.set_text(f.version);
    EditCat.set_text(f.categories);
    EditDown.set_text(f.link_download);
    EditHome.set_text(f.link_home);
    EditHelp.set_text(f.text_help);
    EditNote.set_text(f.note);
    BtnSave.set_label(Msg("rsmodify"));
  } else {
    // RadioToggled fires only on a change, and RadioDerivata may already be the group's active
    // button, so the sensitivities are also set directly here.
    RadioDerivata.set_active(true);
    ComboDerivata.set_sensitive(true);
    ComboMode.set_sensitive(false);
    BtnSave.set_label(Msg("rssave"));
  }
  BtnExit.set_label(Msg("rsexit"));
  // Setting the controls from the item is no user change: no error is shown yet.
  for (Gtk::Label* l : {&LabelNameErr, &LabelTypeErr, &LabelDerivErr, &LabelNameISOErr}) SetError(*l, "");
}

ExtraForm TFormExtra::ReadForm() {
  // Starts from a copy of the stored form, so fields without a widget, such as the modify flag and
  // the derived names, pass through unchanged.
  ExtraForm f = form_;
  TFormExtra* self = this;
  f.name = self->EditName.get_text();
  f.name_iso = self->EditNameISO.get_text();
  f.version = self->EditVersion.get_text();
  f.categories = self->EditCat.get_text();
  f.link_download = self->EditDown.get_text();
  f.link_home = self->EditHome.get_text();
  f.text_help = self->EditHelp.get_text();
  f.note = self->EditNote.get_text();
  f.derived_kind = self->RadioDerivata.get_active();
  // get_active_row_number gives -1 when nothing is chosen; both combo indexes pass on as -1, while
  // the boot mode is clamped to 0.
  f.derivata_index = self->ComboDerivata.get_active_row_number();
  const int mode = self->ComboMode.get_active_row_number();
  f.boot_mode = mode < 0 ? 0 : mode;
  f.has_tipo = self->CheckType.get_active();
  f.tipo_index = self->ComboType.get_active_row_number();
  return f;
}

bool TFormExtra::ShowModal() {
  EditName.grab_focus();
  // run blocks in a nested loop until a button calls response or the window is closed; saved_
  // stays false on every path except a save.
  run();
  hide();
  return saved_;
}

void TFormExtra::BtnSaveClick() {
  const ExtraForm f = ReadForm();
  const ExtraSave out = SaveExtraForm(f);
  // The model may return a different homepage link, which replaces the entry's text; EditHome has
  // no change handler, so this clears no error.
  if (out.link_home != f.link_home) EditHome.set_text(out.link_home);
  // Every error is set, not only the failing ones: an empty text hides a label left over from an
  // earlier attempt.
  SetError(LabelNameErr, out.errors.name);
  SetError(LabelNameISOErr, out.errors.name_iso);
  SetError(LabelDerivErr, out.errors.derivata);
  SetError(LabelTypeErr, out.errors.tipo);
  if (!out.failure.empty()) ShowMessage(out.failure);
  // On any error or failure the dialog stays open for another try.
  if (!out.saved) return;
  saved_ = true;
  response(Gtk::RESPONSE_OK);
}

// Closes without setting saved_, so ShowModal returns false.
void TFormExtra::BtnExitClick() { response(Gtk::RESPONSE_CLOSE); }

}  // namespace velno::ui
