// The look shared by the catalogue dialogs: the window's dark blue, white
// labels, red error labels that stay hidden until a check fails, yellow
// hints, the text size of the settings, and the design captions (translated
// when the interface language has them). Every text is set as plain text.
#pragma once

#include <gtkmm.h>

#include <initializer_list>
#include <string>

namespace velno::ui {

// The base of the catalogue dialogs: title, owner, modality, centring, no
// resizing, the dark blue background, and the client size of the design as
// the least size (a larger text size makes the dialog larger).
class CatalogueDialog : public Gtk::Dialog {
 protected:
  CatalogueDialog(Gtk::Window* owner, const std::string& title, int width, int height);
  void on_size_request(Gtk::Requisition* requisition) override;

 private:
  int min_width_, min_height_;
};

// A caption of the dialog's design: "<form>.<component>.caption" of the
// interface language, else the design's text.
std::string FormCaption(const std::string& form, const std::string& component, const std::string& design);

// White text, left aligned, wrapping off.
void WhiteText(Gtk::Label& label, const std::string& text = {});
// Yellow hint.
void HintText(Gtk::Label& label, const std::string& text);
// Red error label, hidden until SetError gives it a text.
void ErrorLabel(Gtk::Label& label);
// Shows the text in the error label, or hides the label for an empty text.
void SetError(Gtk::Label& label, const std::string& text);
// Whether the error label is shown now.
bool ErrorShown(const Gtk::Label& label);
// White caption of a check or radio button.
void WhiteCaption(Gtk::Button& button, const std::string& caption);

// The font size for the widgets (and for the caption of buttons).
void ApplyFontSize(std::initializer_list<Gtk::Widget*> widgets, int size);

// Return in any of the entries presses the button (the dialog's default).
void SaveOnReturn(Gtk::Window& dialog, Gtk::Button& save, std::initializer_list<Gtk::Entry*> entries);

// The buttons at the bottom right of a dialog.
Gtk::HButtonBox& BottomButtons(Gtk::Box& parent, std::initializer_list<Gtk::Button*> buttons);

// Colours of the dialogs (as the window writes them: 0xBBGGRR).
inline constexpr uint32_t kDialogErrorColour = 0x3C3CFF;
inline constexpr uint32_t kDialogHintColour = 0x00FFFF;

}  // namespace velno::ui
