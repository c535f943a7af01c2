/*
 * Builds and runs the dialog that adds one custom boot-menu entry: three entries stacked with
 * their captions and error labels, with kernel and append prefilled from the model's defaults.
 * Save passes name, kernel and append to SaveExtraItemMenu. It then shows the model's errors for
 * each field and any failure, and closes only when the entry was saved.
 */
#include "catalogue/ui/dialog_extra_item.h"

#include "catalogue/ui/dialog_common.h"
#include "core/messages.h"
#include "core/ui_port.h"

namespace velno::ui {

namespace {
constexpr const char* kForm = "TFormExtraItem";
}

TFormExtraItem::TFormExtraItem(Gtk::Window* owner)
    : CatalogueDialog(owner, FormCaption(kForm, kForm, "Useful tools to be used combined with VELNO"), 457, 230) {
  auto* v = get_vbox();
  WhiteText(LabelName, FormCaption(kForm, "LabelName", "Name"));
  WhiteText(LabelKernel, FormCaption(kForm, "LabelKernel", "Kernel of Software"));
  WhiteText(LabelAppend, FormCaption(kForm, "LabelAppend", "Append of Software"));
  HintText(LabelAppendHelp, FormCaption(kForm, "LabelAppendHelp", "Separate lines with \";\""));
  for (Gtk::Label* l : {&LabelNameErr, &LabelKernelErr, &LabelAppendErr}) ErrorLabel(*l);
  for (Gtk::Widget* w : {static_cast<Gtk::Widget*>(&LabelName), static_cast<Gtk::Widget*>(&EditName),
                         static_cast<Gtk::Widget*>(&LabelNameErr), static_cast<Gtk::Widget*>(&LabelKernel),
                         static_cast<Gtk::Widget*>(&EditKernel), static_cast<Gtk::Widget*>(&LabelKernelErr),
                         static_cast<Gtk::Widget*>(&LabelAppend), static_cast<Gtk::Widget*>(&EditAppend),
                         static_cast<Gtk::Widget*>(&LabelAppendHelp), static_cast<Gtk::Widget*>(&LabelAppendErr)})
    v->pack_start(*w, Gtk::PACK_SHRINK, 1);
  BottomButtons(*v, {&BtnSave, &BtnExit});

  // A default-built form gives the kernel and append prefills; they are set before the change
  // handlers are connected, so setting them clears no error.
  const ExtraItemMenuForm defaults;
  EditKernel.set_text(defaults.kernel);
  EditAppend.set_text(defaults.append);

  BtnSave.signal_clicked().connect(sigc::mem_fun(*this, &TFormExtraItem::BtnSaveClick));
  BtnExit.signal_clicked().connect(sigc::mem_fun(*this, &TFormExtraItem::BtnExitClick));
  // Any change of an edit hides its error.
  EditName.signal_changed().connect([this] { SetError(LabelNameErr, ""); });
  EditKernel.signal_changed().connect([this] { SetError(LabelKernelErr, ""); });
  EditAppend.signal_changed().connect([this] { SetError(LabelAppendErr, ""); });
  // Return in any of the three entries presses Save.
  SaveOnReturn(*this, BtnSave, {&EditName, &EditKernel, &EditAppend});
  show_all_children();
  for (Gtk::Label* l : {&LabelNameErr, &LabelKernelErr, &LabelAppendErr}) SetError(*l, "");
  FormShow();
}

void TFormExtraItem::SetFontSize() {
  ApplyFontSize({&BtnExit, &BtnSave, &EditAppend, &EditName, &EditKernel, &LabelAppend, &LabelAppendHelp,
                 &LabelAppendErr, &LabelName, &LabelKernel, &LabelNameErr, &LabelKernelErr},
                DialogTextSize());
}

void TFormExtraItem::FormShow() {
  SetFontSize();
  BtnSave.set_label(Msg("rssave"));
  BtnExit.set_label(Msg("rsexit"));
}

bool TFormExtraItem::ShowModal() {
  EditName.grab_focus();
  // Blocks until a button calls response or the window is closed.
  run();
  hide();
  return saved_;
}

void TFormExtraItem::BtnSaveClick() {
  // The braced list builds the model's form in the order name, kernel, append.
  const ExtraItemMenuSave out = SaveExtraItemMenu({EditName.get_text(), EditKernel.get_text(), EditAppend.get_text()});
  // Empty error texts hide their labels, which clears errors left from an earlier attempt.
  SetError(LabelNameErr, out.errors.name);
  SetError(LabelKernelErr, out.errors.kernel);
  SetError(LabelAppendErr, out.errors.append);
  if (!out.failure.empty()) ShowMessage(out.failure);
  // Errors or a failure keep the dialog open; only a successful save sets saved_ and ends run with
  // RESPONSE_OK.
  if (!out.saved) return;
  saved_ = true;
  response(Gtk::RESPONSE_OK);
}

// Closing leaves saved_ false, so ShowModal returns false.
void TFormExtraItem::BtnExitClick() { response(Gtk::RESPONSE_CLOSE); }

}  // namespace velno::ui
