// The "Info" window of the Help menu: program version, catalogue dates and
// the tools archive's date, the disclaimer and credits texts, and links to
// the maker's site, mail and social pages.
#pragma once

#include <gtkmm.h>

#include <string>

#include "core/services.h"
#include "core/ui/widgets.h"

namespace velno::ui {

class TFormInfo : public Gtk::Dialog {
 public:
  TFormInfo(Gtk::Window* owner, std::string site, std::string version, const CatalogueDateTexts& dates, int start_page);
  void ShowModal();

 private:
  void FormCreate();
  void SetFontSize();
  void ImageLinkClick();

  std::string site_, version_;
  CatalogueDateTexts dates_;

  Gtk::Notebook PageControl;
  Gtk::EventBox TabInfo, TabDisc, TabCrd, TabVelno;
  Gtk::Label StaticVersion, StaticVersionZAMAVR, StaticVersionZAMUTI, StaticVersionZAMLNX, StaticVersionZAMWIN,
      StaticVersionZAMDER, StaticVersionVELNO;
  Gtk::TextView MemoDisc, MemoCr;
  Gtk::ScrolledWindow disc_scroll_, cr_scroll_;
  Gtk::Label Label_VELNO;
  Gtk::Button EsciBtn;
  ShapeButton ImageLink, ImageLink2, ImageMail, linkedin, linkbf, linktw;
};

}  // namespace velno::ui
