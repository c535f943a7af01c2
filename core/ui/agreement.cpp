/*
 * Shows the agreement dialog required at first start. The constructor builds a read-only text
 * view, a tick box with its label and an OK button, and FormShow loads the text through
 * ReadAgreementText. OK stays disabled until the box is ticked, and CheckConfirmeChange keeps it
 * in step with the box. Agreed runs the dialog modally and answers true only for the OK response.
 */
#include "core/ui/agreement.h"

#include <cstdio>
#include <optional>
#include <string>

#include "core/globals.h"
#include "core/harness_events.h"
#include "core/helpers.h"
#include "core/settings.h"
#include "core/settings_keys.h"
#include "core/shell.h"
#include "core/startup.h"
#include "core/ui/texts.h"
#include "core/ui/widgets.h"

namespace velno::ui {

TFormLicense::TFormLicense(Gtk::Window* owner)
    : Gtk::Dialog(DesignText("tformlicense", "tformlicense", "caption", "License"), true),
      LabelAgree(DesignText("tformlicense", "labelagree", "caption", "Understand and agree")),
      BtnOk(DesignText("tformlicense", "btnok", "caption", "Ok")) {
  if (owner) set_transient_for(*owner);
  set_default_size(500, 456);
  set_position(Gtk::WIN_POS_CENTER);
  PaintBackground(*this, kColourWindow);
  set_has_separator(false);

  MemoLic.set_editable(false);
  MemoLic.set_cursor_visible(false);
  MemoLic.set_wrap_mode(Gtk::WRAP_WORD);
  scroll_.set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);
  scroll_.set_shadow_type(Gtk::SHADOW_IN);
  scroll_.add(MemoLic);

  PaintText(LabelAgree, kColourWhite);
  // Alt+U ticks the box and Alt+O presses OK; a click on the text ticks it too.
  LabelAgree.set_text_with_mnemonic("_" + LabelAgree.get_text());
  // The label's mnemonic and a click on the label both act on the tick box, not on the label.
  LabelAgree.set_mnemonic_widget(CheckConfirme);
  BtnOk.set_use_underline(true);
  BtnOk.set_label("_" + BtnOk.get_label());
  BtnOk.set_size_request(90, 30);
  bottom_.set_spacing(6);
  bottom_.pack_start(CheckConfirme, Gtk::PACK_SHRINK);
  bottom_.pack_start(LabelAgree, Gtk::PACK_SHRINK);
  bottom_.pack_end(BtnOk, Gtk::PACK_SHRINK);

  body_.set_border_width(10);
  body_.set_spacing(14);
  body_.pack_start(scroll_, Gtk::PACK_EXPAND_WIDGET);
  body_.pack_start(bottom_, Gtk::PACK_SHRINK);
  get_vbox()->pack_start(body_, Gtk::PACK_EXPAND_WIDGET);
  // The dialog's own button area stays empty: OK sits in the bottom row.
  get_action_area()->hide();

  CheckConfirme.signal_toggled().connect(sigc::mem_fun(*this, &TFormLicense::CheckConfirmeChange));
  BtnOk.signal_clicked().connect([this] { response(Gtk::RESPONSE_OK); });
  // The text and fonts are set while the dialog is built, so they are in place before Agreed shows
  // it.
  FormShow();
}

void TFormLicense::FormShow() {
  SetFontSize();
  std::string problem;
  if (std::optional<std::string> text = ReadAgreementText(&problem)) {
    MemoLic.get_buffer()->set_text(JoinParagraphLines(*text));
  } else {
    // An agreement that cannot be read cannot be agreed to: the window says
    // which file is wrong and can only be closed.
    MemoLic.get_buffer()->set_text(problem);
    CheckConfirme.set_sensitive(false);
    LabelAgree.set_sensitive(false);
  }
  // OK always starts disabled, even when the text was read; only ticking the box enables it.
  BtnOk.set_sensitive(false);
}

void TFormLicense::SetFontSize() {
  const int size = TextSizeSetting();
  Pango::FontDescription font;
  font.set_size(size * Pango::SCALE);
  BtnOk.modify_font(font);
  CheckConfirme.modify_font(font);
  LabelAgree.modify_font(font);
  MemoLic.modify_font(font);
}

void TFormLicense::CheckConfirmeChange() { BtnOk.set_sensitive(CheckConfirme.get_active()); }

bool TFormLicense::Agreed() {
  // show_all_children also shows the dialog's own button area, so that area is hidden again right
  // after.
  show_all_children();
  get_action_area()->hide();
  WriteHarnessEvent(DialogEventLine("License"));
  // Focus starts on the tick box, so the Space key ticks it.
  CheckConfirme.grab_focus();
  int r = run();
  hide();
  // Closing the window gives another response, which counts as not agreed.
  return r == Gtk::RESPONSE_OK;
}

}  // namespace velno::ui
