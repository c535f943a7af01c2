/*
 * Builds the modal Info dialog: a four-page notebook (information, disclaimer, credits,
 * dedication) with an exit button below it. The constructor lays out the widgets, wires the logo,
 * mail, social and exit buttons, selects start_page and then calls FormCreate. FormCreate fills in
 * what depends on files and settings: the version line, the catalogue dates from dates_, the
 * program file's date, and the credits and licence files. SetFontSize runs inside FormCreate once
 * the exit button has its label. ShowModal runs the dialog until it is closed and then hides it.
 */
#include "core/ui/about.h"

#include <sys/stat.h>

#include <ctime>
#include <fstream>

#include "core/globals.h"
#include "core/harness_events.h"
#include "core/helpers.h"
#include "core/messages.h"
#include "core/shell.h"
#include "core/ui/texts.h"
#include "core/ui_port.h"
#include "core/webaddr.h"

namespace velno::ui {

namespace {

// Reads the whole file with every line ending made a single \n. A trailing \r is dropped from each
// line, and a last line without a newline still gets one, so "a\r\nb" becomes "a\nb\n". *found is
// false only when the file cannot be opened, and the result is then empty. A file that opens but
// is empty also gives an empty string, with *found true.
std::string FileLines(const std::string& path, bool* found) {
  std::ifstream in(path, std::ios::binary);
  *found = static_cast<bool>(in);
  std::string text, line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    text += line + "\n";
  }
  return text;
}

// Modification time as the platform writes a date and time: short date and
// long time, without the time at exactly midnight.
std::string FileDateText(const std::string& path) {
  struct stat st;
  // A file that cannot be examined gives an empty date text.
  if (::stat(path.c_str(), &st) != 0) return {};
  std::tm tm{};
  localtime_r(&st.st_mtime, &tm);
  char buf[64];
  // A time of exactly 00:00:00 is shown as the date alone; any other time, such as 14:07:09, is
  // written after the date. The longer form has 19 characters, well within the 64 bytes of buf.
  if (tm.tm_hour == 0 && tm.tm_min == 0 && tm.tm_sec == 0)
    std::strftime(buf, sizeof buf, "%d/%m/%Y", &tm);
  else
    std::strftime(buf, sizeof buf, "%d/%m/%Y %H:%M:%S", &tm);
  return buf;
}

// Paints a version label white and puts its text at the left, vertically centred, so the labels of
// the Information page line up on the panel colour.
void WhiteOnPanel(Gtk::Label& l) {
  PaintText(l, kColourWhite);
  l.set_alignment(0, 0.5);
}

}  // namespace

TFormInfo::TFormInfo(Gtk::Window* owner, std::string site, std::string version, const CatalogueDateTexts& dates,
                     int start_page)
    : Gtk::Dialog(DesignText("tforminfo", "tforminfo", "caption", "Info"), true),
      site_(std::move(site)),
      version_(std::move(version)),
      dates_(dates),
      StaticVersion(DesignText("tforminfo", "staticversion", "caption", "Version:")),
      StaticVersionZAMAVR(DesignText("tforminfo", "staticversionzamavr", "caption", "ZAM antivirus version: ")),
      StaticVersionZAMUTI(DesignText("tforminfo", "staticversionzamuti", "caption", "ZAM utility version: ")),
      StaticVersionZAMLNX(DesignText("tforminfo", "staticversionzamlnx", "caption", "ZAM linux version: ")),
      StaticVersionZAMWIN(DesignText("tforminfo", "staticversionzamwin", "caption", "ZAM windows version: ")),
      StaticVersionZAMDER(DesignText("tforminfo", "staticversionzamder", "caption", "ZAM derivate version: ")),
      StaticVersionVELNO(DesignText("tforminfo", "staticversionvelno", "caption", "VELNO_1 version: ")),
      Label_VELNO("For everyone who keeps an old machine running."),
      ImageLink(150, 150, Glyph::Usb, "VELNO"),
      ImageLink2(120, 120, Glyph::Usb, "VELNO"),
      ImageMail(24, 24, Glyph::None),
      linkedin(24, 24, Glyph::None),
      linkbf(24, 24, Glyph::None),
      linktw(24, 24, Glyph::None) {
  // The dialog stays above its owner when one is given; with none it is a free window, and either
  // way it is centred.
  if (owner) set_transient_for(*owner);
  set_position(Gtk::WIN_POS_CENTER);
  set_resizable(false);
  // The size is fixed at 550 by 280 and cannot be changed, so the logo, labels and link row of the
  // Information page must fit that room.
  set_size_request(550, 280);
  set_has_separator(false);
  PaintBackground(*this, kColourWindow);

  // Information page: the logo at the left, the version labels, the links.
  Gtk::HBox* info = Gtk::manage(new Gtk::HBox(false, 12));
  info->set_border_width(8);
  Gtk::VBox* logo = Gtk::manage(new Gtk::VBox(false, 4));
  ImageLink.SetBrush({BrushStyle::Solid, kColourWhite});
  ImageLink.set_tooltip_text(site_);
  logo->pack_start(ImageLink, Gtk::PACK_SHRINK);
  info->pack_start(*logo, Gtk::PACK_SHRINK);
  Gtk::VBox* labels = Gtk::manage(new Gtk::VBox(false, 3));
  // Each version label is painted and stacked in this order, from top to bottom.
  for (Gtk::Label* l : {&StaticVersion, &StaticVersionZAMAVR, &StaticVersionZAMUTI, &StaticVersionZAMLNX,
                        &StaticVersionZAMWIN, &StaticVersionZAMDER, &StaticVersionVELNO}) {
    WhiteOnPanel(*l);
    labels->pack_start(*l, Gtk::PACK_SHRINK);
  }
  Gtk::HBox* links = Gtk::manage(new Gtk::HBox(false, 6));
  ImageMail.SetCaption("@");
  linkedin.SetCaption("in");
  linkbf.SetCaption("f");
  linktw.SetCaption("t");
  // pack_end puts the first packed button at the far right. The row therefore reads @, in, f, t
  // from left to right, at the right edge.
  for (ShapeButton* b : {&linktw, &linkbf, &linkedin, &ImageMail}) {
    b->SetBrush({BrushStyle::Solid, kColourWhite});
    b->SetBackdrop(kColourPanel);
    links->pack_end(*b, Gtk::PACK_SHRINK);
  }
  ImageMail.set_tooltip_text(ContactMail());
  // Packed from the end, the link row sits at the bottom of the label column, below the version
  // labels.
  labels->pack_end(*links, Gtk::PACK_SHRINK);
  info->pack_start(*labels, Gtk::PACK_EXPAND_WIDGET);
  ImageLink.SetBackdrop(kColourPanel);
  TabInfo.add(*info);

  // Both texts are read-only and show no caret. Words wrap at the view's width, and the scrolled
  // windows add scroll bars only when the text needs them.
  for (auto* memo : {&MemoDisc, &MemoCr}) {
    memo->set_editable(false);
    memo->set_cursor_visible(false);
    memo->set_wrap_mode(Gtk::WRAP_WORD);
  }
  // Shown until CFG/license.txt and CFG/Credits/credits.txt replace them.
  MemoDisc.get_buffer()->set_text(
      "VELNO is provided as it is, without any warranty. Read the licence of every program that you put on a "
      "drive or into an image: each one keeps its own.\n");
  MemoCr.get_buffer()->set_text(
      "VELNO is written and kept by the VELNO team.\n\n"
      "It stands on the work of many free software projects: the boot loaders that start every drive and image, "
      "the archiver that unpacks them, the image and file-system tools, the downloader, the virtual machine "
      "that tests them, and the toolkit of this window. Thank you to everyone who writes, tests and translates "
      "them, and to the users who report what fails.\n");
  disc_scroll_.set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);
  cr_scroll_.set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);
  disc_scroll_.add(MemoDisc);
  cr_scroll_.add(MemoCr);
  disc_scroll_.set_border_width(6);
  cr_scroll_.set_border_width(6);
  TabDisc.add(disc_scroll_);
  TabCrd.add(cr_scroll_);

  Gtk::HBox* velno = Gtk::manage(new Gtk::HBox(false, 16));
  velno->set_border_width(10);
  ImageLink2.SetBrush({BrushStyle::Solid, kColourWhite});
  ImageLink2.SetBackdrop(kColourPanel);
  velno->pack_start(ImageLink2, Gtk::PACK_SHRINK);
  PaintText(Label_VELNO, kColourWhite);
  Label_VELNO.set_line_wrap(true);
  // The dedication breaks its lines at the width it is given (a wrapping
  // label on its own measures its lines for a guessed width, and what goes
  // past the room it gets is cut off).
  Label_VELNO.signal_size_allocate().connect([this](Gtk::Allocation& a) {
    int width = 0, height = 0;
    Label_VELNO.get_size_request(width, height);
    // Widths of 0 or 1 are ignored, and the request changes only when the allocated width differs
    // from it. Setting the request starts a new allocation; with the same width that allocation
    // changes nothing, so the handler does not keep calling itself.
    if (a.get_width() > 1 && a.get_width() != width) Label_VELNO.set_size_request(a.get_width(), -1);
  });
  velno->pack_start(Label_VELNO, Gtk::PACK_EXPAND_WIDGET);
  TabVelno.add(*velno);

  struct Page {
    Gtk::EventBox* box;
    const char* name;
    const char* caption;
  };
  // The order of this list gives the page numbers that start_page picks from: 0 Information, 1
  // Disclaimer, 2 Credits, 3 VELNO. Each tab caption comes from the design texts, with the English
  // caption as fallback.
  for (const Page& p : {Page{&TabInfo, "tabinfo", "Information"}, Page{&TabDisc, "tabdisc", "Disclaimer"},
                        Page{&TabCrd, "tabcrd", "Credits"}, Page{&TabVelno, "tabvelno", "VELNO"}}) {
    PaintBackground(*p.box, kColourPanel);
    Gtk::Label* tab = Gtk::manage(new Gtk::Label(DesignText("tforminfo", p.name, "caption", p.caption)));
    PageControl.append_page(*p.box, *tab);
  }
  PaintBackground(PageControl, kColourPanel);

  EsciBtn.set_size_request(112, 40);
  Gtk::HBox* bottom = Gtk::manage(new Gtk::HBox(false, 0));
  bottom->pack_end(EsciBtn, Gtk::PACK_SHRINK);
  Gtk::VBox* body = Gtk::manage(new Gtk::VBox(false, 6));
  body->set_border_width(6);
  body->pack_start(PageControl, Gtk::PACK_EXPAND_WIDGET);
  body->pack_start(*bottom, Gtk::PACK_SHRINK);
  get_vbox()->pack_start(*body, Gtk::PACK_EXPAND_WIDGET);

  // Both logos open the site page, and the mail and social buttons open their addresses through
  // the Ui port. The exit button ends run() with RESPONSE_CLOSE.
  ImageLink.signal_clicked().connect(sigc::mem_fun(*this, &TFormInfo::ImageLinkClick));
  ImageLink2.signal_clicked().connect(sigc::mem_fun(*this, &TFormInfo::ImageLinkClick));
  ImageMail.signal_clicked().connect([] { CurrentUi().OpenUrl("mailto:" + ContactMail()); });
  linkedin.signal_clicked().connect([] { CurrentUi().OpenUrl(WebAddress(WebKind::LinkedIn)); });
  linkbf.signal_clicked().connect([] { CurrentUi().OpenUrl(WebAddress(WebKind::Facebook)); });
  linktw.signal_clicked().connect([] { CurrentUi().OpenUrl(WebAddress(WebKind::Twitter)); });
  EsciBtn.signal_clicked().connect([this] { response(Gtk::RESPONSE_CLOSE); });

  show_all_children();
  // show_all_children also shows the dialog's own button area. It is hidden again because the exit
  // button in the bottom row takes its place.
  get_action_area()->hide();
  // The page is chosen only after the pages are shown, since a notebook does not switch to a page
  // whose child is hidden.
  PageControl.set_current_page(start_page);
  FormCreate();
}

void TFormInfo::FormCreate() {
  // The label is set before SetFontSize because SetFontSize changes the font of the button's child
  // label, which the button has only once it carries text.
  EsciBtn.set_label(Msg("rsexit"));
  SetFontSize();
  // The VELNO_1 line gets the program file's modification date after its caption, with one space
  // between.
  StaticVersionVELNO.set_text(StaticVersionVELNO.get_text() + " " + FileDateText(ProgramPath("VELNO_1")));
  const std::pair<Gtk::Label*, const std::string*> dated[] = {
      {&StaticVersionZAMAVR, &dates_.AV}, {&StaticVersionZAMUTI, &dates_.UT}, {&StaticVersionZAMLNX, &dates_.LNX},
      {&StaticVersionZAMWIN, &dates_.WIN}, {&StaticVersionZAMDER, &dates_.DER},
  };
  // A catalogue line keeps its plain caption when its date text is empty or when
  // CatalogueDateCaption gives no caption for it.
  for (const auto& [label, date] : dated) {
    if (date->empty()) continue;
    if (auto shown = CatalogueDateCaption(*date)) label->set_text(label->get_text() + " " + *shown);
  }
  // The designed caption of the version line is replaced: it reads VELNO, a space and version_.
  StaticVersion.set_text("VELNO " + version_);
  bool found = false;
  // Each FileLines call sets found again, so a file replaces its default text only when that file
  // itself opens. The licence has its lines joined into paragraphs by JoinParagraphLines; the
  // credits are shown as read.
  std::string credits = FileLines(ProgramPath("CFG/Credits/credits.txt"), &found);
  if (found) MemoCr.get_buffer()->set_text(credits);
  std::string license = FileLines(ProgramPath("CFG/license.txt"), &found);
  if (found) MemoDisc.get_buffer()->set_text(JoinParagraphLines(license));
}

void TFormInfo::SetFontSize() {
  // A size of zero or less from AboutFontSize falls back to 9 points.
  int size = AboutFontSize();
  if (size <= 0) size = 9;
  Pango::FontDescription font;
  // Pango sizes count Pango::SCALE units per point, so 9 points become 9 * 1024 = 9216.
  font.set_size(size * Pango::SCALE);
  for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{
           &StaticVersionZAMAVR, &StaticVersionZAMUTI, &StaticVersionZAMLNX, &StaticVersionZAMWIN,
           &StaticVersionZAMDER, &StaticVersionVELNO, &MemoCr, &MemoDisc})
    w->modify_font(font);
  // The exit button has a child only once it has a label; without one the button keeps its font.
  if (EsciBtn.get_child()) EsciBtn.get_child()->modify_font(font);
  Pango::FontDescription bold = font;
  bold.set_weight(Pango::WEIGHT_BOLD);
  // The version line uses the same size in bold. The dedication is bold and two points larger,
  // which makes 11 points at the default of 9.
  StaticVersion.modify_font(bold);
  Pango::FontDescription big;
  big.set_size((size + 2) * Pango::SCALE);
  big.set_weight(Pango::WEIGHT_BOLD);
  Label_VELNO.modify_font(big);
}

// Opens the site's index page with a query naming the app version: site_, then
// /index.php?utm_source=app_, then version_ as given.
void TFormInfo::ImageLinkClick() { CurrentUi().OpenUrl(site_ + "/index.php?utm_source=app_" + version_); }

void TFormInfo::ShowModal() {
  // The harness line is written before run(), which blocks until the exit button or the window's
  // close ends the dialog. hide() follows because run() returns with the dialog still shown.
  WriteHarnessEvent(DialogEventLine("Info"));
  run();
  hide();
}

}  // namespace velno::ui
