/*
 * Builds the Download page once inside the window's place for it and returns the store behind the
 * queue list. Each widget is registered under a name on the window, and that name is how the
 * binding and other code later reach it. Caption hooks re-set the texts of the labels and stop
 * buttons on a language change. DownloadQueueColumns supplies one shared column record, so the
 * store built here and the rows the binding fills use the same columns.
 */
#include "downloads/ui/download_page.h"

#include <string>
#include <utility>

#include "core/shell.h"
#include "core/ui/mainwindow.h"
#include "core/ui/widgets.h"

namespace velno::ui {

namespace {

void WhiteText(Gtk::Label& l, bool bold = false) {
  PaintText(l, kColourWhite);
  if (bold) l.modify_font(Pango::FontDescription("Sans Bold 9"));
}

}  // namespace

QueueColumns& DownloadQueueColumns() {
  // Built on first use, this single record is shared by the store made here and by the code that
  // fills its rows.
  static QueueColumns c;
  return c;
}

Glib::RefPtr<Gtk::ListStore> BuildDownloadPage(TFormMain& window) {
  // A second call finds the named list and returns its model as a ListStore. cast_dynamic yields
  // null if the model is of another kind.
  if (auto* built = dynamic_cast<Gtk::TreeView*>(window.Control("ListDownload")))
    return Glib::RefPtr<Gtk::ListStore>::cast_dynamic(built->get_model());
  TFormMain::PagePlace place = window.DownloadPage();
  auto* page = Gtk::manage(new Gtk::VBox(false, 4));

  // The band on top: the slot count, then START and CLEAR at the right.
  auto* band = Gtk::manage(new Gtk::EventBox());
  PaintBackground(*band, kColourPanel);
  auto* row = Gtk::manage(new Gtk::HBox(false, 6));
  row->set_border_width(3);
  band->add(*row);
  auto* numdl_label = Gtk::manage(new Gtk::Label());
  place.caption("LabelNumDL", "Simultaneous downloads", [numdl_label](const std::string& t) { numdl_label->set_text(t); });
  WhiteText(*numdl_label);
  place.name("LabelNumDL", *numdl_label);
  auto* numdl = Gtk::manage(new Gtk::SpinButton());
  numdl->set_range(1, 5);
  numdl->set_increments(1, 1);
  // This default of 3 is replaced by the binding with the saved count.
  numdl->set_value(3);
  place.name("NumDL", *numdl);
  row->pack_start(*numdl_label, Gtk::PACK_SHRINK);
  row->pack_start(*numdl, Gtk::PACK_SHRINK);
  // Their captions follow the run ("START"/"PAUSE", "CLEAR").
  for (const char* name : {"startDL", "clearDL"}) {
    // name is a const char*, so it is compared as a std::string; comparing it with the literal
    // directly would compare pointers.
    auto* b = Gtk::manage(new Gtk::Button(name == std::string("startDL") ? "START" : "CLEAR"));
    place.name(name, *b);
    // pack_end fills from the right, so START ends up rightmost and CLEAR sits to its left.
    row->pack_end(*b, Gtk::PACK_SHRINK);
  }
  page->pack_start(*band, Gtk::PACK_SHRINK);

  // The queue.
  QueueColumns& c = DownloadQueueColumns();
  Glib::RefPtr<Gtk::ListStore> store = Gtk::ListStore::create(c);
  auto* list = Gtk::manage(new Gtk::TreeView(store));
  list->append_column("Name", c.name);
  list->append_column("Size", c.size);
  list->append_column("Version", c.version);
  list->append_column("Link", c.link);
  list->append_column("", c.icon);
  // Widths apply to the first four columns; the icon column keeps its natural width.
  const int widths[] = {238, 90, 70, 180};
  for (int i = 0; i < 4; ++i)
    if (auto* col = list->get_column(i)) {
      col->set_fixed_width(widths[i]);
      col->set_resizable(true);
    }
  // Striped as the catalogue lists are: odd rows on light grey.
  for (Gtk::TreeViewColumn* col : list->get_columns())
    for (Gtk::CellRenderer* r : col->get_cell_renderers())
      col->set_cell_data_func(*r, [list](Gtk::CellRenderer* cell, const Gtk::TreeModel::iterator& it) {
        // The path's first index is the row number, so rows 1, 3, 5 and so on get the grey
        // background, which is enabled only for them.
        const bool odd = list->get_model()->get_path(it)[0] % 2 == 1;
        cell->set_property("cell-background", Glib::ustring("#EEEEEE"));
        cell->set_property("cell-background-set", odd);
      });
  list->set_grid_lines(Gtk::TREE_VIEW_GRID_LINES_BOTH);
  list->set_headers_visible(true);
  list->get_selection()->set_mode(Gtk::SELECTION_SINGLE);
  // The binding's query-tooltip handler fires only when has-tooltip is set.
  list->set_has_tooltip(true);
  place.name("ListDownload", *list);
  auto* scroll = Gtk::manage(new Gtk::ScrolledWindow());
  scroll->set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);
  scroll->set_shadow_type(Gtk::SHADOW_IN);
  scroll->add(*list);
  page->pack_start(*scroll, Gtk::PACK_EXPAND_WIDGET);

  // The five slot rows under their column heads.
  auto* slots = Gtk::manage(new Gtk::Table(6, 6, false));
  slots->set_border_width(4);
  slots->set_col_spacings(8);
  slots->set_row_spacings(3);
  const std::pair<const char*, const char*> heads[] = {{"LabelDLName", "Name"},
                                                       {"LabelDLProgress", "Progress"},
                                                       {"LabelDLSize", "Size"},
                                                       {"LabelDLSpeed", "Speed"},
                                                       {"LabelDLTime", "Time"}};
  for (unsigned col = 0; col < 5; ++col) {
    auto* l = Gtk::manage(new Gtk::Label());
    place.caption(heads[col].first, heads[col].second, [l](const std::string& t) { l->set_text(t); });
    WhiteText(*l, true);
    l->set_alignment(0, 0.5);
    place.name(heads[col].first, *l);
    // Only the progress column expands when the page widens.
    slots->attach(*l, col, col + 1, 0, 1, Gtk::FILL | (col == 1 ? Gtk::EXPAND : Gtk::AttachOptions(0)), Gtk::FILL);
  }
  for (unsigned i = 1; i <= 5; ++i) {
    const std::string n = std::to_string(i);
    auto* name = Gtk::manage(new Gtk::Label("-"));
    name->set_alignment(0, 0.5);
    // Names are at least 150 pixels wide, and longer names are cut with an ellipsis at the end.
    name->set_size_request(150, -1);
    name->set_ellipsize(Pango::ELLIPSIZE_END);
    WhiteText(*name);
    place.name("NameFile" + n, *name);
    auto* bar = Gtk::manage(new ColorProgress());
    bar->set_size_request(-1, 16);
    place.name("DLProgress" + n, *bar);
    Gtk::Label* texts[3];
    const char* text_names[] = {"SizeFile", "SpeedDownload", "Time"};
    for (int t = 0; t < 3; ++t) {
      texts[t] = Gtk::manage(new Gtk::Label(""));
      WhiteText(*texts[t]);
      place.name(text_names[t] + n, *texts[t]);
    }
    auto* stop = Gtk::manage(new Gtk::Button());
    place.caption("StopDL" + n, "Stop", [stop](const std::string& t) { stop->set_label(t); });
    // The stop buttons start disabled until the binding's Changed enables a slot's button.
    stop->set_sensitive(false);
    place.name("StopDL" + n, *stop);
    slots->attach(*name, 0, 1, i, i + 1, Gtk::FILL, Gtk::FILL);
    slots->attach(*bar, 1, 2, i, i + 1, Gtk::FILL | Gtk::EXPAND, Gtk::FILL);
    for (unsigned t = 0; t < 3; ++t) slots->attach(*texts[t], 2 + t, 3 + t, i, i + 1, Gtk::FILL, Gtk::FILL);
    slots->attach(*stop, 5, 6, i, i + 1, Gtk::FILL, Gtk::FILL);
  }
  page->pack_start(*slots, Gtk::PACK_SHRINK);
  place.box.add(*page);
  // Widgets added after the page has been shown would stay hidden without this show_all.
  place.box.show_all();
  return store;
}

}  // namespace velno::ui
