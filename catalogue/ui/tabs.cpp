/*
 * Manages the six catalogue lists of the main window. Each tab has a Member holding its tree view,
 * its own list store and its filter controls, all looked up by name in the constructor. Rows come
 * from the model's lists through Fill. A list whose view is not mapped keeps them as pending until
 * BuildPendingRows turns them into rows, either on the view's map signal or when any accessor
 * reaches the member through M. Filter edits, ticks and the add dialogs end in Rebuild, which
 * filters the model's list, refills the store and ticks the rows whose items are in the model's
 * selection. Commands pass through Guarded, and deferred work runs in idle callbacks that the
 * destructor disconnects.
 */
#include "catalogue/ui/tabs.h"

#include <sys/stat.h>

#include <algorithm>

#include "catalogue/list_files.h"
#include "catalogue/store.h"
#include "catalogue/user_catalogues.h"
#include "catalogue/ui/dialog_port.h"
#include "catalogue/ui/icons.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/ui/hints.h"
#include "core/ui/mainwindow.h"
#include "core/ui/modal.h"
#include "core/ui_port.h"

namespace velno::ui {

namespace {

// get_column returns null when the view has fewer columns, so FitSizeColumn then does nothing.
constexpr int kSizeColumn = 3;  // after the name, the image mark and the path

// The Size column is as wide as the longest size it shows ("1023.99 Mb") in
// the list's present font, with room for the cell's padding and the grid.
void FitSizeColumn(Gtk::TreeView& view, int design_width) {
  // Each sample is laid out in the view's own Pango context, so the width follows the current
  // font. The column never gets narrower than its design width: with design 70 and a widest sample
  // of 80 px it becomes 92; with a widest sample of 50 px it stays 70.
  int widest = 0;
  for (const char* longest : {"1023.99 Mb", "1023.99 Gb", "1023.99 Kb"}) {
    int w = 0, h = 0;
    view.create_pango_layout(longest)->get_pixel_size(w, h);
    widest = std::max(widest, w);
  }
  if (Gtk::TreeViewColumn* size = view.get_column(kSizeColumn))
    size->set_fixed_width(std::max(design_width, widest + 12));
}

// The fixed order in which RebuildAll refreshes the lists.
constexpr CatalogueTab kAllTabs[] = {CatalogueTab::Antivirus, CatalogueTab::Utility, CatalogueTab::Linux,
                                     CatalogueTab::Windows,   CatalogueTab::Extra,   CatalogueTab::SoftEng};

// The light grey of odd rows.
constexpr const char* kOddRowColour = "#EEEEEE";

// Runs a command of the tabs; a file or XML error becomes a message box.
template <typename F>
void Guarded(F&& f) {
  // Only std::exception is caught; anything else still propagates to the toolkit's signal
  // dispatch. The error is logged first, so it is recorded even if the message box itself fails.
  try {
    f();
  } catch (const std::exception& e) {
    TryWriteLog("Catalogue command failed: %s", {e.what()});
    ShowError(Msg("rsattentionplease"), e.what());
  }
}

// Succeeds for any existing path that stat can reach, including a directory.
bool FileExistsForTabs(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Lets outside callers run a command with the same logging and message-box handling as the tabs'
// own signal handlers.
void CatalogueTabs::RunGuarded(const std::function<void()>& command) { Guarded(command); }

// cols_ must exist before the BuildMember calls, because every store is created from *cols_.
CatalogueTabs::CatalogueTabs(TFormMain& window, Catalogue& model, Services& services)
    : window_(window), model_(model), services_(services), cols_(std::make_unique<Columns>()) {
  // Slot indexes members_ by the tab's numeric value. The order of these calls therefore decides
  // which member each tab reaches, and a new tab needs its call at the position of its value.
  BuildMember(CatalogueTab::Antivirus, "AV", "ListAntivirus");
  BuildMember(CatalogueTab::Utility, "UT", "ListUtility");
  BuildMember(CatalogueTab::Linux, "LNX", "ListLinux");
  BuildMember(CatalogueTab::Windows, "WIN", "ListWindows");
  BuildMember(CatalogueTab::Extra, "EX", "ListExtra");
  BuildMember(CatalogueTab::SoftEng, "SOF", "ListSoftEng");
  BuildPopups();
  // A control that is missing, or is not a button, simply gets no handler.
  if (auto* b = dynamic_cast<Gtk::Button*>(window_.Control("WINAdd")))
    b->signal_clicked().connect([this] { Guarded([this] { WINAddClick(); }); });
  if (auto* b = dynamic_cast<Gtk::Button*>(window_.Control("ExAdd")))
    b->signal_clicked().connect([this] { Guarded([this] { EXAddClick(); }); });
  if (auto* b = dynamic_cast<Gtk::Button*>(window_.Control("SOFTENGAdd")))
    b->signal_clicked().connect([this] { Guarded([this] { SOFTENGAddClick(); }); });
  BindDrop();
}

// The idle callbacks capture this. Disconnecting the ones still queued keeps them from running on
// a destroyed object.
CatalogueTabs::~CatalogueTabs() {
  for (auto& c : idle_) c.disconnect();
}

// Slot returns the member without building its pending rows. Fill, Rebuild and TabLoaded use it
// because they replace the rows anyway.
CatalogueTabs::Member& CatalogueTabs::Slot(CatalogueTab tab) { return *members_[static_cast<size_t>(tab)]; }

// Every reader of rows goes through M, so a deferred list is filled, and reticked if a tick was
// deferred, before anything looks at it.
CatalogueTabs::Member& CatalogueTabs::M(CatalogueTab tab) {
  Member& m = Slot(tab);
  BuildPendingRows(m);
  return m;
}

const CatalogueTabs::Member& CatalogueTabs::M(CatalogueTab tab) const {
  // Reading a list builds its pending rows: the rows are what is read.
  return const_cast<CatalogueTabs*>(this)->M(tab);
}

// May be null when the window has no list of that name.
Gtk::TreeView* CatalogueTabs::View(CatalogueTab tab) const { return M(tab).view; }

// ------------------------------------------------------------------ building

void CatalogueTabs::BuildMember(CatalogueTab tab, const std::string& prefix, const std::string& list_name) {
  // Any of the four controls may be null if the window lacks it or it has another type. Later code
  // checks each before use.
  auto m = std::make_unique<Member>();
  m->tab = tab;
  m->prefix = prefix;
  m->view = dynamic_cast<Gtk::TreeView*>(window_.Control(list_name));
  m->state = dynamic_cast<Gtk::ComboBoxText*>(window_.Control(prefix + "ComboSt"));
  m->category = dynamic_cast<Gtk::ComboBoxEntryText*>(window_.Control(prefix + "ComboCat"));
  m->search = dynamic_cast<Gtk::Entry*>(window_.Control(prefix + "Search"));
  // Each tab has its own store but they share one column record, so the same cols_ fields address
  // every list.
  m->store = Gtk::ListStore::create(*cols_);
  // The lists keep their rows sorted by the name: ascending in the Antivirus,
  // Linux and Windows lists, descending in the Utility and useful-software
  // lists; the Extra list keeps the order of its catalogue.
  switch (tab) {
    case CatalogueTab::Antivirus:
    case CatalogueTab::Linux:
    case CatalogueTab::Windows: m->store->set_sort_column(cols_->name, Gtk::SORT_ASCENDING); break;
    case CatalogueTab::Utility:
    case CatalogueTab::SoftEng: m->store->set_sort_column(cols_->name, Gtk::SORT_DESCENDING); break;
    case CatalogueTab::Extra: break;
  }
  // The members live behind unique_ptr, so their addresses stay fixed while the vector grows. The
  // lambdas below capture &mm and raw Member pointers and rely on this.
  members_.push_back(std::move(m));
  Member& mm = *members_.back();
  if (mm.view) {
    mm.view->remove_all_columns();
    mm.view->set_model(mm.store);
    BuildColumns(mm);
    // Mapping the view, that is showing its page, is what turns a list's pending items into rows.
    mm.view->signal_map().connect([this, &mm] { Guarded([&] { BuildPendingRows(mm); }); });
  }
  // The filter controls are bound even when the list itself is missing.
  BindMember(mm);
}

void CatalogueTabs::BuildColumns(Member& m) {
  Gtk::TreeView& view = *m.view;
  const CatalogueTab tab = m.tab;
  const Columns& c = *cols_;
  // For the SoftEng tab the widths array becomes {210, 20, 120, 90, 90, 20, 20, 0}; for Antivirus
  // it becomes {238, 20, 145, 70, 70, 20, 20, 49}.
  const bool soft = tab == CatalogueTab::SoftEng;
  const bool win = tab == CatalogueTab::Windows;
  const bool ex = tab == CatalogueTab::Extra;
  // Widths of the columns 1 to 8 (0: as wide as the content).
  const int widths[8] = {soft ? 210 : 238, 20, ex ? 150 : (soft ? 120 : 145), soft ? 90 : 70,
                         soft ? 90 : (win ? 80 : 70), 20, win ? 0 : 20, (ex || soft) ? 0 : 49};
  Member* mp = &m;
  // The row's parity comes from its position in the store, so after sorting the stripes still
  // alternate down the screen. The colour is set on every cell, but only odd rows switch it on.
  auto stripe = [mp](Gtk::CellRenderer* r, const Gtk::TreeModel::iterator& it) {
    const bool odd = mp->store->get_path(it)[0] % 2 == 1;
    r->set_property("cell-background", Glib::ustring(kOddRowColour));
    r->set_property("cell-background-set", odd);
  };
  // A positive width gives a fixed column; zero gives an autosized one, which decides the
  // fixed-height test below.
  auto add_column = [&](const std::string& title, int width) {
    auto* col = Gtk::manage(new Gtk::TreeViewColumn(title));
    col->set_resizable(true);
    if (width > 0) {
      col->set_sizing(Gtk::TREE_VIEW_COLUMN_FIXED);
      col->set_fixed_width(width);
    } else {
      col->set_sizing(Gtk::TREE_VIEW_COLUMN_AUTOSIZE);
    }
    view.append_column(*col);
    return col;
  };
  // The text comes from the model column through the attribute; the data func only adds the
  // stripe.
  auto add_text = [&](Gtk::TreeViewColumn* col, const Gtk::TreeModelColumn<Glib::ustring>& field,
                      Pango::EllipsizeMode ellipsize) {
    auto* r = Gtk::manage(new Gtk::CellRendererText());
    r->property_ellipsize() = ellipsize;
    col->pack_start(*r, true);
    col->add_attribute(r->property_text(), field);
    col->set_cell_data_func(*r, stripe);
    return r;
  };
  auto add_picture = [&](Gtk::TreeViewColumn* col, const Gtk::TreeModelColumn<Glib::RefPtr<Gdk::Pixbuf>>& field) {
    auto* r = Gtk::manage(new Gtk::CellRendererPixbuf());
    col->pack_start(*r, false);
    col->add_attribute(r->property_pixbuf(), field);
    col->set_cell_data_func(*r, stripe);
  };

  // 1: the check box and the name; the name takes the width that is left.
  // (Its width gives way to the check box and the frame, so that the columns
  // fit the page without a horizontal scroll bar.)
  Gtk::TreeViewColumn* name = add_column("Name", widths[0] - 44);
  // The toggle is not bound to the store's writing. UserToggled flips the check column itself and
  // then asks the model what to show.
  auto* toggle = Gtk::manage(new Gtk::CellRendererToggle());
  name->pack_start(*toggle, false);
  name->add_attribute(toggle->property_active(), c.check);
  name->set_cell_data_func(*toggle, stripe);
  toggle->signal_toggled().connect([this, tab](const Glib::ustring& path) {
    Guarded([&] { UserToggled(tab, Gtk::TreeModel::Path(path)); });
  });
  // Only a click on the check box ticks the row. While the check box is the
  // column's one cell that takes clicks, the toolkit hands it a click anywhere
  // in the column, so that a double click on the name would tick the row
  // twice before its own action; the name's cell takes its clicks itself and
  // does nothing with them.
  add_text(name, c.name, Pango::ELLIPSIZE_END)->property_mode() = Gtk::CELL_RENDERER_MODE_ACTIVATABLE;
  name->set_expand(true);
  // Stored for the double-click handler, which needs to tell a click on the check box from one on
  // the name.
  m.name_column = name;
  m.toggle = toggle;
  // The Windows list has no eighth column, so its on-drive mark is the seventh column's icon;
  // every other list keeps that mark in the eighth column.
  add_picture(add_column("", widths[1]), c.image);
  add_text(add_column("Path", widths[2]), c.path, Pango::ELLIPSIZE_START);
  add_text(add_column("Size", widths[3]), c.size, Pango::ELLIPSIZE_NONE);
  FitSizeColumn(view, widths[3]);
  // Again when the list's font changes (once per view: the columns are built anew on a reload).
  if (!g_object_get_data(G_OBJECT(view.gobj()), "velno-size-fit")) {
    // The flag is stored on the GObject, so it survives the columns being rebuilt on the same view
    // and the handler is connected only once.
    g_object_set_data(G_OBJECT(view.gobj()), "velno-size-fit", GINT_TO_POINTER(1));
    const int design = widths[3];
    view.signal_style_changed().connect(
        [vp = &view, design](const Glib::RefPtr<Gtk::Style>&) { FitSizeColumn(*vp, design); });
  }
  add_text(add_column("Version", widths[4]), c.version, Pango::ELLIPSIZE_END);
  add_picture(add_column("", widths[5]), c.link);
  add_picture(add_column("", widths[6]), c.col7);
  // In the SoftEng list the last column holds both an icon and the date text.
  if (!win) {
    Gtk::TreeViewColumn* last = add_column(soft ? "Date" : "", widths[7]);
    add_picture(last, c.col8);
    if (soft) add_text(last, c.date, Pango::ELLIPSIZE_NONE);
  }

  // Every row of a list is as high as the first: when every column has its
  // width, the view measures the rows it draws, not each of thousands.
  bool all_fixed = true;
  // With the widths above, only the Antivirus, Utility and Linux lists get fixed-height mode.
  // Windows has an autosized seventh column (width 0), and Extra and SoftEng have an autosized
  // eighth.
  for (Gtk::TreeViewColumn* col : view.get_columns())
    all_fixed = all_fixed && col->get_sizing() == Gtk::TREE_VIEW_COLUMN_FIXED;
  view.set_fixed_height_mode(all_fixed);

  view.set_rules_hint(false);  // the rows are striped by the program
  view.set_grid_lines(Gtk::TREE_VIEW_GRID_LINES_BOTH);
  view.get_selection()->set_mode(Gtk::SELECTION_SINGLE);
  // Scroll bars as needed: at the window's design size every list's columns
  // fit across; in a smaller window the lists scroll sideways rather than
  // cut their last columns off.
  if (auto* scroll = dynamic_cast<Gtk::ScrolledWindow*>(view.get_parent()))
    scroll->set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);

  // The hint over a row invites the user to drop the expected image file;
  // it never covers a message box or dialog.
  KeepHintsOffModalWindows();
  view.set_has_tooltip(true);
  Gtk::TreeView* vp = &view;
  // Returning false shows no hint. set_tooltip_row makes the hint belong to the whole row, so
  // moving along the row keeps it open.
  view.signal_query_tooltip().connect(
      [this, vp](int x, int y, bool keyboard, const Glib::RefPtr<Gtk::Tooltip>& tip) {
        if (ModalWindowOpen()) return false;
        Gtk::TreeModel::iterator it;
        if (!vp->get_tooltip_context_iter(x, y, keyboard, it) || !it) return false;
        SoftwarePtr item = (*it)[cols_->item];
        if (!item) return false;
        tip->set_text(HoverHint(*item));
        vp->set_tooltip_row(tip, Gtk::TreeModel::Path(it));
        return true;
      });
  // Connected before the default handler (false). Returning true therefore keeps the toolkit from
  // handling these right clicks and double clicks itself; other presses fall through to it.
  view.signal_button_press_event().connect(
      [this, tab, vp, mp](GdkEventButton* e) {
        const bool popup = e->type == GDK_BUTTON_PRESS && e->button == 3;
        const bool double_click = e->type == GDK_2BUTTON_PRESS && e->button == 1;
        if (!popup && !double_click) return false;
        Gtk::TreeModel::Path path;
        Gtk::TreeViewColumn* column = nullptr;
        int cx = 0, cy = 0;
        // Beside the rows: no menu, and a double click does nothing.
        if (!vp->get_path_at_pos(static_cast<int>(e->x), static_cast<int>(e->y), path, column, cx, cy))
          return true;
        if (popup) {
          // The row under the pointer is selected first, so the popup and the Windows selection
          // tracker see that row.
          vp->get_selection()->select(path);
          OpenPopup(tab, path, e->button, e->time);
          return true;
        }
        // A double click on the check box is two clicks of the check box.
        // (The check box is the column's first cell, as wide as it asks to be.)
        if (column == mp->name_column && mp->toggle) {
          int x_offset = 0, y_offset = 0, width = 0, height = 0;
          // get_size yields the toggle's requested width, and cx is measured from the column's
          // left edge. A double click within that width is swallowed, because its two single
          // clicks have already reached the toggle.
          mp->toggle->get_size(*vp, x_offset, y_offset, width, height);
          if (cx < width) return true;
        }
        Guarded([&] { RowDoubleClicked(tab, path); });
        return true;
      },
      false);
  // The selected Windows item is what WINAddClick works on. Rebuild and RemoveRow clear it
  // whenever its row may have gone.
  if (win) {
    view.get_selection()->signal_changed().connect([this, vp] {
      auto it = vp->get_selection()->get_selected();
      selected_windows_item_ = it ? static_cast<SoftwarePtr>((*it)[cols_->item]) : nullptr;
    });
  }
}

// The guard flag is set whenever the code itself rewrites a combo, so its own edits do not start a
// rebuild for every appended entry.
void CatalogueTabs::BindMember(Member& m) {
  const CatalogueTab tab = m.tab;
  Member* mp = &m;
  if (m.state)
    m.state->signal_changed().connect([this, mp, tab] {
      if (!mp->guard) Guarded([&] { Rebuild(tab); });
    });
  if (m.search)
    m.search->signal_changed().connect([this, mp, tab] {
      if (!mp->guard) Guarded([&] { Rebuild(tab); });
    });
  // Typing into the category entry completes the category first; CategoryTyped then rebuilds.
  if (m.category)
    m.category->get_entry()->signal_changed().connect([this, mp, tab] {
      if (!mp->guard) Guarded([&] { CategoryTyped(tab); });
    });
}

// ------------------------------------------------------------------ rows

void CatalogueTabs::WriteRow(Member& m, const Gtk::TreeModel::Row& row, const SoftwarePtr& item) {
  // Each icon is stored twice: as a pixbuf for drawing and as its RowIcon number. The number lets
  // RowDoubleClicked and Row read the mark back.
  const Columns& c = *cols_;
  const RowContent r = BuildRowContent(*item, m.tab);
  row[c.item] = item;
  row[c.name] = r.name;
  row[c.image] = RowIconPixbuf(r.image);
  row[c.image_kind] = static_cast<int>(r.image);
  row[c.path] = r.path;
  row[c.size] = r.size;
  row[c.version] = r.version;
  row[c.link] = RowIconPixbuf(r.link);
  row[c.link_kind] = static_cast<int>(r.link);
  row[c.col7] = RowIconPixbuf(r.col7);
  row[c.col7_kind] = static_cast<int>(r.col7);
  row[c.date] = r.date;
  row[c.col8] = RowIconPixbuf(r.col8);
  row[c.col8_kind] = static_cast<int>(r.col8);
}

// New rows start unticked; ticks are restored afterwards by Retick or by the caller.
void CatalogueTabs::AddRow(Member& m, const SoftwarePtr& item) {
  Gtk::TreeModel::Row row = *m.store->append();
  row[cols_->check] = false;
  WriteRow(m, row, item);
}

// A missing view counts as shown, so the rows are built at once. A new list also drops any
// deferred retick, because it replaces the items that retick was meant for.
void CatalogueTabs::Fill(Member& m, const SoftwareList& items) {
  // The rows of a list that is not on screen (all of them while the window
  // starts, but the page shown first) wait until it is shown or read.
  if (m.view && !m.view->get_mapped()) {
    m.pending = items;
    m.pending_retick = false;
    return;
  }
  m.pending.reset();
  m.pending_retick = false;
  FillNow(m, items);
}

// The pending state is cleared before filling so that Retick, called right after, ticks the rows
// instead of deferring again.
void CatalogueTabs::BuildPendingRows(Member& m) {
  if (!m.pending) return;
  const SoftwareList items = std::move(*m.pending);
  const bool retick = m.pending_retick;
  m.pending.reset();
  m.pending_retick = false;
  FillNow(m, items);
  if (retick) Retick(m);
}

// The existing rows and their ticks are discarded; callers that need ticks call Retick after.
void CatalogueTabs::FillNow(Member& m, const SoftwareList& items) {
  // Filled unsorted and away from its view: a sorted store would move every
  // row once per column written, and an attached view would redraw each time.
  // The store is sorted once and drawn once when it is attached again.
  // Whatever a row throws, the view gets its store and the store its order back.
  struct Detached {
    Member& m;
    int sort_column = 0;
    Gtk::SortType order = Gtk::SORT_ASCENDING;
    bool sorted = false;
    explicit Detached(Member& member) : m(member) {
      // get_sort_column_id reports false for the Extra store, which was never given a sort column.
      // Nothing is changed or restored for it.
      sorted = m.store->get_sort_column_id(sort_column, order);
      if (sorted) m.store->set_sort_column(GTK_TREE_SORTABLE_UNSORTED_SORT_COLUMN_ID, order);
      if (m.view) m.view->unset_model();
    }
    ~Detached() {
      if (sorted) m.store->set_sort_column(sort_column, order);
      if (m.view) m.view->set_model(m.store);
    }
  } detached(m);
  m.store->clear();
  for (const auto& item : items) AddRow(m, item);
}

// While a list is pending, the request is only recorded, and BuildPendingRows honours it after
// filling. Rows are matched to the selection by ID, not by pointer, and this only ever sets ticks;
// it never clears one.
void CatalogueTabs::Retick(Member& m) {
  if (m.pending) {
    m.pending_retick = true;
    return;
  }
  const SoftwareList& selection = model_.Selection;
  for (auto& row : m.store->children()) {
    SoftwarePtr item = row[cols_->item];
    if (!item) continue;
    const bool selected = std::any_of(selection.begin(), selection.end(),
                                      [&](const SoftwarePtr& s) { return s->GetID() == item->GetID(); });
    if (selected) row[cols_->check] = true;
  }
}

// Compares pointers, not IDs, and returns the first matching row, or end() when the item is not
// shown.
Gtk::TreeModel::iterator CatalogueTabs::FindRow(const Member& m, const SoftwarePtr& item) const {
  for (auto it = m.store->children().begin(); it != m.store->children().end(); ++it) {
    SoftwarePtr row_item = (*it)[cols_->item];
    if (row_item == item) return it;
  }
  return m.store->children().end();
}

// An item with no row in the list reads as unticked.
bool CatalogueTabs::IsTicked(CatalogueTab tab, const SoftwarePtr& item) const {
  const Member& m = M(tab);
  auto it = FindRow(m, item);
  return it != m.store->children().end() && (*it)[cols_->check];
}

// The category combo is refilled under the guard and set to its first entry. This keeps the combo
// from causing rebuilds or completions; the rows come from the unfiltered model list instead.
void CatalogueTabs::TabLoaded(CatalogueTab tab, bool refill_combo) {
  Member& m = Slot(tab);
  Fill(m, model_.ListOf(tab));
  if (refill_combo && m.category) {
    m.guard = true;
    m.category->clear_items();
    for (const auto& e : model_.CategoryComboEntries(tab)) m.category->append_text(e);
    m.category->set_active(0);
    m.guard = false;
  }
}

// M is used only to build pending rows before the search entry is touched.
void CatalogueTabs::SetSearchHint(CatalogueTab tab, const std::string& hint) {
  if (Member& m = M(tab); m.search) m.search->set_tooltip_text(hint);
}

// The SoftEng count goes to a label found by name; the other five tabs go through the window's
// page counters. Status bar panel 4 shows the total selected.
void CatalogueTabs::ShowSelection(const SelectionDisplay& d) {
  window_.ShowNeededSpace();
  window_.SetSelectionCount(Page::AV, d.av);
  window_.SetSelectionCount(Page::UT, d.ut);
  window_.SetSelectionCount(Page::LNX, d.lnx);
  window_.SetSelectionCount(Page::WIN, d.win);
  window_.SetSelectionCount(Page::EX, d.ex);
  if (auto* l = dynamic_cast<Gtk::Label*>(window_.Control("SOFENGSelect"))) l->set_text(std::to_string(d.sof));
  window_.SetStatusBarPanel(4, std::to_string(d.selected));
}

// Matches the shown caption exactly, so several items with the same name are all returned.
SoftwareList CatalogueTabs::ShownItemsWithCaption(CatalogueTab tab, const std::string& caption) const {
  SoftwareList out;
  for (const auto& row : M(tab).store->children()) {
    SoftwarePtr item = row[cols_->item];
    if (item && Glib::ustring(row[cols_->name]) == caption) out.push_back(item);
  }
  return out;
}

// Every row holding the same pointer is set, not just the first.
void CatalogueTabs::SetRowChecked(CatalogueTab tab, const SoftwarePtr& item, bool checked) {
  Member& m = M(tab);
  for (auto& row : m.store->children()) {
    SoftwarePtr row_item = row[cols_->item];
    if (row_item == item) row[cols_->check] = checked;
  }
}

// Pending lists are built first, so a later showing cannot bring back rows ticked by a deferred
// retick.
void CatalogueTabs::UncheckAllRows() {
  for (auto& m : members_) {
    BuildPendingRows(*m);
    for (auto& row : m->store->children()) row[cols_->check] = false;
  }
}

// Only the image, path and size columns change, plus the date for useful software. The name,
// version and other marks stay as they were.
void CatalogueTabs::RowImageChanged(CatalogueTab tab, const SoftwarePtr& item) {
  Member& m = M(tab);
  auto it = FindRow(m, item);
  if (it == m.store->children().end()) return;  // hidden by the filters
  const RowContent r = BuildRowContent(*item, tab);
  Gtk::TreeModel::Row row = *it;
  row[cols_->image] = RowIconPixbuf(r.image);
  row[cols_->image_kind] = static_cast<int>(r.image);
  row[cols_->path] = r.path;
  row[cols_->size] = r.size;
  if (IsUsefulSoftware(*item)) row[cols_->date] = r.date;
}

// Matches by ID and renames only the first matching row.
void CatalogueTabs::RowCaptionChanged(CatalogueTab tab, const SoftwarePtr& item) {
  for (auto& row : M(tab).store->children()) {
    SoftwarePtr row_item = row[cols_->item];
    if (row_item && row_item->GetID() == item->GetID()) {
      row[cols_->name] = item->GetName();
      return;
    }
  }
}

// The Windows selection is cleared when it holds this item, whichever tab the row was in.
void CatalogueTabs::RemoveRow(CatalogueTab tab, const SoftwarePtr& item) {
  Member& m = M(tab);
  auto it = FindRow(m, item);
  if (it != m.store->children().end()) m.store->erase(it);
  if (selected_windows_item_ == item) selected_windows_item_ = nullptr;
}

// ------------------------------------------------------------------ filters

void CatalogueTabs::Rebuild(CatalogueTab tab) {
  // Clearing rebuild_pending first means an idle rebuild already queued by ScheduleRebuild finds
  // nothing to do. Missing controls filter as state 0, an empty category and an empty search.
  Member& m = Slot(tab);
  m.rebuild_pending = false;
  TabFilter f;
  f.state = m.state ? m.state->get_active_row_number() : 0;
  f.category = m.category ? std::string(m.category->get_entry()->get_text()) : std::string();
  f.search = m.search ? std::string(m.search->get_text()) : std::string();
  Fill(m, FilterTab(tab, model_.ListOf(tab), model_.CategoriesOf(tab), f, model_.Selection));
  if (tab == CatalogueTab::Windows) selected_windows_item_ = nullptr;
  Retick(m);
}

// Each tab is filtered from its own controls; lists that are hidden only store pending items.
void CatalogueTabs::RebuildAll() {
  for (CatalogueTab tab : kAllTabs) Rebuild(tab);
}

// Ticks made before the idle callback runs are served by that single rebuild. The idle handler
// returns false, so it runs once.
void CatalogueTabs::ScheduleRebuild(CatalogueTab tab) {
  // After a tick the list is rebuilt once the click has been handled: the
  // check box's row must outlive the click's own handling.
  Member& m = Slot(tab);
  if (m.rebuild_pending) return;
  m.rebuild_pending = true;
  idle_.push_back(Glib::signal_idle().connect([this, tab] {
    if (Slot(tab).rebuild_pending) Guarded([&] { Rebuild(tab); });
    return false;
  }));
}

// The completion rewrites the combo under the guard, so appending entries or choosing one does not
// re-enter this method. Rebuild then reads whatever text the entry holds afterwards.
void CatalogueTabs::CategoryTyped(CatalogueTab tab) {
  Member& m = M(tab);
  if (!m.category) return;
  const std::string typed = m.category->get_entry()->get_text();
  const CategoryCompletion c = CompleteCategory(typed, model_.CategoriesOf(tab), Msg("rscat"));
  m.guard = true;
  m.category->clear_items();
  for (const auto& e : c.entries) m.category->append_text(e);
  if (c.active >= 0) m.category->set_active(c.active);
  m.guard = false;
  Rebuild(tab);
}

// The text is lowered once for all five lists. The SoftEng list is left out, and the tabs' own
// state and category filters are bypassed until their next Rebuild.
void CatalogueTabs::SearchAll(const std::string& text) {
  const std::string lowered = LowerAscii(text);
  for (CatalogueTab tab : {CatalogueTab::Antivirus, CatalogueTab::Utility, CatalogueTab::Linux, CatalogueTab::Windows,
                           CatalogueTab::Extra}) {
    Member& m = Slot(tab);
    Fill(m, SearchInList(lowered, model_.ListOf(tab)));
    Retick(m);
  }
}

// state_entries counts the state combo's entries. The filter is added only on the step from 4 to
// 5, so repeated calls append it once.
void CatalogueTabs::AddInstalledFilter(CatalogueTab tab) {
  if (tab == CatalogueTab::SoftEng) return;
  Member& m = M(tab);
  if (!m.state || m.state_entries != 4) return;
  m.guard = true;
  m.state->append_text(Msg("rsinstalled"));
  m.guard = false;
  m.state_entries = 5;
}

// Resetting a list whose filter was "Installed" to the first entry happens under the guard, so no
// rebuild follows here.
void CatalogueTabs::RemoveInstalledFilter() {
  // The Extra tab keeps its "Installed" filter.
  for (CatalogueTab tab :
       {CatalogueTab::Antivirus, CatalogueTab::Utility, CatalogueTab::Linux, CatalogueTab::Windows}) {
    Member& m = M(tab);
    if (!m.state || m.state_entries != 5) continue;
    m.guard = true;
    if (m.state->get_active_row_number() == 4) m.state->set_active(0);
    m.state->remove_text(Msg("rsinstalled"));
    m.guard = false;
    m.state_entries = 4;
  }
}

// ------------------------------------------------------------------ ticks

void CatalogueTabs::UserToggled(CatalogueTab tab, const Gtk::TreeModel::Path& path) {
  // The row is flipped before the model is asked. The model's answer is then written to every row
  // of that item, so a refused tick is undone at once. The Extra and SoftEng lists are not rebuilt
  // after a tick.
  Member& m = M(tab);
  auto it = m.store->get_iter(path);
  if (!it) return;
  SoftwarePtr item = (*it)[cols_->item];
  if (!item) return;
  const bool now = !static_cast<bool>((*it)[cols_->check]);
  (*it)[cols_->check] = now;
  const bool shown = tab == CatalogueTab::Windows ? model_.WinVerifyCheck(item, now, true)
                                                  : model_.ItemChecked(item, now);
  SetRowChecked(tab, item, shown);
  if (tab != CatalogueTab::Extra && tab != CatalogueTab::SoftEng) ScheduleRebuild(tab);
}

// Only items ticked in that tab's list reach the model, so an unticked item causes no model call.
void CatalogueTabs::UntickIfTicked(CatalogueTab tab, const SoftwarePtr& item) {
  if (!IsTicked(tab, item)) return;
  SetRowChecked(tab, item, false);
  model_.ItemChecked(item, false);
}

// ------------------------------------------------------------------ double click

void CatalogueTabs::AskUninstall(CatalogueTab tab, const SoftwarePtr& item) {
  // Answering anything but Yes leaves everything unchanged. With Yes, the on-drive mark is removed
  // even when no uninstall service is present and only a log line is written.
  const std::string& caption = item->GetName();
  const std::string text = GuardedMsg("rsremoveusba", "%s", "Do you want to delete %s from USB?", {caption});
  const std::string title = GuardedMsg("rsremoveusb", "%s", "Remove %s", {caption});
  if (CurrentUi().MessageBox(title, text, MsgKind::Question, MsgButtons::YesNo) != MsgAnswer::Yes) return;
  if (services_.creation) {
    services_.creation->StartUninstall(item);
  } else {
    TryWriteLog("Uninstall not available: %s", {caption});
  }
  // The row's on-the-drive mark goes at once.
  Member& m = M(tab);
  auto it = FindRow(m, item);
  if (it == m.store->children().end()) return;
  if (tab == CatalogueTab::Windows) {
    (*it)[cols_->col7] = Glib::RefPtr<Gdk::Pixbuf>();
    (*it)[cols_->col7_kind] = static_cast<int>(RowIcon::None);
  } else {
    (*it)[cols_->col8] = Glib::RefPtr<Gdk::Pixbuf>();
    (*it)[cols_->col8_kind] = static_cast<int>(RowIcon::None);
  }
}

// The download list file is read only if it exists. If it stays busy past the wait, it is read
// anyway. An item whose ID is already listed gets an information box instead of a second download.
void CatalogueTabs::DownloadOrQueued(const SoftwarePtr& item) {
  const std::string list = CfgPath("d_list.xml");
  bool queued = false;
  if (FileExistsForTabs(list)) {
    if (!WaitFileFree(list, 100, 100)) TryWriteLog("File %s still in use, going on", {list});
    queued = ListFileHasEntry(list, item->GetID());
  }
  if (queued) {
    CurrentUi().MessageBox("", Msg("rsdlexist"), MsgKind::Info, MsgButtons::Ok);
    return;
  }
  if (services_.downloads) {
    services_.downloads->AddDownload(item, false);
  } else {
    TryWriteLog("Download not available: %s", {item->GetName()});
  }
}

// The row's mark decides the action. An on-drive mark asks to uninstall, except in the SoftEng
// list. Otherwise a Windows row sets its image folder with its current tick, and any other row
// with a download link is downloaded or reported as queued.
void CatalogueTabs::RowDoubleClicked(CatalogueTab tab, const Gtk::TreeModel::Path& path) {
  Member& m = M(tab);
  auto it = m.store->get_iter(path);
  if (!it) return;
  SoftwarePtr item = (*it)[cols_->item];
  if (!item) return;
  const int mark = tab == CatalogueTab::Windows ? (*it)[cols_->col7_kind] : (*it)[cols_->col8_kind];
  if (tab != CatalogueTab::SoftEng && mark == static_cast<int>(RowIcon::OnDrive)) {
    AskUninstall(tab, item);
    return;
  }
  if (tab == CatalogueTab::Windows) {
    model_.SetImageFolder(item, tab, IsTicked(tab, item));
    return;
  }
  if (!item->GetLinkDownload().empty()) DownloadOrQueued(item);
}

// ------------------------------------------------------------------ dialogs

void CatalogueTabs::RunDialog(const std::function<void()>& dialog) { ui::RunModal(window_, dialog); }

// Read from the model's ListaSoftDER each time, so the names reflect the list at the moment the
// dialog opens.
std::vector<std::string> CatalogueTabs::ExtraDerivedNamesNow() const { return ExtraDerivedNames(model_.ListaSoftDER); }

// The names are taken before the dialog runs. The Extra list is reloaded from the model and
// rebuilt whether the dialog returns or throws, and the exception is then passed on for Guarded to
// report.
void CatalogueTabs::RunExtraItemDialog(bool available,
                                       const std::function<void(const std::vector<std::string>&)>& dialog) {
  if (!available) {
    TryWriteLog("Extra item dialog not available");
    return;
  }
  const auto names = ExtraDerivedNamesNow();
  auto reload = [this] {
    M(CatalogueTab::Extra).store->clear();
    model_.LoadExtraList();
    Rebuild(CatalogueTab::Extra);
  };
  try {
    RunDialog([&] { dialog(names); });
  } catch (...) {
    reload();
    throw;
  }
  reload();
}

// The hook's truth decides whether the dialog is available at all; without it only a log line is
// written.
void CatalogueTabs::EXAddClick() {
  auto& hook = CatalogueDialogPort().add_extra_item;
  RunExtraItemDialog(static_cast<bool>(hook), [&](const std::vector<std::string>& names) { hook(names); });
}

// An absent hook only logs; nothing is reloaded.
void CatalogueTabs::SOFTENGAddClick() {
  auto& hook = CatalogueDialogPort().add_useful_software;
  if (!hook) {
    TryWriteLog("Useful-software dialog not available");
    return;
  }
  // The useful-software list is reloaded, and its rows of selected items
  // ticked again, also when the dialog fails.
  auto reload = [this] {
    M(CatalogueTab::SoftEng).store->clear();
    model_.LoadSoftEngList();
    Rebuild(CatalogueTab::SoftEng);
  };
  try {
    RunDialog([&] { hook(); });
  } catch (...) {
    reload();
    throw;
  }
  reload();
}

// After the first check, every exit clears the Windows selection through done, including the one
// by exception.
void CatalogueTabs::WINAddClick() {
  SoftwarePtr item = selected_windows_item_;
  if (!item) {
    ShowMessage(Msg("rsselectwin"));
    return;
  }
  auto done = [this] { selected_windows_item_ = nullptr; };
  if (item->GetDerivata().empty()) {
    ShowMessage("This Windows don't support add button");
    ShowMessage(Msg("rsselectwin"));
    done();
    return;
  }
  const auto& cats = item->GetCategorie();
  TryWriteLog("%s", {cats && !cats->empty() ? cats->front() : std::string()});
  const std::string& id = item->GetID();
  bool refused = false;
  const std::string disabled = Msg("rsdisabled") + "\n" + item->GetName();
  // Each of the three checks runs, so an ID matching more than one shows the refusal message more
  // than once. Only the first test compares exactly; the other two look for a substring, ignoring
  // case.
  if (id == "s-win-Ins-0002-06") {
    ShowMessage(disabled);
    refused = true;
  }
  if (ContainsNoCase(id, "s-win-PE2-0100-0")) {
    ShowMessage(disabled);
    refused = true;
  }
  if (ContainsNoCase(id, "s-win-Ins-1100-")) {
    ShowMessage(disabled);
    refused = true;
  }
  if (refused) {
    done();
    return;
  }
  // An ID starting with "s-win-XP" is cut to its first 16 characters, any other to its first 17.
  // The base is the last item in ListaSoftWIN whose ID equals that prefix exactly.
  const std::string base_id = id.substr(0, id.rfind("s-win-XP", 0) == 0 ? 16 : 17);
  SoftwarePtr base;
  for (const auto& w : model_.ListaSoftWIN)
    if (w->GetID() == base_id) base = w;
  auto& hook = CatalogueDialogPort().add_windows_image;
  // The log line names the reason: a missing dialog when a base was found, otherwise the base ID
  // that was not found.
  if (!base || !hook) {
    TryWriteLog(base ? LogLine("Windows image dialog not available") : LogLine("No Windows base item %s", {base_id}));
    done();
    return;
  }
  auto reload = [this] {
    M(CatalogueTab::Windows).store->clear();
    model_.ClearWindowsList();
    Rebuild(CatalogueTab::Windows);
  };
  try {
    RunDialog([&] { hook(base); });
  } catch (...) {
    reload();
    done();
    throw;
  }
  reload();
  done();
}

// ------------------------------------------------------------------ drop

void CatalogueTabs::BindDrop() {
  // The whole main window accepts dropped URI lists, whatever page is shown.
  std::vector<Gtk::TargetEntry> targets = {Gtk::TargetEntry("text/uri-list")};
  window_.drag_dest_set(targets, Gtk::DEST_DEFAULT_ALL, Gdk::ACTION_COPY);
  window_.signal_drag_data_received().connect(
      [this](const Glib::RefPtr<Gdk::DragContext>& context, int, int, const Gtk::SelectionData& data, guint,
             guint time) {
        std::vector<std::string> paths;
        // URIs that are not local files are logged and skipped. The drop is reported as successful
        // when at least one local path remains.
        for (const auto& uri : data.get_uris()) {
          try {
            paths.push_back(Glib::filename_from_uri(uri));
          } catch (const Glib::Error&) {
            TryWriteLog("Dropped item is no local file: %s", {uri.raw()});
          }
        }
        context->drag_finish(!paths.empty(), false, time);
        // The questions are asked after the drop has been answered.
        if (!paths.empty())
          idle_.push_back(Glib::signal_idle().connect([this, paths] {
            Guarded([&] { FilesDropped(paths); });
            return false;
          }));
      });
}

// The dropped paths are handed to the model as they are, in drop order.
void CatalogueTabs::FilesDropped(const std::vector<std::string>& paths) { model_.DropFiles(paths); }

// ------------------------------------------------------------------ looking at rows

std::vector<std::string> CatalogueTabs::Captions(CatalogueTab tab) const {
  // Captions come in the store's order, which is sorted for every list except Extra.
  std::vector<std::string> out;
  for (const auto& row : M(tab).store->children()) out.push_back(Glib::ustring(row[cols_->name]));
  return out;
}

// Returns the path of the first row with that caption in the store's present order.
std::optional<Gtk::TreeModel::Path> CatalogueTabs::PathOf(CatalogueTab tab, const std::string& caption) const {
  const Member& m = M(tab);
  for (auto it = m.store->children().begin(); it != m.store->children().end(); ++it)
    if (Glib::ustring((*it)[cols_->name]) == caption) return m.store->get_path(it);
  return std::nullopt;
}

// An empty result means no shown row has that caption, which is different from false.
std::optional<bool> CatalogueTabs::IsChecked(CatalogueTab tab, const std::string& caption) const {
  for (const auto& row : M(tab).store->children())
    if (Glib::ustring(row[cols_->name]) == caption) return static_cast<bool>(row[cols_->check]);
  return std::nullopt;
}

// The content is rebuilt from the stored columns, with the icons read from their kind numbers
// rather than their pixbufs. Only the first row with the caption is returned.
std::optional<CatalogueTabs::RowView> CatalogueTabs::Row(CatalogueTab tab, const std::string& caption) const {
  for (const auto& row : M(tab).store->children()) {
    if (Glib::ustring(row[cols_->name]) != caption) continue;
    RowView v;
    v.checked = row[cols_->check];
    v.content.name = Glib::ustring(row[cols_->name]);
    v.content.image = static_cast<RowIcon>(static_cast<int>(row[cols_->image_kind]));
    v.content.path = Glib::ustring(row[cols_->path]);
    v.content.size = Glib::ustring(row[cols_->size]);
    v.content.version = Glib::ustring(row[cols_->version]);
    v.content.link = static_cast<RowIcon>(static_cast<int>(row[cols_->link_kind]));
    v.content.col7 = static_cast<RowIcon>(static_cast<int>(row[cols_->col7_kind]));
    v.content.date = Glib::ustring(row[cols_->date]);
    v.content.col8 = static_cast<RowIcon>(static_cast<int>(row[cols_->col8_kind]));
    return v;
  }
  return std::nullopt;
}

}  // namespace velno::ui
