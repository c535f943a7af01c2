/*
 * Builds and drives the program's main window: the menu bar, the toolbar and news banner, a column
 * of page buttons beside a tab-less notebook of catalogue, download, extra and report pages, a
 * right column of command buttons, and the progress bars and status bar. Each control that other
 * code drives is registered by name in controls_, shapes_ or menu_, and Control() searches those
 * maps in that order. Texts set through DesignCaption are also remembered, so Retranslate can
 * apply them again after a language change. Background jobs reach the window only through the
 * JobRoad returned by Jobs(), which starts dropping events once the window is going. Activations
 * by map, focus or a closed modal box are acted on only after FormCreate has finished, and at most
 * once per 400 ms.
 */
#include "core/ui/mainwindow.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <optional>

#include "core/globals.h"
#include "core/helpers.h"
#include "core/housekeeping.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/report.h"
#include "core/settings.h"
#include "core/translator.h"
#include "core/ui/about.h"
#include "core/ui/agreement.h"
#include "core/ui/texts.h"
#include "core/ui/translate_tree.h"
#include "core/webaddr.h"

namespace velno::ui {

namespace {

// Set by the constructor. The destructor clears it only if it still points at that window, so a
// newer window's pointer survives an older window's destruction.
TFormMain* g_form_main = nullptr;

// A size of zero or less leaves the size unset, so only the family and weight apply and the
// desktop's size stays. For example, size 10 becomes 10 * Pango::SCALE, in Pango units.
Pango::FontDescription FontOfSize(int size, bool bold = false) {
  Pango::FontDescription font("Sans");
  if (size > 0) font.set_size(size * Pango::SCALE);
  if (bold) font.set_weight(Pango::WEIGHT_BOLD);
  return font;
}

// Gives a control a font (none: the desktop's again), and with it the widget
// that draws its text: a button's label, the cell of a drop-down list, the
// entry of an editable combo. A toolkit control does not hand its font down
// to them.
void SetControlFont(Gtk::Widget& w, const std::optional<Pango::FontDescription>& font) {
  // With a font the widget gets it; with none, its own font is removed and the desktop's font
  // shows again.
  auto apply = [&](Gtk::Widget& target) {
    if (font)
      target.modify_font(*font);
    else
      target.unset_font();
  };
  apply(w);
  // Only one level down: the direct child of a Gtk::Bin, such as a button's label or a combo's
  // entry or cell. Deeper descendants keep their own font.
  if (auto* bin = dynamic_cast<Gtk::Bin*>(&w); bin && bin->get_child()) apply(*bin->get_child());
}

// Always white. The font changes only when a size or bold is asked for, and bold without a size
// uses size 9.
void WhiteLabel(Gtk::Label& l, int size = 0, bool bold = false) {
  PaintText(l, kColourWhite);
  if (size > 0 || bold) l.modify_font(FontOfSize(size > 0 ? size : 9, bold));
}

// The banner's panel: each label stands at the place the banner file gives it,
// but none reaches past the panel's right edge. A label placed for a wider
// window is cut short there (its text ends in an ellipsis) instead of running
// out of sight.
class BannerPlace : public Gtk::Fixed {
 protected:
  // Lets Gtk::Fixed place the children first, then shrinks only those that cross the right edge.
  // Their x position never changes.
  void on_size_allocate(Gtk::Allocation& allocation) override {
    Gtk::Fixed::on_size_allocate(allocation);
    // Children of a panel with a window of its own are placed from its corner.
    const int right = gtk_widget_get_has_window(GTK_WIDGET(gobj())) ? allocation.get_width()
                                                                    : allocation.get_x() + allocation.get_width();
    for (Gtk::Widget* child : get_children()) {
      Gtk::Allocation a = child->get_allocation();
      if (a.get_x() + a.get_width() <= right) continue;
      // The width never drops below 1, even for a label that starts past the edge, because an
      // allocation needs a positive width.
      a.set_width(std::max(1, right - a.get_x()));
      child->size_allocate(a);
    }
  }
};

// One page button: its page, the two names under which shapes_ finds it, its design caption and
// its glyph.
struct PageInfo {
  Page page;
  const char* image;
  const char* shape;
  const char* caption;
  Glyph glyph;
};

// The design rows of a catalogue page's state filter.
const std::vector<std::string> kStateRows = {"Status", "Available", "Unavailable", "Selected"};

// The order of the page buttons from top to bottom. ClickPage also walks this list to repaint
// every button, so each page listed here must have a button in page_buttons_.
constexpr PageInfo kPages[] = {
    {Page::AV, "ImageAV", "ShapeAV", "Antivirus", Glyph::Shield},
    {Page::UT, "ImageUT", "ShapeUT", "Utility", Glyph::Wrench},
    {Page::LNX, "ImageLNX", "ShapeLNX", "Linux", Glyph::Penguin},
    {Page::WIN, "ImageWIN", "ShapeWIN", "Windows", Glyph::Windows},
    {Page::EX, "ImageEX", "ShapeEX", "Extra", Glyph::Extra},
    {Page::DL, "ImageDL", "ShapeDL", "Download", Glyph::DownloadTab},
    {Page::REP, "ImageREP", "ShapeREP", "Report", Glyph::Report},
};

}  // namespace

// Null before the first window is constructed and after it is destroyed.
TFormMain* FormMain() { return g_form_main; }

// ---------------------------------------------------------------- the job road

class TFormMain::JobRoad final : public JobEvents {
 public:
  // The window's side of the job events: the notifications from running jobs that update the
  // report, status texts, progress bars, timer and drive space. The road outlives the window; see
  // RetiredRoads.
  JobRoad(TFormMain& w, EventLoop& loop) : w_(w), loop_(loop) {}

  // From now on Synchronize runs nothing. The road itself stays alive, so a job holding it can
  // still call in safely.
  void Close() { closed_ = true; }

  // On the GUI thread the function runs at once. From any other thread it is handed to the event
  // loop, unless the road is already closed.
  void Synchronize(const std::function<void()>& fn) override {
    if (loop_.OnGuiThread()) {
      if (!closed_) fn();
      return;
    }
    // Once the window is going, a job's events are dropped and the job goes on.
    if (closed_) return;
    // closed_ is checked again inside, because the window may close between the handoff and the
    // moment the loop runs the function.
    loop_.Sync([&] {
      if (!closed_) fn();
    });
  }

  void AddReportLine(const LogLine& line) override { w_.AddReportLine(line); }
  void SetStatusText(const std::string& text) override { w_.SetStatusText(text); }
  void SetPanelText(const std::string& text, int panel) override { w_.SetPanelText(panel, text); }
  void SetProgressMain(int32_t position) override { w_.SetProgressMain(position); }
  void SetProgressMainMax(int32_t maximum) override { w_.SetProgressMainMax(maximum); }
  void SetProgressFile(int32_t position) override { w_.SetProgressFile(position); }
  void SetProgressFileMax(int32_t maximum) override { w_.SetProgressFileMax(maximum); }
  void StartTimer() override { w_.StartTimer(); }
  void StopTimer(bool success) override { w_.StopTimer(success); }
  void AddUsedSpace(int64_t bytes) override { w_.AddUsedSpace(bytes); }

 private:
  TFormMain& w_;
  EventLoop& loop_;
  // Atomic because the GUI thread writes it while worker threads read it in Synchronize.
  std::atomic<bool> closed_{false};
};

namespace {

// The job roads of windows that have gone: a job that outlives its window
// (its binding did not wait for it) still reaches a closed road, which drops
// its events, until the program ends.
std::vector<std::unique_ptr<JobEvents>>& RetiredRoads() {
  // A function-local static that lives until the program ends. Retired roads are never freed
  // before then, so a reference held by a job stays valid.
  static std::vector<std::unique_ptr<JobEvents>> roads;
  return roads;
}

}  // namespace

// Every job must be bound to this road and never to the window itself, so that events stop once
// the window is going.
JobEvents& TFormMain::Jobs() { return *jobs_; }
void TFormMain::CloseJobs() { jobs_->Close(); }

// jobs_ is created first, so the road exists before any member that might hand it out. StatusBar1
// is built with its panel widths.
TFormMain::TFormMain(Services& services, GtkUi& ui, WorkerRegistry& workers, EventLoop& loop)
    : jobs_(std::make_unique<JobRoad>(*this, loop)),
      services_(services),
      ui_(ui),
      workers_(workers),
      loop_(loop),
      activation_(*this, services, workers, loop),
      StatusBar1({60, 565, 75, 40, 50}) {
  // Set before the menus and layout are built, so FormMain() already returns this window while its
  // controls are made.
  g_form_main = this;
  set_title("VELNO");
  set_default_size(796, 640);
  set_position(Gtk::WIN_POS_CENTER);
  PaintBackground(*this, kColourWindow);
  // The menus are built first because BuildLayout packs MainMenu into the root box, and the menu
  // items must be in menu_ before anything looks them up.
  BuildMenus();
  BuildLayout();
  add(root_);
  // Items marked no-show-all, such as hidden menu rows and the page badges, stay hidden through
  // this call.
  root_.show_all();
  ui_.SetParent(this);
  // Closing any modal box counts as an activation. The connection is kept so the destructor can
  // cut it.
  modal_closed_ = ui_.signal_modal_closed().connect([this] { ActivateSoon(); });
}

// closing_ is set first, so idle activations already queued do nothing. The road is closed and
// then moved into RetiredRoads, so jobs still running see a closed road instead of a dangling one.
TFormMain::~TFormMain() {
  closing_ = true;
  jobs_->Close();
  RetiredRoads().push_back(std::move(jobs_));
  modal_closed_.disconnect();
  timer_.disconnect();
  if (g_form_main == this) g_form_main = nullptr;
  // Detaches the window from GtkUi, so later dialogs no longer use it as their parent.
  ui_.SetParent(nullptr);
}

// ---------------------------------------------------------------- menus

void TFormMain::MenuActivated(const std::string& name) {
  // suppress_menu_ is set while SetChecked changes a check item itself, so the activation that
  // change emits is ignored here.
  if (suppress_menu_ || closing_) return;
  // A check item shows the state it had until its command decides.
  if (auto it = checked_.find(name); it != checked_.end()) SetChecked(name, it->second);
  auto h = handlers_.find(name);
  if (h == handlers_.end() || !h->second) return;
  // Every command bound to a menu item: a file error (settings that cannot
  // be written, a file that cannot be read) is shown and the program goes on.
  // A copy: the command may bind another one to its own item.
  std::function<void()> command = h->second;
  try {
    command();
  } catch (const std::exception& e) {
    // Only std::exception is caught. The message goes to ReportCommandError and the menu stays
    // usable.
    ReportCommandError(e.what());
  }
}

// One handler per item; binding a name again replaces the earlier handler.
void TFormMain::OnMenu(const std::string& item, std::function<void()> handler) { handlers_[item] = std::move(handler); }

// Names that are not check or radio rows count as unchecked.
bool TFormMain::IsChecked(const std::string& item) const {
  auto it = checked_.find(item);
  return it != checked_.end() && it->second;
}

// Does nothing for names missing from checked_, which only check and radio rows fill. Any name it
// finds there was also put into menu_ by BuildMenus.
void TFormMain::SetChecked(const std::string& item, bool checked) {
  auto it = checked_.find(item);
  if (it == checked_.end()) return;
  it->second = checked;
  if (auto* check = dynamic_cast<Gtk::CheckMenuItem*>(menu_[item])) {
    // Setting a check item's state emits its activate signal. The flag makes MenuActivated ignore
    // that, so the command is not run again.
    suppress_menu_ = true;
    check->set_active(checked);
    suppress_menu_ = false;
  }
}

// Null for an unknown name. Callers that dereference the result straight away rely on the name
// being in the menu table.
Gtk::MenuItem* TFormMain::MenuItem(const std::string& name) {
  auto it = menu_.find(name);
  return it == menu_.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------- layout

void TFormMain::Register(const std::string& name, Gtk::Widget& widget) { controls_[name] = &widget; }

// When a name sits in more than one map, the first match wins: controls_, then shapes_, then
// menu_.
Gtk::Widget* TFormMain::Control(const std::string& name) {
  if (auto it = controls_.find(name); it != controls_.end()) return it->second;
  if (auto it = shapes_.find(name); it != shapes_.end()) return it->second;
  if (auto it = menu_.find(name); it != menu_.end()) return it->second;
  return nullptr;
}

// Sets the translated text at once and keeps the id, the design text and the setter, so
// Retranslate can call the setter again. For example, component "ImgTopExtra" gets the id
// "tformmain.imgtopextra.caption".
void TFormMain::DesignCaption(const std::string& component, const std::string& design,
                              std::function<void(const std::string&)> set) {
  std::string id = "tformmain." + LowerAscii(component) + ".caption";
  set(DesignText("tformmain", LowerAscii(component), "caption", design));
  designs_.push_back({id, design, std::move(set)});
}

// Calls every remembered setter with the text of the current translation. The state filters are
// redone row by row, and TranslateTree handles texts that have no id of their own.
void TFormMain::Retranslate() {
  for (const auto& d : designs_) {
    d.set(DesignTextOf(d.id, d.text));
  }
  // Each combo's rows are replaced with the translation of kStateRows, which is in the same order
  // as the rows put in when the combo was built.
  for (Gtk::ComboBoxText* state : state_combos_) TranslateRows(*state, kStateRows);
  // The texts of the window that have no name of their own (column headers, tooltips, ...).
  TranslateTree(*this);
}

// Registers one button under both its image name and its shape name. Hovering only recolours the
// brush; clicks are bound by the caller.
ShapeButton& TFormMain::MakeCommandButton(const std::string& image, const std::string& shape, int w, int h,
                                          Glyph glyph, const std::string& caption) {
  auto* b = Gtk::manage(new ShapeButton(w, h, glyph, caption));
  b->SetBrush({BrushStyle::Solid, kColourWhite});
  shapes_[image] = b;
  shapes_[shape] = b;
  // Command buttons: the hover changes the shape's colour only.
  b->signal_hover_enter().connect([b] {
    CommandButtonEnter(b->MutableBrush());
    b->queue_draw();
  });
  b->signal_hover_leave().connect([b] {
    CommandButtonLeave(b->MutableBrush());
    b->queue_draw();
  });
  return *b;
}

// The window's width request is always kMinWidth, whatever its children ask for. Its height
// request is the children's height, but never less than kMinHeight.
void TFormMain::on_size_request(Gtk::Requisition* requisition) {
  // The smallest window: 640 wide (the pages give way, their lists scroll)
  // and high enough for every control, at least 600.
  Gtk::Window::on_size_request(requisition);
  requisition->width = kMinWidth;
  requisition->height = std::max(kMinHeight, requisition->height);
}

// Room around a region: above and below, beside it.
static Gtk::Widget& Padded(Gtk::Widget& w, int vertical, int horizontal) {
  // The scales of 1 let the child fill all the space the alignment gets, less the padding.
  auto* pad = Gtk::manage(new Gtk::Alignment(0, 0, 1, 1));
  pad->set_padding(vertical, vertical, horizontal, horizontal);
  pad->add(w);
  return *pad;
}

// Builds the root box: menu bar, top area, a middle row with the page column, notebook and right
// column, then the bottom area. ClickPage selects notebook pages by the number of their Page
// value, so the pages must be appended here in Page order: AV, UT, LNX, WIN, EX, DL, REP.
void TFormMain::BuildLayout() {
  root_.pack_start(MainMenu, Gtk::PACK_SHRINK);
  root_.pack_start(BuildTopArea(), Gtk::PACK_SHRINK);
  auto* middle = Gtk::manage(new Gtk::HBox(false, 6));
  middle->pack_start(BuildPageColumn(), Gtk::PACK_SHRINK);
  PageControl.set_show_tabs(false);
  PageControl.set_show_border(false);
  PageControl.append_page(BuildCataloguePage("AV", "ListAntivirus", false, "", "AVSelect"));
  PageControl.append_page(BuildCataloguePage("UT", "ListUtility", false, "", "UTSelect"));
  PageControl.append_page(BuildCataloguePage("LNX", "ListLinux", false, "", "LNXSelect"));
  PageControl.append_page(BuildCataloguePage("WIN", "ListWindows", true, "WINAdd", "WINSelect"));
  // Extra: the Extra items above, the useful software below.
  auto* ex = Gtk::manage(new Gtk::VPaned());
  auto* ex_top = Gtk::manage(new Gtk::VBox(false, 0));
  auto* ex_title = Gtk::manage(new Gtk::Label());
  ex_title->set_alignment(0, 0.5);
  DesignCaption("ImgTopExtra", "Extra", [ex_title](const std::string& t) {
    ex_title->set_markup("<b>" + Glib::Markup::escape_text(t) + "</b>");
  });
  WhiteLabel(*ex_title);
  ex_top->pack_start(*ex_title, Gtk::PACK_SHRINK, 2);
  ex_top->pack_start(BuildCataloguePage("EX", "ListExtra", true, "ExAdd", "EXSelect"), Gtk::PACK_EXPAND_WIDGET);
  auto* ex_bottom = Gtk::manage(new Gtk::VBox(false, 0));
  auto* sof_title = Gtk::manage(new Gtk::Label());
  sof_title->set_alignment(0, 0.5);
  DesignCaption("ImgMidExtra", "Useful software", [sof_title](const std::string& t) {
    sof_title->set_markup("<b>" + Glib::Markup::escape_text(t) + "</b>");
  });
  WhiteLabel(*sof_title);
  ex_bottom->pack_start(*sof_title, Gtk::PACK_SHRINK, 2);
  ex_bottom->pack_start(BuildCataloguePage("SOF", "ListSoftEng", true, "SOFTENGAdd", "SOFENGSelect"),
                        Gtk::PACK_EXPAND_WIDGET);
  ex->pack1(*ex_top, true, false);
  ex->pack2(*ex_bottom, true, false);
  // The VPaned is wrapped in an event box, because only a widget with a window of its own can
  // paint the panel colour behind it.
  auto* ex_page = Gtk::manage(new Gtk::EventBox());
  PaintBackground(*ex_page, kColourPanel);
  ex_page->add(*ex);
  Register("TabEX", *ex_page);
  Register("ShapeExtra", *ex_page);
  PageControl.append_page(*ex_page);
  // The Download page's place: the downloads build the page into it (DownloadPage).
  auto* dl_page = Gtk::manage(new Gtk::EventBox());
  PaintBackground(*dl_page, kColourPanel);
  Register("TabDL", *dl_page);
  Register("ShapeDownload", *dl_page);
  PageControl.append_page(*dl_page);
  PageControl.append_page(BuildReportPage());
  middle->pack_start(PageControl, Gtk::PACK_EXPAND_WIDGET);
  middle->pack_start(BuildRightColumn(), Gtk::PACK_SHRINK);
  root_.pack_start(Padded(*middle, 0, 4), Gtk::PACK_EXPAND_WIDGET);
  root_.pack_start(BuildBottomArea(), Gtk::PACK_SHRINK);
}

Gtk::Widget& TFormMain::BuildTopArea() {
  auto* top = Gtk::manage(new Gtk::HBox(false, 10));
  auto* left = Gtk::manage(new Gtk::VBox(false, 3));
  auto* toolbar = Gtk::manage(new Gtk::HBox(false, 4));
  struct Tool {
    const char* image;
    const char* shape;
    Glyph glyph;
  };
  // All six toolbar buttons are 31 by 31, each registered under its image and shape name.
  for (const Tool& t : {Tool{"ISOfold", "ShapeISOfold", Glyph::Folder}, Tool{"runDL", "ShaperunDL", Glyph::Download},
                        Tool{"CDburn", "ShapeCDburn", Glyph::Disc}, Tool{"refreshList", "ShaperefreshList", Glyph::Refresh},
                        Tool{"ImageTestISO", "ShapeTestISO", Glyph::TestIso},
                        Tool{"ImageTestUSB", "ShapeTestUSB", Glyph::TestUsb}}) {
    toolbar->pack_start(MakeCommandButton(t.image, t.shape, 31, 31, t.glyph), Gtk::PACK_SHRINK);
  }
  // Of these buttons, only the folder button gets its command here.
  shapes_["ISOfold"]->signal_clicked().connect([this] { MenuFileChooseISOClick(); });
  left->pack_start(*toolbar, Gtk::PACK_SHRINK);
  // The logo strip.
  auto* logo = Gtk::manage(new Gtk::Label());
  logo->set_markup("<span font_desc=\"Sans Bold 11\" foreground=\"#FFFFFF\">VELNO</span>"
                   "<span font_desc=\"Sans 7\" foreground=\"#D2C96D\">  multiboot builder</span>");
  // 206 wide; a height of -1 keeps the height the text itself asks for.
  logo->set_size_request(206, -1);  // as high as its text
  logo->set_alignment(0, 0.5);
  Register("ImageVELNO", *logo);
  left->pack_start(*logo, Gtk::PACK_SHRINK);
  top->pack_start(*left, Gtk::PACK_SHRINK);

  // The news banner: six labels in two columns of three, each at the place
  // (left, top) and of the size the banner file gives it.
  auto* banner = Gtk::manage(new Gtk::EventBox());
  PaintBackground(*banner, kColourPanel);
  banner->set_size_request(493, 60);
  auto* place = Gtk::manage(new BannerPlace());
  // Labels 1 to 3 form the left column at x 5, and labels 4 to 6 the right column at x 250. The
  // rows are 19 apart: for example, i = 4 is BanLabel5 at (250, 21).
  for (int i = 0; i < 6; ++i) {
    auto* l = Gtk::manage(new Gtk::Label());
    l->set_alignment(0, 0.5);
    l->set_ellipsize(Pango::ELLIPSIZE_END);
    l->set_size_request(245, 15);
    WhiteLabel(*l, 8);
    Register("BanLabel" + std::to_string(i + 1), *l);
    place->put(*l, i < 3 ? 5 : 250, 2 + 19 * (i % 3));
  }
  banner->add(*place);
  Register("Banner", *banner);
  top->pack_start(*banner, Gtk::PACK_EXPAND_WIDGET);
  return Padded(*top, 2, 4);
}

// Stacks one 58 by 58 page button per entry of kPages. Each button repaints itself from selector_
// on click and hover. The first five pages also get a count badge at its top right.
Gtk::Widget& TFormMain::BuildPageColumn() {
  auto* column = Gtk::manage(new Gtk::VBox(false, 0));
  for (const PageInfo& p : kPages) {
    auto* cell = Gtk::manage(new Gtk::Fixed());
    cell->set_size_request(62, 58);
    auto* button = Gtk::manage(new ShapeButton(58, 58, p.glyph, p.caption));
    button->SetBrush(selector_.Shape(p.page));
    shapes_[p.image] = button;
    shapes_[p.shape] = button;
    page_buttons_[p.page] = button;
    DesignCaption(p.image, p.caption, [button](const std::string& t) { button->SetCaption(t); });
    const Page page = p.page;
    button->signal_clicked().connect([this, page] { ClickPage(page); });
    button->signal_hover_enter().connect([this, page, button] {
      selector_.Enter(page);
      button->SetBrush(selector_.Shape(page));
    });
    button->signal_hover_leave().connect([this, page, button] {
      selector_.Leave(page);
      button->SetBrush(selector_.Shape(page));
    });
    cell->put(*button, 0, 0);
    // The download and report pages show no selection count, so they get no badge.
    if (p.page != Page::DL && p.page != Page::REP) {
      auto* badge = Gtk::manage(new Badge());
      badge->set_no_show_all(true);
      cell->put(*badge, 46, 0);
      badges_[p.page] = badge;
      // Indexed by the page's number, so this list follows the Page order from AV to EX.
      static const char* kBadgeNames[] = {"ShapeNAV", "ShapeNUT", "ShapeNLNX", "ShapeNWIN", "ShapeNEX"};
      Register(kBadgeNames[static_cast<int>(p.page)], *badge);
    }
    column->pack_start(*cell, Gtk::PACK_SHRINK);
  }
  return *column;
}

// Builds one catalogue page: a band holding an optional Add button, the state filter, the category
// combo, the search entry and the selection count, above a list in a scrolled window. The EX and
// SOF pages are returned without their own box, since they sit inside the Extra page's panes.
Gtk::Widget& TFormMain::BuildCataloguePage(const std::string& prefix, const std::string& list, bool with_add,
                                           const std::string& add_name, const std::string& select_name) {
  auto* page = Gtk::manage(new Gtk::VBox(false, 0));
  auto* band = Gtk::manage(new Gtk::EventBox());
  PaintBackground(*band, kColourPanel);
  if (prefix == "AV") Register("ShapeAntivirus", *band);
  if (prefix == "UT") Register("ShapeUtility", *band);
  if (prefix == "LNX") Register("ShapeLinux", *band);
  auto* row = Gtk::manage(new Gtk::HBox(false, 6));
  row->set_border_width(3);
  band->add(*row);
  // The band is 30 high at least, and as high as its controls.
  auto* height = Gtk::manage(new Gtk::Alignment());
  // Sets the band's least height: the 3-pixel border above and below plus this 24 gives 30.
  height->set_size_request(0, 30 - 2 * 3);
  row->pack_start(*height, Gtk::PACK_SHRINK);
  if (with_add) {
    auto* add = Gtk::manage(new Gtk::Button());
    DesignCaption(add_name, "Add", [add](const std::string& t) { add->set_label(t); });
    Register(add_name, *add);
    row->pack_start(*add, Gtk::PACK_SHRINK);
  }
  auto* state = Gtk::manage(new Gtk::ComboBoxText());
  for (const std::string& e : kStateRows) state->append_text(e);
  TranslateRows(*state, kStateRows);
  state_combos_.push_back(state);
  // The first row, the "Status" heading, is shown as selected.
  state->set_active(0);
  Register(prefix + "ComboSt", *state);
  row->pack_start(*state, Gtk::PACK_SHRINK);
  auto* cat = Gtk::manage(new Gtk::ComboBoxEntryText());
  cat->append_text(Msg("rscat"));
  // The entry shows the first category text until the catalogue fills the list.
  cat->get_entry()->set_text(Msg("rscat"));
  cat->get_entry()->set_width_chars(14);
  Register(prefix + "ComboCat", *cat);
  row->pack_start(*cat, Gtk::PACK_SHRINK);
  auto* search = Gtk::manage(new Gtk::Entry());
  search->set_tooltip_text("Search");
  Register(prefix + "Search", *search);
  row->pack_start(*search, Gtk::PACK_EXPAND_WIDGET);
  auto* count = Gtk::manage(new Gtk::Label("0"));
  count->set_size_request(48, -1);
  WhiteLabel(*count, 0, true);
  Register(select_name, *count);
  // The SOF page has no entry in select_labels_. Its count label is reached only by name, as
  // "SOFENGSelect".
  if (prefix == "AV") select_labels_[Page::AV] = count;
  if (prefix == "UT") select_labels_[Page::UT] = count;
  if (prefix == "LNX") select_labels_[Page::LNX] = count;
  if (prefix == "WIN") select_labels_[Page::WIN] = count;
  if (prefix == "EX") select_labels_[Page::EX] = count;
  row->pack_start(*count, Gtk::PACK_SHRINK);
  page->pack_start(*band, Gtk::PACK_SHRINK);

  // The list: check box, name, image mark, path, size, version, link mark,
  // globe and the on-the-drive mark (filled by the catalogue).
  list_columns_.push_back(std::make_unique<ListColumns>());
  ListColumns& cols = *list_columns_.back();
  auto store = Gtk::ListStore::create(cols);
  auto* view = Gtk::manage(new Gtk::TreeView(store));
  // The check column is view column 0, so text column i becomes view column i + 1, as read below.
  view->append_column_editable("", cols.check);
  const bool soft = prefix == "SOF";
  const char* captions[8] = {"Name", "", "Path", "Size", "Version", "", "", soft ? "Date" : ""};
  const int widths[8] = {soft ? 210 : 238, 20, prefix == "EX" ? 150 : (soft ? 120 : 145), soft ? 90 : 70,
                         soft ? 90 : (prefix == "WIN" ? 80 : 70), 20, prefix == "WIN" ? 54 : 20, soft ? 62 : 49};
  for (int i = 0; i < 8; ++i) {
    // The Windows list ends after seven text columns.
    if (prefix == "WIN" && i == 7) break;
    view->append_column(captions[i], cols.text[i]);
    if (auto* c = view->get_column(i + 1)) {
      c->set_sizing(Gtk::TREE_VIEW_COLUMN_FIXED);
      // The name column starts at three quarters of its listed width and takes any width left
      // over. For example, the AV list's 238 gives 178.
      c->set_fixed_width(i == 0 ? widths[i] * 3 / 4 : widths[i]);
      c->set_resizable(true);
      c->set_expand(i == 0);  // the name takes the width that is left
    }
  }
  view->set_grid_lines(Gtk::TREE_VIEW_GRID_LINES_BOTH);
  view->set_rules_hint(true);
  Register(list, *view);
  auto* scroll = Gtk::manage(new Gtk::ScrolledWindow());
  // The useful-software list never scrolls sideways; the others scroll both ways as needed.
  scroll->set_policy(soft ? Gtk::POLICY_NEVER : Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);
  scroll->set_shadow_type(Gtk::SHADOW_IN);
  scroll->add(*view);
  page->pack_start(*scroll, Gtk::PACK_EXPAND_WIDGET);

  if (prefix == "EX" || prefix == "SOF") return *page;
  auto* box = Gtk::manage(new Gtk::EventBox());
  PaintBackground(*box, kColourPanel);
  box->add(*page);
  Register("Tab" + prefix, *box);
  return *box;
}

// Gives the download code the empty page box plus two hooks: one registers controls by name, one
// sets translated captions. controls_.at throws if "TabDL" was never registered, and the page must
// already be built.
TFormMain::PagePlace TFormMain::DownloadPage() {
  return {*dynamic_cast<Gtk::Container*>(controls_.at("TabDL")),
          [this](const std::string& name, Gtk::Widget& widget) { Register(name, widget); },
          [this](const std::string& component, const std::string& design,
                 std::function<void(const std::string&)> set) { DesignCaption(component, design, std::move(set)); }};
}

// Builds the report page: a search row, the read-only report text with a tool column beside it,
// and the drive group of six read-only fields.
Gtk::Widget& TFormMain::BuildReportPage() {
  auto* page = Gtk::manage(new Gtk::VBox(false, 4));
  page->set_border_width(4);
  auto* row = Gtk::manage(new Gtk::HBox(false, 6));
  auto* clear = Gtk::manage(new Gtk::Button());
  DesignCaption("btnClearReport", "Clear Report", [clear](const std::string& t) { clear->set_label(t); });
  clear->signal_clicked().connect([this] { ClearReport(); });
  Register("btnClearReport", *clear);
  row->pack_start(*clear, Gtk::PACK_SHRINK);
  TextSearchAll.set_tooltip_text("Insert name of ISO");
  TextSearchAll.signal_activate().connect([this] { ImageSearchAllClick(); });
  Register("TextSearchAll", TextSearchAll);
  row->pack_start(TextSearchAll, Gtk::PACK_EXPAND_WIDGET);
  ShapeButton& search = MakeCommandButton("ImageSearchAll", "ShapeSearchAll", 28, 28, Glyph::Search);
  search.set_tooltip_text("Search");
  search.signal_clicked().connect([this] { ImageSearchAllClick(); });
  row->pack_start(search, Gtk::PACK_SHRINK);
  page->pack_start(*row, Gtk::PACK_SHRINK);

  auto* body = Gtk::manage(new Gtk::HBox(false, 6));
  ReportEdit.set_editable(false);
  ReportEdit.set_cursor_visible(false);
  ReportEdit.set_left_margin(4);
  // The mark starts at the buffer's start and keeps left gravity, so text inserted at the mark
  // goes after it. AddToReport moves it to the start of the last line.
  report_last_line_ = ReportEdit.get_buffer()->create_mark("last-line", ReportEdit.get_buffer()->begin(), true);
  Register("ReportEdit", ReportEdit);
  auto* scroll = Gtk::manage(new Gtk::ScrolledWindow());
  scroll->set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);
  scroll->set_shadow_type(Gtk::SHADOW_IN);
  scroll->add(ReportEdit);
  // The report keeps its last line in view while it is followed: also when
  // a long line brings the sideways scroll bar, which takes room below.
  Gtk::Adjustment* v = scroll->get_vadjustment();
  // changed fires when the scrollable size changes, for example when a long line adds the
  // horizontal scrollbar, so the view is brought back to the last line.
  v->signal_changed().connect([this] {
    if (report_follow_) ReportEdit.scroll_to(report_last_line_);
  });
  v->signal_value_changed().connect([this, v] {
    // Scrolled up by the user: the report stays where it is until the next line.
    report_follow_ = v->get_value() + v->get_page_size() >= v->get_upper() - 1;
  });
  body->pack_start(*scroll, Gtk::PACK_EXPAND_WIDGET);

  auto* right = Gtk::manage(new Gtk::VBox(false, 4));
  right->set_size_request(130, -1);
  auto* tools = Gtk::manage(new Gtk::HBox(false, 6));
  ShapeButton& readset = MakeCommandButton("ImageReadSet", "ShapeReadSet", 40, 40, Glyph::Settings);
  readset.set_tooltip_text("Read Settings");
  readset.signal_clicked().connect([this] { readSetClick(); });
  tools->pack_start(readset, Gtk::PACK_SHRINK);
  ShapeButton& burner = MakeCommandButton("ImageSearchBurn", "ShapeSearchBurn", 40, 40, Glyph::SearchBurner);
  tools->pack_start(burner, Gtk::PACK_SHRINK);
  right->pack_start(*tools, Gtk::PACK_SHRINK);
  auto* combo_burner = Gtk::manage(new Gtk::ComboBoxText());
  Register("ComboBurner", *combo_burner);
  right->pack_start(*combo_burner, Gtk::PACK_SHRINK);
  for (const char* n : {"VendorBR", "ModelBR"}) {
    auto* l = Gtk::manage(new Gtk::Label(""));
    WhiteLabel(*l);
    l->set_alignment(0, 0.5);
    Register(n, *l);
    right->pack_start(*l, Gtk::PACK_SHRINK);
  }
  auto* velox = Gtk::manage(new Gtk::ComboBoxText());
  Register("ComboVelox", *velox);
  right->pack_start(*velox, Gtk::PACK_SHRINK);
  auto* info = Gtk::manage(new Gtk::Button());
  DesignCaption("btnInfoUSB", "Info USB", [info](const std::string& t) { info->set_label(t); });
  // Starts greyed out; other code enables it.
  info->set_sensitive(false);
  Register("btnInfoUSB", *info);
  right->pack_start(*info, Gtk::PACK_SHRINK);
  body->pack_start(*right, Gtk::PACK_SHRINK);
  page->pack_start(*body, Gtk::PACK_EXPAND_WIDGET);

  // The drive group.
  auto* group = Gtk::manage(new Gtk::Frame());
  auto* group_label = Gtk::manage(new Gtk::Label());
  DesignCaption("LabelGroupUSB", "USB", [group_label](const std::string& t) { group_label->set_text(t); });
  WhiteLabel(*group_label, 0, true);
  group->set_label_widget(*group_label);
  Register("LabelGroupUSB", *group_label);
  // Two rows of three label and field pairs.
  auto* grid = Gtk::manage(new Gtk::Table(2, 6, false));
  grid->set_border_width(4);
  grid->set_col_spacings(6);
  grid->set_row_spacings(3);
  const std::pair<const char*, const char*> fields[] = {
      {"DeviceUSB", "Device"},        {"SerialUSB", "Serial"},        {"SerialPNP", "Serial PNP"},
      {"LabelUSB", "Volume"},         {"SpazioTotaleUsb", "Total"},   {"SpazioLiberoUsb", "Free"}};
  for (int i = 0; i < 6; ++i) {
    auto* l = Gtk::manage(new Gtk::Label());
    Gtk::Label* lp = l;
    DesignCaption(fields[i].first, fields[i].second, [lp](const std::string& t) { lp->set_text(t); });
    WhiteLabel(*l);
    l->set_alignment(1, 0.5);
    Register(fields[i].first, *l);
    auto* e = Gtk::manage(new Gtk::Entry());
    e->set_editable(false);
    e->set_width_chars(8);  // wider as the page allows
    Register(std::string(fields[i].first) + "_Edit", *e);
    // For example, i = 4 (Total) lands in row 1: its label spans table columns 2 to 3 and its
    // field columns 3 to 4.
    int col = (i % 3) * 2, r = i / 3;
    grid->attach(*l, col, col + 1, r, r + 1, Gtk::FILL, Gtk::FILL);
    grid->attach(*e, col + 1, col + 2, r, r + 1, Gtk::FILL | Gtk::EXPAND, Gtk::FILL);
  }
  group->add(*grid);
  page->pack_start(*group, Gtk::PACK_SHRINK);
  auto* box = Gtk::manage(new Gtk::EventBox());
  PaintBackground(*box, kColourPanel);
  box->add(*page);
  Register("TabREP", *box);
  Register("ShapeReport", *box);
  return *box;
}

// The right column: drive search, drive combo, space bar, USB and ISO buttons, site button,
// needed-space label and, at the bottom, the exit button.
Gtk::Widget& TFormMain::BuildRightColumn() {
  auto* column = Gtk::manage(new Gtk::VBox(false, 5));
  // 80 wide at least, and as wide as the needed-space total's text.
  auto* width = Gtk::manage(new Gtk::Alignment());
  width->set_size_request(80, 0);
  column->pack_start(*width, Gtk::PACK_SHRINK);
  // Scales of 0 keep the button at its own size, centred in the column's width.
  auto center = [](Gtk::Widget& w) {
    auto* a = Gtk::manage(new Gtk::Alignment(0.5, 0.5, 0, 0));
    a->add(w);
    return a;
  };
  ShapeButton& search = MakeCommandButton("searchUSB", "ShapeSearchUSB", 64, 56, Glyph::SearchUsb);
  column->pack_start(*center(search), Gtk::PACK_SHRINK);
  // "USB" stands for no drive chosen. ApplySettings and ShowNeededSpace test the combo's text
  // against it.
  USBCombo.append_text("USB");
  USBCombo.set_active(0);
  Register("USBCombo", USBCombo);
  column->pack_start(USBCombo, Gtk::PACK_SHRINK);
  SpazioUSBProgress.SetColours(kColourPanel, kColourHover, kColourWhite);
  SpazioUSBProgress.SetShowText(false);
  SpazioUSBProgress.set_size_request(-1, 12);
  Register("SpazioUSBProgress", SpazioUSBProgress);
  column->pack_start(SpazioUSBProgress, Gtk::PACK_SHRINK);
  ShapeButton& usb = MakeCommandButton("creaUSB", "ShapeUSB", 64, 64, Glyph::Usb, "USB");
  column->pack_start(*center(usb), Gtk::PACK_SHRINK);
  ShapeButton& iso = MakeCommandButton("creaISO", "ShapeISO", 64, 64, Glyph::Iso, "ISO");
  column->pack_start(*center(iso), Gtk::PACK_SHRINK);
  ShapeButton& site = MakeCommandButton("SiteLogo", "ShapeSiteLogo", 64, 48, Glyph::Globe);
  site.signal_clicked().connect([this] { OpenSite(); });
  column->pack_start(*center(site), Gtk::PACK_SHRINK);
  SpazioISO.set_justify(Gtk::JUSTIFY_CENTER);
  WhiteLabel(SpazioISO, 10, true);
  Register("SpazioISO", SpazioISO);
  column->pack_start(SpazioISO, Gtk::PACK_SHRINK);
  ShapeButton& exit = MakeCommandButton("closeAll", "ShapeCloseAll", 64, 56, Glyph::Power);
  exit.signal_clicked().connect([this] { closeAllClick(); });
  // Packed at the end, so the exit button stays at the column's bottom whatever the column's
  // height.
  column->pack_end(*center(exit), Gtk::PACK_SHRINK);
  return *column;
}

Gtk::Widget& TFormMain::BuildBottomArea() {
  auto* bottom = Gtk::manage(new Gtk::VBox(false, 1));
  for (ColorProgress* bar : {&ProgressBarF1C, &ProgressBarF2C}) {
    bar->SetColours(kColourPanel, kColourBarFore, kColourWhite);
    bar->set_size_request(-1, 20);
    bottom->pack_start(*bar, Gtk::PACK_SHRINK);
  }
  // Only the main progress bar gets the foreground sheen.
  ProgressBarF1C.SetForeSheen(true);
  Register("ProgressBarF1C", ProgressBarF1C);
  Register("ProgressBarF2C", ProgressBarF2C);
  PaintBackground(StatusBox, kColourPanel);
  StatusBox.set_size_request(-1, 29);
  Status.set_alignment(0, 0.5);
  Status.set_padding(6, 0);
  Status.set_ellipsize(Pango::ELLIPSIZE_END);
  WhiteLabel(Status, 10, true);
  StatusBox.add(Status);
  Register("Status", Status);
  bottom->pack_start(StatusBox, Gtk::PACK_SHRINK);
  Register("StatusBar1", StatusBar1);
  bottom->pack_start(StatusBar1, Gtk::PACK_SHRINK);
  // Returns the padding alignment that wraps the bottom box.
  return Padded(*bottom, 2, 4);
}

// ---------------------------------------------------------------- start-up

void TFormMain::FormCreate(const std::string& program_folder) {
  // Runs the start-up with this window. The temporary folder and the virtual disk path it returns
  // are kept for the menu commands.
  StartupResult r = RunStartup(*this, services_, program_folder);
  temp_folder_ = r.TempFolder;
  virtual_hd_path_ = r.settings.VirtualHDPath;
  ShowNeededSpace();
  ResetStatus();
  // Set last: activations that arrive during start-up are ignored by ActivateSoon until now.
  started_ = true;
}

bool TFormMain::ShowAgreement() {
  // The main window takes no input while the licence dialog is open, and it is re-enabled whatever
  // the answer.
  set_sensitive(false);
  TFormLicense dlg(this);
  bool agreed = dlg.Agreed();
  set_sensitive(true);
  return agreed;
}

// exact false, as ApplySettings passes, only switches marks on, since every check item starts
// unchecked. exact true, as after a reset, sets every mark and also reads options that the
// start-up settings do not carry. The EFI and direct-extraction marks are set in both cases.
void TFormMain::ApplyCheckMarks(const SettingsState& s, bool exact) {
  auto mark = [&](const char* item, bool value) {
    if (exact || value) SetChecked(item, value);
  };
  mark("MenuISOTimeUse", s.MenuISOTimeUse);
  mark("MenuISOShutd", s.MenuISOShutd);
  mark("MenuUSBTimeUse", s.MenuUSBTimeUse);
  mark("MenuUSBuseoldgrub", s.MenuUSBuseoldgrub);
  mark("MenuUSBHideHD", s.MenuUSBHideHD);
  mark("MenuUSBNTFS", s.MenuUSBNTFS);
  SetChecked("MenuUSBEFI", s.MenuUSBEFI);
  mark("MenuUSBPersistenceOn", s.MenuUSBPersistenceOn);
  mark("MenuBLEn", s.MenuBLEn);
  SetChecked("MenuUSBEstDir", s.MenuUSBEstDir);
  mark("MenuUSBRWiso", s.MenuUSBRWiso);
  mark("MenuDown20", s.MenuDown20);
  mark("MenuDown50", s.MenuDown50);
  mark("MenuDown100", s.MenuDown100);
  mark("MenuDownRepo", s.MenuDownRepo);
  mark("MenuQEMU64bit", s.MenuQEMU64bit);
  mark("MenuQEMUF12", s.MenuQEMUF12);
  mark("MenuQEMUKVM", s.MenuQEMUKVM);
  mark("MenuQEMUEnVHD", s.MenuQEMUEnVHD);
  mark("MenuQEMUUseVHD", s.MenuQEMUUseVHD);
  // Without exact, the two virtual-disk items are only made usable here, never greyed out.
  if (s.MenuQEMUEnVHDEnabled || exact) MenuItem("MenuQEMUEnVHD")->set_sensitive(s.MenuQEMUEnVHDEnabled);
  if (s.MenuQEMUUseVHDEnabled || exact) MenuItem("MenuQEMUUseVHD")->set_sensitive(s.MenuQEMUUseVHDEnabled);
  // Only ever greys the item out; nothing here makes it usable again.
  if (s.DisableMenuUSBDisabKestrun) MenuItem("MenuUSBDisabKestrun")->set_sensitive(false);
  if (exact) {
    // Options that the start-up does not read, as the new file says.
    bool usb_shutdown = false, msgbox = false, proxy = false, companion_used = true;
    // A failed read leaves the defaults above in place. The catch-all swallows every kind of
    // exception.
    try {
      usb_shutdown = ReadSettingBool("USB", "Shutdown", false);
      msgbox = ReadSettingBool("Download", "msgBox", false);
      proxy = ReadSettingBool("Download", "proxy", false);
      // The companion counts as in use unless its setting is exactly "0", so a missing value reads
      // as in use.
      companion_used = ReadSettingString(kCompanionSection, kCompanionKey, "1") != "0";
    } catch (...) {
    }
    SetChecked("MenuUSBShutd", usb_shutdown);
    SetChecked("MenuDownMsgBox", msgbox);
    SetChecked("MenuDownProxyEn", proxy);
    SetChecked("MenuUSBDisabKestrun", !companion_used);
    // The UEFI marks change only when UefiMenuChoice gives a choice for the stored value.
    if (auto choice = UefiMenuChoice(s.Uefi)) SetUefiManager(*choice);
  }
}

// Applies the settings read at start-up: it greys out what has no drive or burner yet, sets the
// font, turns on the stored check marks, and sets the download count if there is a "NumDL" spin
// button.
void TFormMain::ApplySettings(const SettingsState& s) {
  // Controls that depend on the program's state: no drive chosen, no burner known.
  if (DriveBoxText() == "USB") {
    SetEnabled("MenuTestUSB", false);
    SetEnabled("ImageTestUSB", false);
    SetShapeBrushStyle("ShapeTestUSB", BrushStyle::Clear);
  }
  for (const char* n : {"eraseDisk", "BurnISO", "CDburn", "ComboBurner", "ComboVelox"}) SetEnabled(n, false);
  SetShapeBrushStyle("ShapeCDburn", BrushStyle::Clear);
  if (s.TextSizePresent) SetFontSize(s.TextSize);
  ApplyCheckMarks(s, false);
  // Zero or a negative count leaves the spin button as it is.
  if (s.NumDL > 0)
    if (auto* spin = dynamic_cast<Gtk::SpinButton*>(Control("NumDL"))) spin->set_value(s.NumDL);
}

void TFormMain::DisableWindowsTab() {
  selector_.CrossOutWindows();
  // The page's brush is repainted from the selector, which now crosses the page out. The button is
  // also made insensitive.
  page_buttons_[Page::WIN]->SetBrush(selector_.Shape(Page::WIN));
  page_buttons_[Page::WIN]->set_sensitive(false);
  // Only hidden now: a badge is no-show-all, so a later show_all() does not bring it back.
  if (badges_.count(Page::WIN)) badges_[Page::WIN]->hide();
}

void TFormMain::HideUnavailableMenuItems() {
  for (const char* n : {"MenuUSBDisabKestrun", "MenuUSBFixKestrun", "MenuUSBFixBootsect", "MenuUSBSeparator9",
                        "MenuUSBHideHD", "MenuBlackList", "MenuUSBSeparator2", "MenuUSBuseoldgrub", "MenuQEMUKVM"})
    if (auto* item = MenuItem(n)) {
      // Both the submenu "MenuBlackList" and the named separators go, so no empty menu or doubled
      // separator line is left.
      item->hide();
      item->set_no_show_all(true);  // a later show_all() leaves it hidden
    }
}

// With an empty queue, the clear, start and run controls are greyed out. The five stop buttons are
// greyed out either way.
void TFormMain::SetDownloadControlsIdle(bool queue_empty) {
  if (queue_empty) {
    SetEnabled("clearDL", false);
    SetEnabled("startDL", false);
    SetShapeBrushStyle("ShaperunDL", BrushStyle::Clear);
    SetEnabled("runDL", false);
  }
  for (int i = 1; i <= 5; ++i) SetEnabled("StopDL" + std::to_string(i), false);
}

void TFormMain::ShowFirstPage() { ClickPage(Page::AV); }

// Names with no matching control are skipped, so the hint list may name more controls than the
// window has.
void TFormMain::LoadHint() {
  for (const auto& [name, hint] : HintTexts(IsoFolder)) {
    if (Gtk::Widget* w = Control(name)) w->set_tooltip_text(hint);
  }
}

// Checks exactly one of the three UEFI items, because they share no radio group that would do it.
void TFormMain::SetUefiManager(UefiManager manager) {
  SetChecked("UefiGrubItem", manager == UefiManager::Grub2);
  SetChecked("UefiRefindItem", manager == UefiManager::Refind);
  SetChecked("UefiCloverItem", manager == UefiManager::Clover);
}

// ---------------------------------------------------------------- activation

void TFormMain::on_map() {
  // The base handler runs first so the window is really mapped before the activation is queued.
  Gtk::Window::on_map();
  ActivateSoon();
}

bool TFormMain::on_focus_in_event(GdkEventFocus* event) {
  bool r = Gtk::Window::on_focus_in_event(event);
  ActivateSoon();
  return r;
}

// The idle call is bound to the window as a trackable, so it is dropped if the window is destroyed
// first. Before FormCreate finishes, or once closing, nothing is queued.
void TFormMain::ActivateSoon() {
  // Bound to the window (a trackable): the call goes with the window.
  if (started_ && !closing_) Glib::signal_idle().connect_once(sigc::mem_fun(*this, &TFormMain::FormActivate));
}

// Runs the activation work at most once per 400 ms, and never once closing has started.
void TFormMain::FormActivate() {
  // Once the loop has ended no activation starts new work.
  if (closing_) return;
  // The map, the focus and a closed box can report one activation together.
  auto now = std::chrono::steady_clock::now();
  // A zero time point means no activation yet, so the first one always runs. For example, a map at
  // t followed by a focus at t + 150 ms runs once; a focus at t + 500 ms runs again.
  if (last_activation_.time_since_epoch().count() != 0 && now - last_activation_ < std::chrono::milliseconds(400))
    return;
  last_activation_ = now;
  activation_.OnActivate();
}

// Reapplies the fixed size requests, the catalogue column widths and the layout font sizes, then
// hides the Windows list's container and sets the window's own font. Names with no control are
// skipped.
void TFormMain::AdjustMainLayout() {
  // The fixed sizes, again at every activation. A widget here has no size of
  // its own: its size request is the smallest it gets, and a smaller window
  // still shares out what it has. The Download, Extra and Report pages are
  // 432 high at the window's first size; they take no height request, which
  // would keep the window from its smallest height of 600.
  const struct {
    const char* name;
    int width, height;
  } kSizes[] = {
      {"ShapeAntivirus", 642, 34}, {"ShapeUtility", 642, 34}, {"ShapeLinux", 642, 34},
      {"ShapeDownload", 642, -1},  {"ShapeExtra", 642, -1},   {"ShapeReport", 642, -1},
      {"AVSearch", -1, 30},        {"UTSearch", -1, 30},      {"LNXSearch", -1, 30},
      {"EXSearch", -1, 30},        {"SOFSearch", -1, 30},     {"TextSearchAll", -1, 30},
      {"NumDL", -1, 30},
  };
  // A -1 leaves that dimension at the widget's own request.
  for (const auto& s : kSizes)
    if (Gtk::Widget* w = Control(s.name)) w->set_size_request(s.width, s.height);
  // Column widths of the catalogue lists (columns count from 0).
  const std::map<int, int> kCatalogueColumns = {{1, 25}, {2, 140}, {5, 25}, {6, 25}, {7, 25}};
  const std::map<int, int> kSoftwareColumns = {{1, 25}, {5, 25}, {6, 25}, {7, 25}};
  for (const char* name : {"ListAntivirus", "ListUtility", "ListLinux", "ListExtra", "ListSoftEng"}) {
    auto* view = dynamic_cast<Gtk::TreeView*>(Control(name));
    if (!view) continue;
    // The useful-software list leaves column 2 at its built width.
    for (const auto& [index, width] : std::string(name) == "ListSoftEng" ? kSoftwareColumns : kCatalogueColumns)
      if (Gtk::TreeViewColumn* column = view->get_column(index)) {
        column->set_sizing(Gtk::TREE_VIEW_COLUMN_FIXED);
        column->set_fixed_width(width);
      }
  }
  for (const auto& [name, size] : LayoutFontSizes()) {
    if (name == "StatusBar1") {
      StatusBar1.SetFontSize(size);
    } else if (Gtk::Widget* w = Control(name)) {
      // The status line and the needed-space label are bold; every other listed control uses the
      // plain weight.
      SetControlFont(*w, FontOfSize(size, name == "Status" || name == "SpazioISO"));
    }
  }
  // Hides the list's parent, the scrolled window, so the list's frame goes too.
  if (auto* list = Control("ListWindows")) list->get_parent()->hide();
  // The window's own font. A toolkit window does not hand its font down to
  // its controls: those without a size of their own keep the desktop's font.
  modify_font(FontOfSize(10));
}

// Also stored as the base title that SetProgressFile builds its progress title from.
void TFormMain::SetWindowTitle(const std::string& caption) {
  set_title(caption);
  window_title_ = caption;
}

void TFormMain::SetMenuCaption(const std::string& item, const std::string& caption) {
  if (auto* m = MenuItem(item)) m->set_label(caption);
}

// ---------------------------------------------------------------- closing

bool TFormMain::on_delete_event(GdkEventAny*) {
  // Always returns true, so the toolkit never destroys the window itself. A confirmed close only
  // hides it, which ends the loop; a refused close leaves it as it is.
  if (CloseWindowRequested(services_)) {
    hide();  // ends the main loop
  }
  return true;
}

// Does nothing if ExitCommand refuses. Otherwise it marks the exit as asked for and hides the
// window.
void TFormMain::closeAllClick() {
  // As closing the window: the loop ends, and the program waits for the
  // running jobs before it ends.
  if (!ExitCommand(services_)) return;
  exit_requested_ = true;
  hide();  // ends the main loop
}

// Runs after the main loop: no activation can start any more, the activation is stopped, and the
// ping job is waited for.
void TFormMain::LoopEnded() {
  closing_ = true;
  hide();
  activation_.Stop();
  // The activation's connectivity test uses the banner service, which goes
  // with its binding: let it end first, the loop turning meanwhile so that
  // its answer is not waited for in vain.
  while (workers_.Running(Activation::kPingJob) > 0) {
    while (Gtk::Main::events_pending()) Gtk::Main::iteration(false);
    Glib::usleep(10000);
    workers_.Reap();
  }
}

// ---------------------------------------------------------------- pages

void TFormMain::ClickPage(Page page) {
  // Opening the download page clears the run button's brush.
  if (page == Page::DL) SetShapeBrushStyle("ShaperunDL", BrushStyle::Clear);
  // The notebook index is the Page value's number, which is why BuildLayout appends the pages in
  // Page order.
  PageControl.set_current_page(static_cast<int>(page));
  selector_.Click(page);
  // Every button is repainted, because a click changes both the button left and the button chosen.
  for (const PageInfo& p : kPages) page_buttons_[p.page]->SetBrush(selector_.Shape(p.page));
}

void TFormMain::ImageREPClick() { ClickPage(Page::REP); }
void TFormMain::ImageDLClick() { ClickPage(Page::DL); }

// Pages without a count label or badge, such as DL and REP, are skipped.
void TFormMain::SetSelectionCount(Page page, int count) {
  if (auto it = select_labels_.find(page); it != select_labels_.end()) it->second->set_text(std::to_string(count));
  if (auto it = badges_.find(page); it != badges_.end()) it->second->SetCount(count);
}

// ---------------------------------------------------------------- controls

void TFormMain::SetEnabled(const std::string& name, bool enabled) {
  // Unknown names are ignored. Any control, shape button or menu item can be reached.
  if (Gtk::Widget* w = Control(name)) w->set_sensitive(enabled);
}

// Changes only the brush's style and keeps its colour. Names outside shapes_ are ignored.
void TFormMain::SetShapeBrushStyle(const std::string& shape, BrushStyle style) {
  auto it = shapes_.find(shape);
  if (it == shapes_.end()) return;
  Brush b = it->second->GetBrush();
  b.style = style;
  it->second->SetBrush(b);
}

// Applies a list of changes in order, so a later change to the same control wins.
void TFormMain::ApplyPlan(const std::vector<ControlChange>& plan) {
  for (const auto& c : plan) {
    switch (c.op) {
      case ControlOp::Enable: SetEnabled(c.control, true); break;
      case ControlOp::Disable: SetEnabled(c.control, false); break;
      case ControlOp::BrushClear: SetShapeBrushStyle(c.control, BrushStyle::Clear); break;
      case ControlOp::BrushSolid: SetShapeBrushStyle(c.control, BrushStyle::Solid); break;
    }
  }
}

// The plans depend on WorkMode, and enabling also on the chosen drive's text.
void TFormMain::DisableControls() { ApplyPlan(DisableControlsPlan(WorkMode)); }
void TFormMain::EnableControls() { ApplyPlan(EnableControlsPlan(WorkMode, DriveBoxText())); }

// get_active_text is not const in gtkmm, hence the cast; it only reads the combo.
std::string TFormMain::DriveBoxText() const {
  auto* combo = const_cast<Gtk::ComboBoxText*>(&USBCombo);
  return combo->get_active_text();
}

// A size of zero or less gives every listed control the desktop font again, while the status bar
// falls back to size 10.
void TFormMain::SetFontSize(int size) {
  for (const auto& name : FontSizeControls()) {
    if (name == "StatusBar1") {
      StatusBar1.SetFontSize(size > 0 ? size : 10);
      continue;
    }
    if (Gtk::Widget* w = Control(name))
      SetControlFont(*w, size > 0 ? std::optional(FontOfSize(size)) : std::nullopt);
  }
}

void TFormMain::FontCommand(int size) { SetFontSize(size); }

// ---------------------------------------------------------------- worker targets

void TFormMain::AddToReport(const LogLine& line) {
  const std::string& text = line.text();
  auto buffer = ReportEdit.get_buffer();
  // report_has_line_ covers a first line that was empty: the buffer is still empty, yet the next
  // line must start on a new line.
  if (buffer->size() > 0 || report_has_line_) buffer->insert(buffer->end(), "\n");
  buffer->insert(buffer->end(), ReportEntryText(text));
  report_has_line_ = true;
  // The report follows its last line, shown from its start: a long line
  // never leaves the page scrolled sideways.
  Gtk::TextIter last = buffer->end();
  last.set_line_offset(0);
  buffer->move_mark(report_last_line_, last);
  report_follow_ = true;
  ReportEdit.scroll_to(report_last_line_);
}

// Splits the text at each newline, so "a\nb" gives {"a", "b"} and "a\n" gives {"a", ""}. An empty
// report gives no lines, while a report of one empty line gives {""}.
std::vector<std::string> TFormMain::ReportLines() const {
  std::vector<std::string> lines;
  if (!report_has_line_) return lines;
  std::string text = const_cast<Gtk::TextView&>(ReportEdit).get_buffer()->get_text();
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

// Resetting the flag makes the next line start without a leading newline.
void TFormMain::ClearReport() {
  ReportEdit.get_buffer()->set_text("");
  report_has_line_ = false;
}

void TFormMain::AddReportLine(const LogLine& line) { AddToReport(line); }

// Changes only the shown text. The timer keeps rebuilding the line from status_hint_, which is
// left untouched.
void TFormMain::SetStatusCaption(const std::string& text) { Status.set_text(text); }

// Also stored as the text the timer appends its busy indicator to, and set as the hint, since the
// line may be cut with an ellipsis.
void TFormMain::SetStatusText(const std::string& text) {
  Status.set_text(text);
  status_hint_ = text;
  Status.set_tooltip_text(text);
}

void TFormMain::SetPanelText(int panel, const std::string& text) { StatusBar1.SetPanelText(panel, text); }
void TFormMain::SetStatusBarPanel(int panel, const std::string& text) { StatusBar1.SetPanelText(panel, text); }

void TFormMain::SetProgressMain(int32_t value) { ProgressBarF1C.SetPosition(value); }
void TFormMain::SetProgressMainMax(int32_t value) { ProgressBarF1C.SetMaximum(value); }
void TFormMain::SetProgressFileMax(int32_t value) { ProgressBarF2C.SetMaximum(value); }

void TFormMain::SetProgressFile(int32_t value) {
  ProgressBarF2C.SetPosition(value);
  // The title changes only when ProgressCaption gives one for this position, built from the base
  // title.
  if (auto caption = ProgressCaption(value, ProgressBarF2C.Maximum(), window_title_)) set_title(*caption);
}

// Restarts the elapsed time and the busy indicator. Any earlier timer is cut first, so only one
// ticks, every 200 ms.
void TFormMain::StartTimer() {
  start_time_ = std::chrono::steady_clock::now();
  ResetBusyIndicator();
  timer_.disconnect();
  timer_ = Glib::signal_timeout().connect(sigc::mem_fun(*this, &TFormMain::Timer1Timer), 200);
}

// Returning true keeps the timeout running until StopTimer disconnects it.
bool TFormMain::Timer1Timer() {
  StatusBar1.SetPanelText(2, ElapsedText(std::chrono::steady_clock::now() - start_time_));
  Status.set_text(status_hint_ + " " + BusyIndicatorText());
  return true;
}

void TFormMain::StopTimer(bool success) {
  timer_.disconnect();
  // The status box's colour shows the outcome. ResetStatus paints it back.
  PaintBackground(StatusBox, success ? kColourHover : kColourRed);
  StatusBar1.SetPanelText(1, "");
}

// Sets the base used space that AddUsedSpace adds to. It does not redraw the space bar.
void TFormMain::SetDriveSpace(int64_t used, int64_t total) {
  drive_used_ = used;
  drive_total_ = total;
}

// Used space accumulates across calls. The bar's maximum, position and hint all come from
// UsedSpace.
void TFormMain::AddUsedSpace(int64_t bytes) {
  drive_used_ += bytes;
  UsedSpaceView v = UsedSpace(drive_used_, drive_total_);
  SpazioUSBProgress.SetMaximum(v.maximum);
  SpazioUSBProgress.SetPosition(v.position);
  SpazioUSBProgress.set_tooltip_text(v.hint);
}

void TFormMain::EnableMenuUSB(bool enabled) { SetEnabled("MenuUSB", enabled); }

void TFormMain::ResetStatus() {
  PaintBackground(StatusBox, kColourPanel);
  Status.set_text("");
  status_hint_.clear();
  Status.set_tooltip_text("");
  for (int p = 0; p <= 2; ++p) StatusBar1.SetPanelText(p, "");
  // Panel 3 shows the download counter, not an empty text.
  StatusBar1.SetPanelText(3, DownloadCounterText(services_.downloads->Done(), services_.downloads->Queued()));
  for (ColorProgress* bar : {&ProgressBarF1C, &ProgressBarF2C}) {
    bar->SetPosition(0);
    bar->SetMaximum(100);
  }
}

// With no drive chosen, the placeholder "USB" or an empty text, -1 is passed instead of the
// drive's free space.
void TFormMain::ShowNeededSpace() {
  NeededSpace n = NeededSpaceLabel(services_.catalogue->Totals(), services_.catalogue->PersonalExtraSize(),
                                   DriveBoxText() == "USB" || DriveBoxText().empty()
                                       ? -1
                                       : services_.drives->ChosenDriveFree());
  SpazioISO.set_text(n.caption);
  switch (n.colour) {
    case NeededSpaceColour::Default: PaintText(SpazioISO, kColourWhite); break;
    case NeededSpaceColour::Red: PaintText(SpazioISO, kColourRed); break;
    case NeededSpaceColour::Green: PaintText(SpazioISO, 0x008000); break;
  }
}

// ---------------------------------------------------------------- options

void TFormMain::MenuUSBEFIClick() {
  // Takes the state from before the click. The catalogue totals change with the EFI choice, so the
  // needed space is shown again.
  EfiToggle t = ToggleEfiMenu(IsChecked("MenuUSBEFI"), services_.catalogue->Totals(),
                              services_.drives->ChosenDriveCarriesSystem());
  SetChecked("MenuUSBEFI", t.on);
  services_.catalogue->SetTotals(t.totals);
  ShowNeededSpace();
}

void TFormMain::UefiItemClick(UefiManager manager) {
  // Nothing changes when ChooseUefiManager gives no line; otherwise the marks move and the line
  // goes into the report.
  if (auto line = ChooseUefiManager(manager)) {
    SetUefiManager(manager);
    AddToReport(LogLine("%s", {*line}));
  }
}

// ---------------------------------------------------------------- language

void TFormMain::MenuLanguageClick(const std::string& code) {
  // The menu's design item is no language: it fills the menu with the
  // languages there are, and nothing is stored.
  if (menu_.count("MenuLanguage") && code == "Language") {
    Glib::signal_idle().connect_once(sigc::mem_fun(*this, &TFormMain::UpdateLanguage));
    return;
  }
  // Remembered before the reload and put back afterwards, so the chosen drive stays selected.
  const int drive = USBCombo.get_active_row_number();
  if (Translator* t = CurrentTranslator()) {
    const auto file = t->FindFile(code);
    // Found but unreadable: an error is shown and the method returns before the reload or the
    // stored setting. With no file found, the texts stay and the rest still runs.
    if (file && !t->Apply(code)) {
      // A translation that cannot be read changes nothing and is named.
      ShowError(Msg("rsattentionplease"), "The translation " + *file + " cannot be read.");
      return;
    }
    if (file) Retranslate();
  }
  services_.catalogue->Reload();
  LoadHint();
  SetWindowTitle("VELNO " + VersionText);
  USBCombo.set_active(drive);
  LanguageCode = code;
  // A failed write is shown, but the new language stays in effect for this run.
  try {
    WriteSetting("Settings", "language", code);
  } catch (const std::exception& e) {
    ShowError(Msg("rsattentionplease"), e.what());
  }
  // The menu is rebuilt after this click has been handled: the item that
  // was clicked is one of those it replaces.
  Glib::signal_idle().connect_once(sigc::mem_fun(*this, &TFormMain::UpdateLanguage));
}

// Replaces the language menu's items with one item per language code found in the program's
// languages folder. Without the folder, or when it holds no codes, the menu keeps its current
// items.
void TFormMain::UpdateLanguage() {
  const std::string folder = ProgramPath("languages");
  struct stat st;
  const bool has_folder = ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  const std::vector<std::string> codes = has_folder ? LanguageMenuCodes(folder) : std::vector<std::string>{};
  // The menu stays whole: its items are replaced only by languages there are.
  if (!codes.empty()) {
    // Deleting an item takes it out of the menu as well.
    for (Gtk::Widget* child : MenuLingua->get_children()) delete child;
    // Removes the stale entry, so MenuLanguageClick no longer treats the "Language" code as the
    // placeholder.
    menu_.erase("MenuLanguage");
  }
  if (has_folder) {
    for (const std::string& code : codes) {
      auto* item = Gtk::manage(new Gtk::MenuItem(code));
      // Each new item is bound straight to MenuLanguageClick with its code. These items are not
      // registered in menu_.
      item->signal_activate().connect([this, code] { MenuLanguageClick(code); });
      MenuLingua->append(*item);
      item->show();
    }
    TryWriteLog("=======================");
  }
  // The title is only reset when a version text is known; either way the current title becomes the
  // new base title.
  if (!VersionText.empty()) set_title("VELNO " + VersionText);
  window_title_ = get_title();
  TryWriteLog("==========_============");
}

// ---------------------------------------------------------------- help

void TFormMain::MenuHelpInfoClick() {
  // The main window is insensitive while the info dialog runs. The inner scope destroys the dialog
  // before the window is enabled again.
  set_sensitive(false);
  {
    TFormInfo info(this, WebAddress(WebKind::Site), VersionText, services_.catalogue->Dates(), 0);
    info.ShowModal();
  }
  set_sensitive(true);
  // Asks for an activation, since the main window is usable again.
  ActivateSoon();
}

void TFormMain::OpenSite() {
  CurrentUi().OpenUrl(WebAddress(WebKind::Site) + "/index.php?utm_source=app_" + VersionText);
}

// ---------------------------------------------------------------- file menu

void TFormMain::MenuFileChooseISOClick() {
  try {
    ChooseIsoFolder();
  } catch (const std::exception& e) {
    ShowError(Msg("rsattentionplease"), e.what());
  }
}

void TFormMain::MenuFileDeleteOLDImClick() {
  // The report gets each removed image's line, and the panel shows the summary text that is
  // returned.
  SetPanelText(1, DeleteOldImages([this](const LogLine& line) { AddToReport(line); }));
}

void TFormMain::MenuFileDeleteLogClick() { SetPanelText(1, DeleteOldLogs()); }

void TFormMain::MenuFileDeleteTempClick() { SetPanelText(1, DeleteTempFiles(temp_folder_)); }

void TFormMain::MenuFileResetClick() {
  // Resets the settings, then applies every mark exactly. The paths, the catalogue selection, the
  // needed space and every selection count are set back to their starting values.
  SettingsState s = ResetSettings();
  ApplyCheckMarks(s, true);
  temp_folder_ = s.TempFolder;
  virtual_hd_path_ = s.VirtualHDPath;
  services_.catalogue->ClearSelection(ToolsBaseSize(s.MenuUSBEFI));
  ShowNeededSpace();
  for (Page p : {Page::AV, Page::UT, Page::LNX, Page::WIN, Page::EX}) SetSelectionCount(p, 0);
  if (Gtk::Widget* w = Control("SOFENGSelect"))
    if (auto* l = dynamic_cast<Gtk::Label*>(w)) l->set_text("0");
  SetPanelText(4, "0");
  SetPanelText(1, Msg("rsresetset"));
}

// ---------------------------------------------------------------- report tab

void TFormMain::ImageSearchAllClick() {
  // The report is cleared first, so it only holds this search's results.
  ClearReport();
  // Each line is one line of text (item names among them): it goes in as a value.
  for (const auto& line : SearchAllLines(TextSearchAll.get_text(), *services_.catalogue)) AddToReport(LogLine("%s", {line}));
}

void TFormMain::readSetClick() {
  ClearReport();
  // Lists the current settings in the report in place of its earlier contents.
  for (const auto& line : SettingsSummaryLines(IsChecked("MenuUSBEFI"), services_.catalogue->Selection()))
    AddToReport(LogLine("%s", {line}));
}

void TFormMain::creaLogClick() {
  try {
    // Saves the report's lines as split by ReportLines. On failure the panel keeps its old text
    // and an error is shown.
    SaveReport(ReportLines());
    SetPanelText(1, Msg("rslogcreate"));
  } catch (const std::exception& e) {
    ShowError(Msg("rsattentionplease"), e.what());
  }
}

}  // namespace velno::ui
