// The catalogue tabs on the main window: the six list views (Antivirus,
// Utility, Linux, Windows, Extra and the useful software under it) with their
// rows, check boxes, pictures, sorting, row colours, hints and double click;
// the state, category and search filters; the counters; the two popup menus;
// the Add buttons; and image files dropped onto the window.
//
// The list views, combos and labels are the window's (found by their names);
// this controller gives the list views their columns and model and binds the
// controls. Setting a check mark, a combo's entries or its index from code
// never runs a user handler: the tick handler is the check box renderer's
// "toggled" signal, which only a click emits, and every change of a filter
// control made here runs under the member's guard.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "catalogue/tab_rows.h"
#include "core/services.h"

namespace velno::ui {

class TFormMain;

class CatalogueTabs {
 public:
  // services: what the tabs ask of other subsystems (downloads, creation).
  CatalogueTabs(TFormMain& window, Catalogue& model, Services& services);
  CatalogueTabs(const CatalogueTabs&) = delete;
  CatalogueTabs& operator=(const CatalogueTabs&) = delete;
  ~CatalogueTabs();

  // --- what the catalogue model asks of the window --------------------------
  // A loader replaced the tab's list: one row per item (no filter), and the
  // category combo refilled when asked.
  void TabLoaded(CatalogueTab tab, bool refill_combo);
  void SetSearchHint(CatalogueTab tab, const std::string& hint);
  void ShowSelection(const SelectionDisplay& display);
  SoftwareList ShownItemsWithCaption(CatalogueTab tab, const std::string& caption) const;
  void SetRowChecked(CatalogueTab tab, const SoftwarePtr& item, bool checked);
  void UncheckAllRows();
  void RowImageChanged(CatalogueTab tab, const SoftwarePtr& item);
  void RowCaptionChanged(CatalogueTab tab, const SoftwarePtr& item);

  // --- filters ------------------------------------------------------------------
  // Rebuilds the tab's rows through its state, category and search filters
  // and ticks the rows of selected items again (AVChange ... SOFChange).
  void Rebuild(CatalogueTab tab);
  // All six, in tab order.
  void RebuildAll();
  // The category combo's completion of what the user typed (AVComboCatChange ...).
  void CategoryTyped(CatalogueTab tab);
  // The search over the Antivirus, Utility, Linux, Windows and Extra lists.
  void SearchAll(const std::string& text);
  // The "Installed" state of a state combo (drive inventory).
  void AddInstalledFilter(CatalogueTab tab);
  void RemoveInstalledFilter();

  // --- user actions (also driven by tests) ----------------------------------------
  // A click on a row's check box; the row is given by its position in the view.
  void UserToggled(CatalogueTab tab, const Gtk::TreeModel::Path& path);
  // A double click on a row.
  void RowDoubleClicked(CatalogueTab tab, const Gtk::TreeModel::Path& path);
  // Image files dropped onto the main window (full paths).
  void FilesDropped(const std::vector<std::string>& paths);
  // Opens the popup menu of the row at the position (a right click);
  // false when no row lies there (no menu).
  bool OpenPopup(CatalogueTab tab, const Gtk::TreeModel::Path& path, guint button, guint32 time);
  // The remembered row of the last popup (tests).
  SoftwarePtr PopupItem() const { return popup_item_; }
  Gtk::Menu& PopupListMenu() { return popup_list_; }
  Gtk::Menu& PopupSoftEngMenu() { return popup_softeng_; }
  // The download command of the popups and of a tick without image
  // (tests the connection, then queues the item or offers its home page).
  void SetDownloadColumnClick(std::function<void(const SoftwarePtr&, bool ask)> click) {
    download_column_click_ = std::move(click);
  }
  // The popup entries' captions in the interface language (after a change of language).
  void ApplyCaptions();
  // A popup entry by its name ("PopupItemCheck", "PopupRemoveSE", ...).
  Gtk::MenuItem* PopupEntry(const std::string& name);

  // --- looking at the rows (tests) --------------------------------------------------
  Gtk::TreeView* View(CatalogueTab tab) const;
  std::vector<std::string> Captions(CatalogueTab tab) const;
  std::optional<bool> IsChecked(CatalogueTab tab, const std::string& caption) const;
  std::optional<Gtk::TreeModel::Path> PathOf(CatalogueTab tab, const std::string& caption) const;
  // The row's texts (columns 1, 3, 4, 5 and the date) and picture kinds.
  struct RowView {
    RowContent content;
    bool checked = false;
  };
  std::optional<RowView> Row(CatalogueTab tab, const std::string& caption) const;

  // Runs a command; a file or XML error becomes a message box.
  static void RunGuarded(const std::function<void()>& command);

 private:
  struct Columns : Gtk::TreeModelColumnRecord {
    Gtk::TreeModelColumn<bool> check;
    Gtk::TreeModelColumn<Glib::ustring> name, path, size, version, date;
    Gtk::TreeModelColumn<Glib::RefPtr<Gdk::Pixbuf>> image, link, col7, col8;
    Gtk::TreeModelColumn<int> image_kind, link_kind, col7_kind, col8_kind;
    Gtk::TreeModelColumn<SoftwarePtr> item;
    Columns() {
      add(check);
      add(name);
      add(path);
      add(size);
      add(version);
      add(date);
      add(image);
      add(link);
      add(col7);
      add(col8);
      add(image_kind);
      add(link_kind);
      add(col7_kind);
      add(col8_kind);
      add(item);
    }
  };

  struct Member {
    CatalogueTab tab = CatalogueTab::Antivirus;
    std::string prefix;
    Gtk::TreeView* view = nullptr;
    Glib::RefPtr<Gtk::ListStore> store;
    Gtk::ComboBoxText* state = nullptr;
    Gtk::ComboBoxEntryText* category = nullptr;
    Gtk::Entry* search = nullptr;
    Gtk::TreeViewColumn* name_column = nullptr;
    Gtk::CellRendererToggle* toggle = nullptr;
    int state_entries = 4;  // "Installed" makes five
    bool guard = false;     // set while code changes the filter controls
    bool rebuild_pending = false;
    // Rows not built yet: a list whose view is not on screen gets its rows
    // when it is first shown or first read (pending_retick: its ticks then too).
    std::optional<SoftwareList> pending;
    bool pending_retick = false;
  };

  void BuildMember(CatalogueTab tab, const std::string& prefix, const std::string& list_name);
  void BuildColumns(Member& m);
  void BindMember(Member& m);
  // A tab's member with its rows built (M) or as it stands (Slot: for code that
  // replaces the rows anyway).
  Member& M(CatalogueTab tab);
  const Member& M(CatalogueTab tab) const;
  Member& Slot(CatalogueTab tab);
  void BuildPendingRows(Member& m);
  void Fill(Member& m, const SoftwareList& items);
  void FillNow(Member& m, const SoftwareList& items);
  void AddRow(Member& m, const SoftwarePtr& item);
  void WriteRow(Member& m, const Gtk::TreeModel::Row& row, const SoftwarePtr& item);
  void Retick(Member& m);
  Gtk::TreeModel::iterator FindRow(const Member& m, const SoftwarePtr& item) const;
  void ScheduleRebuild(CatalogueTab tab);
  bool IsTicked(CatalogueTab tab, const SoftwarePtr& item) const;
  // Untick and take the item out of the selection, when its row is ticked.
  void UntickIfTicked(CatalogueTab tab, const SoftwarePtr& item);
  void RemoveRow(CatalogueTab tab, const SoftwarePtr& item);

  // Double click and the popup's commands.
  void AskUninstall(CatalogueTab tab, const SoftwarePtr& item);
  void DownloadColumnClick(const SoftwarePtr& item, bool ask);
  void DownloadOrQueued(const SoftwarePtr& item);
  void BuildPopups();
  void PopupCheck(bool softeng);
  void PopupHome(bool softeng);
  void PopupChangeName(bool softeng, bool help_text);
  void PopupSelectIso(bool softeng);
  void PopupOpenIso();
  void PopupRemove(bool softeng);
  void PopupModifyExtra();
  void PopupDelete();
  void PopupDeleteSE();
  // The Add buttons.
  void WINAddClick();
  void EXAddClick();
  void SOFTENGAddClick();
  // Runs a dialog with the main window disabled, enabled again afterwards.
  void RunDialog(const std::function<void()>& dialog);
  std::vector<std::string> ExtraDerivedNamesNow() const;
  // Runs an Extra item dialog (given the derived names it offers) when its
  // hook is set, then reloads the Extra list, also when the dialog throws.
  void RunExtraItemDialog(bool available, const std::function<void(const std::vector<std::string>&)>& dialog);

  // Dropping files onto the window.
  void BindDrop();

  TFormMain& window_;
  Catalogue& model_;
  Services& services_;
  std::unique_ptr<Columns> cols_;
  std::vector<std::unique_ptr<Member>> members_;
  Gtk::Menu popup_list_, popup_softeng_;
  std::map<std::string, Gtk::MenuItem*> popup_entries_;
  std::map<std::string, std::string> popup_designs_;  // entry -> caption of the design
  SoftwarePtr popup_item_;      // PopupItem
  CatalogueTab popup_tab_ = CatalogueTab::Antivirus;
  SoftwarePtr popup_item_se_;   // PopupItemSE
  SoftwarePtr selected_windows_item_;  // SelectedWindowsItem
  std::vector<sigc::connection> idle_;
  std::function<void(const SoftwarePtr&, bool)> download_column_click_;
};

}  // namespace velno::ui
