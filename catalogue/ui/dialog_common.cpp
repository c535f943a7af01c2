/*
 * Shared pieces of the catalogue dialogs: a modal, non-resizable dialog base with a least size,
 * painters for labels and buttons, font sizing, Return-to-save wiring and a bottom row of buttons.
 * Error labels keep their line in the layout and are hidden through child visibility, so SetError
 * and ErrorShown should be the only way they are switched.
 */
#include "catalogue/ui/dialog_common.h"

#include <algorithm>

#include "core/helpers.h"
#include "core/shell.h"
#include "core/ui/texts.h"
#include "core/ui/widgets.h"

namespace velno::ui {

CatalogueDialog::CatalogueDialog(Gtk::Window* owner, const std::string& title, int width, int height)
    : min_width_(width), min_height_(height) {
  set_title(title);
  set_modal(true);
  if (owner) set_transient_for(*owner);
  set_position(owner ? Gtk::WIN_POS_CENTER_ON_PARENT : Gtk::WIN_POS_CENTER);
  set_resizable(false);
  set_has_separator(false);
  PaintBackground(*this, kColourWindow);
  // (The dialog's own border: the content area's is reset by its style.)
  set_border_width(10);
  get_vbox()->set_spacing(2);
  // The dialogs bring their own buttons.
  get_action_area()->hide();
  // no_show_all stops a later show_all_children from showing the hidden action area again.
  get_action_area()->set_no_show_all(true);
}

void CatalogueDialog::on_size_request(Gtk::Requisition* requisition) {
  Gtk::Dialog::on_size_request(requisition);
  // The design size is only a floor: against a floor of 600, a natural width of 520 becomes 600,
  // while 700 from a larger font stays 700.
  requisition->width = std::max(requisition->width, min_width_);
  requisition->height = std::max(requisition->height, min_height_);
}

std::string FormCaption(const std::string& form, const std::string& component, const std::string& design) {
  // Form and component are lowercased for the lookup, so "TFormExtra" and "LabelName" look up
  // "tformextra" and "labelname".
  return DesignText(LowerAscii(form), LowerAscii(component), "caption", design);
}

void WhiteText(Gtk::Label& label, const std::string& text) {
  label.set_text(text);
  label.set_alignment(0, 0.5);
  PaintText(label, kColourWhite);
}

void HintText(Gtk::Label& label, const std::string& text) {
  label.set_text(text);
  label.set_alignment(0, 0.5);
  PaintText(label, kDialogHintColour);
}

void ErrorLabel(Gtk::Label& label) {
  label.set_alignment(0, 0.5);
  PaintText(label, kDialogErrorColour);
  SetError(label, "");
}

void SetError(Gtk::Label& label, const std::string& text) {
  // The label keeps its line in the layout (the dialogs do not change size);
  // without a text it is not drawn at all.
  label.set_text(text.empty() ? std::string(" ") : text);
  label.set_child_visible(!text.empty());
}

// Reads the child visibility that SetError sets, so a label shown any other way is not reported as
// shown.
bool ErrorShown(const Gtk::Label& label) { return label.get_child_visible(); }

void WhiteCaption(Gtk::Button& button, const std::string& caption) {
  button.set_label(caption);
  if (auto* l = dynamic_cast<Gtk::Label*>(button.get_child())) {
    PaintText(*l, kColourWhite);
    // Also while the pointer is over the button or it is ticked.
    l->modify_fg(Gtk::STATE_SELECTED, ToGdk(kColourWhite));
  }
}

void ApplyFontSize(std::initializer_list<Gtk::Widget*> widgets, int size) {
  Pango::FontDescription font("Sans");
  // A size of zero or less falls back to 10; the size is in points scaled by Pango::SCALE, so 12
  // gives 12 × 1024.
  font.set_size((size > 0 ? size : 10) * Pango::SCALE);
  for (Gtk::Widget* w : widgets) {
    w->modify_font(font);
    // A Bin such as a button draws its text in its child, so the child gets the font as well.
    if (auto* bin = dynamic_cast<Gtk::Bin*>(w); bin && bin->get_child()) bin->get_child()->modify_font(font);
  }
}

void SaveOnReturn(Gtk::Window& dialog, Gtk::Button& save, std::initializer_list<Gtk::Entry*> entries) {
  // The button must be allowed to be the default before set_default takes it; activates_default
  // then makes Return in each entry press it.
  save.set_can_default(true);
  dialog.set_default(save);
  for (Gtk::Entry* e : entries) e->set_activates_default(true);
}

Gtk::HButtonBox& BottomButtons(Gtk::Box& parent, std::initializer_list<Gtk::Button*> buttons) {
  auto* box = Gtk::manage(new Gtk::HButtonBox(Gtk::BUTTONBOX_END, 8));
  for (Gtk::Button* b : buttons) {
    b->set_size_request(90, -1);
    box->pack_start(*b, Gtk::PACK_SHRINK);
  }
  // Packed at the end of the parent, so the row sits below everything packed with pack_start; each
  // button is at least 90 pixels wide.
  parent.pack_end(*box, Gtk::PACK_SHRINK, 4);
  return *box;
}

}  // namespace velno::ui
