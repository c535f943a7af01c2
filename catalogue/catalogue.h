// The catalogue and selection model that the main window owns: the
// catalogue lists of the six tabs and the derived list, their categories and
// dates, the selection with its byte totals and its saved form
// CFG/charger.xml, image assignment and the Extra content.
//
// The window (and the tests) reach the model through intent-level calls
// (ItemChecked, LoadSelectionList, SelectAll, SetImageFolder, ...); the model
// reaches back through two small interfaces:
//   SelectionHost  - the persistence-size dialog, the chosen drive's free
//                    space and queueing a download (drive and download issues);
//   CatalogueView  - what the window shows: report lines, status texts, the
//                    rows of the list views, the space label and the counters
//                    (every member has a do-nothing default).
// Messages to the user go through the Ui port (core/ui_port.h) and the
// message table. Everything runs on the GUI thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "catalogue/extra_content.h"
#include "catalogue/loaders.h"
#include "core/software.h"

namespace velno {

// The catalogue list views; SoftEng is the useful-software list of the Extra tab.
enum class CatalogueTab { Antivirus = 0, Utility = 1, Linux = 2, Windows = 3, Extra = 4, SoftEng = 5 };

// Base of both totals: the system's own boot files, more with the UEFI menu.
inline constexpr int64_t kBaseSize = 14696448;         // 0xE04000
inline constexpr int64_t kBaseSizeEfi = 39583744;      // 0x25C0000
inline constexpr int64_t kEfiSizeDifference = kBaseSizeEfi - kBaseSize;

enum class SpaceColour { Default, Red, Green };

// What the window shows of the selection.
struct SelectionDisplay {
  std::string space_caption;   // FormatByteSize(PersonalExtraSize + SelectionSize)
  SpaceColour space_colour = SpaceColour::Default;
  int av = 0, ut = 0, lnx = 0, win = 0, ex = 0, sof = 0;  // per-tab counters
  size_t selected = 0;         // status-bar panel 4
};

class SelectionHost {
 public:
  virtual ~SelectionHost() = default;
  // Shows the persistence-size dialog for the item, modally. When the user
  // saves, the dialog writes CFG/persistence.txt with lines "ID|MB|1" or
  // "ID|MB|0", which the model reads and deletes.
  virtual void AskPersistence(const SoftwarePtr& item) = 0;
  // Free bytes of the drive chosen in the drive box; nullopt while the box
  // shows no drive (its placeholder "USB").
  virtual std::optional<double> ChosenDriveFreeSpace() = 0;
  // Queues the item's download: tests the connection, asks (when `ask`) and
  // adds it to the download queue.
  virtual void QueueDownload(const SoftwarePtr& item, bool ask) = 0;
};

class CatalogueView {
 public:
  virtual ~CatalogueView() = default;
  virtual void AddToReport(const LogLine& /*line*/) {}
  virtual void SetStatusCaption(const std::string& /*text*/) {}
  virtual void SetStatusPanel(int /*panel*/, const std::string& /*text*/) {}
  // The tab's list was replaced: rebuild its rows from the model; refill the
  // category combo (CategoryComboEntries) when asked.
  virtual void TabLoaded(CatalogueTab /*tab*/, bool /*refill_combo*/) {}
  virtual void SetSearchHint(CatalogueTab /*tab*/, const std::string& /*hint*/) {}
  // The space label, the counters and status-bar panel 4.
  virtual void ShowSelection(const SelectionDisplay& /*display*/) {}
  // The items of the rows that the tab's list view shows now with this
  // caption, in row order; nullopt: no view, take every item of the list.
  virtual std::optional<SoftwareList> ShownItemsWithCaption(CatalogueTab /*tab*/, const std::string& /*caption*/) {
    return std::nullopt;
  }
  // Sets a row's check box from code (no tick handler runs).
  virtual void SetRowChecked(CatalogueTab /*tab*/, const SoftwarePtr& /*item*/, bool /*checked*/) {}
  // Unticks every row of the six list views.
  virtual void UncheckAllRows() {}
  // The item's image changed: redraw its row's icon, Path, Size (and Date).
  virtual void RowImageChanged(CatalogueTab /*tab*/, const SoftwarePtr& /*item*/) {}
  // The item's caption changed: redraw its row's caption.
  virtual void RowCaptionChanged(CatalogueTab /*tab*/, const SoftwarePtr& /*item*/) {}
  // Parts of the full reload that other subsystems own.
  virtual void ReloadDownloadList() {}
  virtual void RefreshChosenDrive() {}
  virtual void RebuildTabRows() {}
};

class Catalogue : private LoadProgress {
 public:
  // Either pointer may be null: no host means no drive, no persistence dialog
  // and no downloads; no view means nothing is drawn.
  explicit Catalogue(SelectionHost* host = nullptr, CatalogueView* view = nullptr);
  Catalogue(const Catalogue&) = delete;
  Catalogue& operator=(const Catalogue&) = delete;

  // --- the lists (read by every subsystem; replaced by the loaders) -------
  SoftwareList ListaSoftAV, ListaSoftUT, ListaSoftLNX, ListaSoftWIN, ListaSoftEX, ListaSoftSOF, ListaSoftDER;
  CatalogueDates Dates;

  SoftwareList& ListOf(CatalogueTab tab);
  // The tab's sorted category list (case ignored in the order, exact texts kept once).
  const std::vector<std::string>& CategoriesOf(CatalogueTab tab) const;
  // "Category" (translated) followed by the tab's categories.
  std::vector<std::string> CategoryComboEntries(CatalogueTab tab) const;
  // The tab of an item, told by its catalogue file name; nullopt for none.
  static std::optional<CatalogueTab> TabOfFile(const std::string& catalogue_file);

  // --- loading -------------------------------------------------------------
  // The start-up's loads, in order: derived list, Antivirus, Utility, Linux,
  // Windows (emptied), Extra, useful software.
  void LoadCatalogues();
  void LoadDerivedList();
  void LoadAntivirusList();
  void LoadUtilityList();
  void LoadLinuxList();
  void ClearWindowsList();
  void LoadExtraList();
  void LoadSoftEngList();
  // The full reload ("Refresh"): catalogues, download list, saved selection,
  // the chosen drive and the tab filters.
  void RefreshLists();

  // Name and catalogue file of every item with the ID in the first list that
  // holds it (Antivirus, Utility, Linux, Windows, Extra, useful software),
  // clearing their Installed flags; "NULL", "NULL" when none has it.
  std::vector<std::string> FindCatalogueEntry(const std::string& id);
  // The first catalogue item with the ID in the same list order; nullptr when none.
  SoftwarePtr FindItem(const std::string& id) const;

  // --- selection -----------------------------------------------------------
  SoftwareList Selection;     // copies, in the order of selection
  int64_t SelectionSize = kBaseSize;
  int64_t MissingSize = kBaseSize;

  // The UEFI menu option as the settings left it (sets the base; totals unchanged).
  void SetEfiMenu(bool on) { efi_menu_ = on; }
  bool EfiMenu() const { return efi_menu_; }
  // The option switched by the user: both totals move by the difference.
  void SwitchEfiMenu(bool on);
  int64_t BaseSize() const { return efi_menu_ ? kBaseSizeEfi : kBaseSize; }

  // The one road from a row's check box to the selection: `checked` is the
  // row's state after the user's click. Returns the state the row must show
  // afterwards (false when the tick was taken back).
  bool ItemChecked(const SoftwarePtr& item, bool checked);

  // The Windows rows' check before ItemChecked: refuses a second installer or
  // PE system of the kinds that share the drive's Windows boot names while the
  // boot-time companion is off ([USB] KestrunOn "0"), and a second large
  // installer (ID holding "s-win-Ins-1100-") in any case. The other Windows
  // items in use are those of ListaSoftWIN that are selected or on the drive.
  // Returns the state the row must show afterwards.
  bool WinVerifyCheck(const SoftwarePtr& item, bool checked, bool show_messages);

  // Rebuilds the selection from a list file (CFG/charger.xml at start; any
  // saved list); entries of another file are also recorded in CFG/charger.xml.
  void LoadSelectionList(const std::string& path);
  // File-menu commands.
  void SelectAll();
  void DeselectAll();
  void SaveSelectedList();   // asks for the file (Ui save dialog)
  void LoadSelectedList();   // asks for the file (Ui open dialog)
  // The selection part of "Reset settings", after the window deleted and
  // re-read the settings (and set the UEFI option from them).
  void ResetSelection();

  // Copies the item's Name, PathIso and IsoFile into its selection entries.
  void UpdateSelectedItem(const Software& item);

  // Image and persistence sizes as the totals count them.
  static int64_t PersistenceSize(const Software& item);

  SelectionDisplay Display() const;
  // Redraws the space label, counters and panel 4.
  void ShowSelection();

  // --- image assignment ----------------------------------------------------
  // "Choose ISO": open dialog, confirmation, store entry, row and totals.
  void SetImageFolder(const SoftwarePtr& item, CatalogueTab tab, bool row_checked);
  // "Remove ISO": forget the item's image (the caller took it out of the selection).
  void RemoveImage(const SoftwarePtr& item, CatalogueTab tab);
  // Image files dropped onto the main window.
  void DropFiles(const std::vector<std::string>& paths);
  // After the rename or help-text dialog: the item takes its overrides afresh.
  void AfterRename(const SoftwarePtr& item, CatalogueTab tab);

  // --- Extra content -------------------------------------------------------
  // The Extra menu's model; the start-up calls Extra().Load() after the
  // catalogues, and the window redraws the menu from it after each command.
  ExtraContent& Extra() { return extra_; }

 private:
  void AddToReport(const LogLine& line) override;
  void SetStatusCaption(const std::string& text) override;
  void LoadTab(CatalogueTab tab, const char* file, const char* hint_word, const char* absent_word,
               PreparedCatalogue* prepared = nullptr);
  void FillSoftEngList(PreparedCatalogue* prepared);
  void SetSearchHint(CatalogueTab tab, const char* word);
  void ReadPersistenceHandOver(Software& item);
  void WaitChargerFree();
  void ResetTotals();
  std::string ChargerPath() const;

  SelectionHost* host_;
  CatalogueView* view_;
  IsoIniEntries* pending_iso_ini_ = nullptr;  // collects ISO.ini entries during LoadCatalogues
  CatalogueView no_view_;
  bool efi_menu_ = false;
  std::vector<std::string> categories_[6];
  ExtraContent extra_;
};

}  // namespace velno
