/*
 * Runs a small text-entry dialog whose title, captions, texts, widths and visible parts all come
 * from the InsertText model for a mode, optionally tied to a software item. Build lays out two
 * caption-and-entry rows with Default buttons. FormShow asks InsertTextShow what to display, and
 * Save hands both texts to InsertTextSave, closing only when the outcome says so. A mode that
 * needs an item but gets none becomes None, and ShowModal then returns false without showing
 * anything.
 */
#include "catalogue/ui/dialog_insert_text.h"

#include "catalogue/ui/dialog_common.h"
#include "core/messages.h"
#include "core/ui_port.h"

namespace velno::ui {

namespace {

constexpr const char* kForm = "TInsertText";

// The label shows line breaks only ("\r" of the message texts dropped).
std::string ShownText(const std::string& text) {
  std::string out;
  // For example, "Line one\r\nLine two" becomes "Line one\nLine two".
  for (char c : text)
    if (c != '\r') out += c;
  return out;
}

}  // namespace

TInsertText::TInsertText(Gtk::Window* owner, const std::string& mode)
    : TInsertText(owner, mode, nullptr) {}

TInsertText::TInsertText(Gtk::Window* owner, const std::string& mode, SoftwarePtr item)
    : CatalogueDialog(owner, "", 420, 190), mode_(InsertTextModeOf(mode)), item_(std::move(item)) {
  // An item mode without an item has nothing to edit.
  if (IsItemMode(mode_) && !item_) mode_ = InsertTextMode::None;
  Build();
  FormShow();
}

void TInsertText::Build() {
  auto* v = get_vbox();
  auto* table = Gtk::manage(new Gtk::Table(4, 2, false));
  table->set_row_spacings(4);
  table->set_col_spacings(8);
  WhiteText(LabelDescr);
  WhiteText(LabelDescr2);
  LabelDescr.set_line_wrap(true);
  LabelDescr2.set_line_wrap(true);
  table->attach(LabelDescr, 0, 2, 0, 1, Gtk::FILL, Gtk::SHRINK);
  table->attach(EditText, 0, 1, 1, 2, Gtk::FILL, Gtk::SHRINK);
  table->attach(Default1, 1, 2, 1, 2, Gtk::SHRINK, Gtk::SHRINK);
  table->attach(LabelDescr2, 0, 2, 2, 3, Gtk::FILL, Gtk::SHRINK);
  table->attach(EditText2, 0, 1, 3, 4, Gtk::FILL, Gtk::SHRINK);
  table->attach(Default2, 1, 2, 3, 4, Gtk::SHRINK, Gtk::SHRINK);
  // An alignment with zero scale keeps the table at its natural size in the top left, instead of
  // stretching it across the dialog.
  auto* align = Gtk::manage(new Gtk::Alignment(0, 0, 0, 0));
  align->add(*table);
  v->pack_start(*align, Gtk::PACK_SHRINK, 4);
  BottomButtons(*v, {&BtnSave, &BtnClear});

  for (Gtk::Widget* w : {static_cast<Gtk::Widget*>(&LabelDescr2), static_cast<Gtk::Widget*>(&EditText2),
                         static_cast<Gtk::Widget*>(&Default2), static_cast<Gtk::Widget*>(&Default1)})
    w->set_no_show_all(true);

  BtnSave.signal_clicked().connect(sigc::mem_fun(*this, &TInsertText::BtnSaveClick));
  BtnClear.signal_clicked().connect(sigc::mem_fun(*this, &TInsertText::BtnClearClick));
  Default1.signal_clicked().connect(sigc::mem_fun(*this, &TInsertText::Default1Click));
  Default2.signal_clicked().connect(sigc::mem_fun(*this, &TInsertText::Default2Click));
  SaveOnReturn(*this, BtnSave, {&EditText, &EditText2});
  show_all_children();
}

void TInsertText::SetFontSize() {
  ApplyFontSize({&BtnSave, &BtnClear, &Default1, &Default2, &EditText, &EditText2, &LabelDescr, &LabelDescr2},
                DialogTextSize());
}

void TInsertText::FormShow() {
  SetFontSize();
  const InsertTextView view = InsertTextShow(mode_, item_.get());
  set_title(view.title);
  LabelDescr.set_text(ShownText(view.label1));
  EditText.set_text(view.text1);
  EditText.set_size_request(view.width1, -1);
  LabelDescr2.set_text(ShownText(view.label2));
  EditText2.set_text(view.text2);
  EditText2.set_size_request(view.width2, -1);
  // When the second field is masked, its characters are hidden as they are typed.
  EditText2.set_visibility(!view.masked2);
  for (Gtk::Widget* w : {static_cast<Gtk::Widget*>(&LabelDescr2), static_cast<Gtk::Widget*>(&EditText2)})
    w->set_visible(view.second);
  Default1.set_visible(view.default1);
  Default2.set_visible(view.default2);
  Default1.set_label(FormCaption(kForm, "Default1", "Default"));
  Default2.set_label(FormCaption(kForm, "Default2", "Default"));
  BtnSave.set_label(Msg("rssave"));
  BtnClear.set_label(Msg("rsclear"));
}

bool TInsertText::ShowModal() {
  // The constructor turned an item mode without an item into None, so nothing is run and false is
  // returned.
  if (mode_ == InsertTextMode::None) return false;
  EditText.grab_focus();
  run();
  hide();
  return saved_;
}

void TInsertText::BtnSaveClick() {
  const InsertTextOutcome out = InsertTextSave(mode_, EditText.get_text(), EditText2.get_text(), item_.get());
  // On close the dialog ends as saved; otherwise it stays open and shows the message, if there is
  // one.
  if (out.close) {
    saved_ = true;
    response(Gtk::RESPONSE_OK);
    return;
  }
  if (!out.message.empty()) ShowMessage(out.message);
}

// Clear closes without saving, so ShowModal returns false.
void TInsertText::BtnClearClick() { response(Gtk::RESPONSE_CLOSE); }

void TInsertText::Default1Click() {
  // Without an item the button does nothing; otherwise the model's default for field 1 of the mode
  // replaces the text.
  if (item_) EditText.set_text(InsertTextDefault(mode_, 1, *item_));
}

void TInsertText::Default2Click() {
  if (item_) EditText2.set_text(InsertTextDefault(mode_, 2, *item_));
}

}  // namespace velno::ui
