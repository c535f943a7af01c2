#include "catalogue/ui/dialog_common.h"

#include "core/helpers.h"
#include "core/shell.h"
#include "core/ui/texts.h"
#include "core/ui/widgets.h"

namespace velno::ui {

void SetupCatalogueDialog(Gtk::Dialog& dialog, Gtk::Window* owner, const std::string& title, int width,
                          int height) {
  dialog.set_title(title);
  dialog.set_modal(true);
  if (owner) dialog.set_transient_for(*owner);
  dialog.set_position(owner ? Gtk::WIN_POS_CENTER_ON_PARENT : Gtk::WIN_POS_CENTER);
  dialog.set_resizable(false);
  dialog.set_has_separator(false);
  dialog.set_size_request(width, height);
  PaintBackground(dialog, kColourWindow);
  dialog.get_vbox()->set_border_width(10);
  dialog.get_vbox()->set_spacing(2);
  // The dialogs bring their own buttons.
  dialog.get_action_area()->hide();
  dialog.get_action_area()->set_no_show_all(true);
}

std::string FormCaption(const std::string& form, const std::string& component, const std::string& design) {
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
  label.set_no_show_all(true);
  label.hide();
}

void SetError(Gtk::Label& label, const std::string& text) {
  label.set_text(text);
  if (text.empty())
    label.hide();
  else
    label.show();
}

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
  font.set_size((size > 0 ? size : 10) * Pango::SCALE);
  for (Gtk::Widget* w : widgets) {
    w->modify_font(font);
    if (auto* bin = dynamic_cast<Gtk::Bin*>(w); bin && bin->get_child()) bin->get_child()->modify_font(font);
  }
}

Gtk::HButtonBox& BottomButtons(Gtk::Box& parent, std::initializer_list<Gtk::Button*> buttons) {
  auto* box = Gtk::manage(new Gtk::HButtonBox(Gtk::BUTTONBOX_END, 8));
  for (Gtk::Button* b : buttons) {
    b->set_size_request(90, -1);
    box->pack_start(*b, Gtk::PACK_SHRINK);
  }
  parent.pack_end(*box, Gtk::PACK_SHRINK, 4);
  return *box;
}

}  // namespace velno::ui
