/*
 * Holds the software lists of each catalogue tab and the user's selection of images.
 * LoadCatalogues fills the tab lists: the shipped catalogues are prepared on worker threads and
 * then finished in order on the calling thread. It also collects each tab's sorted categories and
 * tells the view which tabs loaded. The selection methods keep Selection, SelectionSize and
 * MissingSize in step with the ticked rows and mirror the selection in charger.xml. The image
 * methods change an item's image path and pass it on to selected copies and the loaded-image list.
 * view_ is never null, so every visible effect goes through it without checks.
 */
#include "catalogue/catalogue.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <system_error>

#include "catalogue/image_assign.h"
#include "catalogue/list_files.h"
#include "catalogue/store.h"
#include "core/globals.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/settings.h"
#include "core/ui_port.h"

namespace velno {

namespace fs = std::filesystem;

namespace {

// A filesystem error counts as absent.
bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Errors, such as a missing file, are ignored.
void RemoveFile(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Case ignored in the order (ASCII letters), exact text as the tie-break.
bool CategoryLess(const std::string& a, const std::string& b) {
  // Example: "beta" sorts before "Gamma", because "beta" < "gamma". "Gamma" and "gamma" are equal
  // when lowered, so the exact text decides and "Gamma" comes first ('G' is 71, 'g' is 103).
  const std::string la = LowerAscii(a), lb = LowerAscii(b);
  if (la != lb) return la < lb;
  return a < b;
}

// Duplicates are dropped by exact text, so "Tools" and "tools" both stay and end up next to each
// other after the sort. Items without a category flag or list are skipped.
std::vector<std::string> CollectCategories(const SoftwareList& list) {
  std::vector<std::string> out;
  for (const auto& item : list) {
    if (!item->GetHasCategoria() || !item->GetCategorie()) continue;
    for (const auto& c : *item->GetCategorie())
      if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  }
  std::sort(out.begin(), out.end(), CategoryLess);
  return out;
}

// The enumerator's value is used directly as the index into categories_.
int TabIndex(CatalogueTab tab) { return static_cast<int>(tab); }

}  // namespace

// A null view is replaced by the member no_view_. extra_ gets two callbacks: one redisplays the
// selection, the other writes to status panel 1.
Catalogue::Catalogue(SelectionHost* host, CatalogueView* view)
    : host_(host),
      view_(view ? view : &no_view_),
      extra_([this] { ShowSelection(); }, [this](const std::string& text) { view_->SetStatusPanel(1, text); }) {}

void Catalogue::AddToReport(const LogLine& line) { view_->AddToReport(line); }
void Catalogue::SetStatusCaption(const std::string& text) { view_->SetStatusCaption(text); }

// SoftEng, and any value outside the listed cases, gets the SoftEng list.
SoftwareList& Catalogue::ListOf(CatalogueTab tab) {
  switch (tab) {
    case CatalogueTab::Antivirus: return ListaSoftAV;
    case CatalogueTab::Utility: return ListaSoftUT;
    case CatalogueTab::Linux: return ListaSoftLNX;
    case CatalogueTab::Windows: return ListaSoftWIN;
    case CatalogueTab::Extra: return ListaSoftEX;
    case CatalogueTab::SoftEng: break;
  }
  return ListaSoftSOF;
}

const std::vector<std::string>& Catalogue::CategoriesOf(CatalogueTab tab) const { return categories_[TabIndex(tab)]; }

std::vector<std::string> Catalogue::CategoryComboEntries(CatalogueTab tab) const {
  // The rscat message comes first, so combo index i+1 holds category i.
  std::vector<std::string> out{Msg("rscat")};
  const auto& cats = CategoriesOf(tab);
  out.insert(out.end(), cats.begin(), cats.end());
  return out;
}

std::optional<CatalogueTab> Catalogue::TabOfFile(const std::string& file) {
  if (file == "ZAM_AVR.xml") return CatalogueTab::Antivirus;
  if (file == "ZAM_UTI.xml") return CatalogueTab::Utility;
  if (file == "ZAM_LNX.xml") return CatalogueTab::Linux;
  if (file == "ZAM_EXT.xml") return CatalogueTab::Extra;
  if (file == kWindowsCatalogueFile) return CatalogueTab::Windows;
  // The exact names are tested first. After them, any name containing ZAM_SOF in any case maps to
  // SoftEng, for example ZAM_SOF_my.xml.
  if (ContainsNoCase(file, "ZAM_SOF")) return CatalogueTab::SoftEng;
  return std::nullopt;
}

// --- loading -----------------------------------------------------------------

void Catalogue::LoadCatalogues() {
  // The items' CFG/ISO.ini entries are written once, after all the loads.
  IsoIniEntries iso_ini;
  // The pointer to the local iso_ini is valid only during the loads. It is cleared on both the
  // normal and the throwing path, before iso_ini is moved or destroyed.
  pending_iso_ini_ = &iso_ini;
  try {
    LoadDerivedList();
    // The shipped catalogues are read, deciphered, parsed and built at once
    // on worker threads; everything the user sees happens here, in order.
    auto prepare = [this](const char* file) {
      // Each worker reads ListaSoftDER, so LoadDerivedList must finish before the first prepare
      // call.
      return std::async(std::launch::async, [this, file] { return PrepareCatalog(file, ListaSoftDER); });
    };
    auto av = prepare("ZAM_AVR.xml");
    auto ut = prepare("ZAM_UTI.xml");
    auto lnx = prepare("ZAM_LNX.xml");
    auto sof = std::async(std::launch::async, [] { return PrepareSoftEngCatalog("ZAM_SOF.xml"); });
    // get() waits for all four workers and rethrows a worker's exception here, which reaches the
    // catch below.
    PreparedCatalogue p_av = av.get(), p_ut = ut.get(), p_lnx = lnx.get(), p_sof = sof.get();
    // The tabs are finished one by one on this thread, so view updates and messages come in a
    // fixed order.
    LoadTab(CatalogueTab::Antivirus, "ZAM_AVR.xml", "antivirus", "Antivirus", &p_av);
    LoadTab(CatalogueTab::Utility, "ZAM_UTI.xml", "utility", "Utility", &p_ut);
    LoadTab(CatalogueTab::Linux, "ZAM_LNX.xml", "linux", "Linux", &p_lnx);
    // The Windows list is emptied and reported as not loaded; no catalogue is read for it in this
    // pass.
    ClearWindowsList();
    LoadExtraList();
    FillSoftEngList(&p_sof);
  } catch (...) {
    pending_iso_ini_ = nullptr;
    throw;
  }
  pending_iso_ini_ = nullptr;
  // Written once, after every tab has added its entries through pending_iso_ini_.
  WriteIsoIni(std::move(iso_ini));
}

void Catalogue::LoadDerivedList() { ListaSoftDER = LoadDerivedCatalog("ZAM_DER.xml", Dates); }

void Catalogue::SetSearchHint(CatalogueTab tab, const char* word) {
  // When GuardedMsgOrNone gives no text, the hint is left unchanged.
  if (auto hint = GuardedMsgOrNone("rssearchingiso", "%s", {word})) view_->SetSearchHint(tab, *hint);
}

void Catalogue::LoadTab(CatalogueTab tab, const char* file, const char* hint_word, const char* absent_word,
                        PreparedCatalogue* prepared) {
  SetSearchHint(tab, hint_word);
  SoftwareList& list = ListOf(tab);
  categories_[TabIndex(tab)].clear();
  list = SoftwareList();
  // With a prepared catalogue, its state decides; without one, the file's presence under CfgPath
  // decides.
  const bool missing = prepared ? prepared->state == PreparedCatalogue::State::Missing : !Exists(CfgPath(file));
  if (missing) {
    // LoadExtraList passes a null absent_word, so a missing Extra catalogue shows no message.
    if (absent_word) {
      if (auto text = GuardedMsgOrNone("rszamabsent", "%s", {absent_word})) ShowMessage(*text);
    }
    view_->TabLoaded(tab, false);
    return;
  }
  list = prepared ? FinishCatalog(std::move(*prepared), Dates, this, pending_iso_ini_)
                  : LoadCatalog(file, ListaSoftDER, Dates, this, pending_iso_ini_);
  ApplyLoadedISOToList(list);
  // Every loaded item starts with its Installed flag false.
  for (const auto& item : list) item->SetInstalled(false);
  categories_[TabIndex(tab)] = CollectCategories(list);
  // The second argument is false whenever CfgPath("ForceUpdate.txt") exists.
  view_->TabLoaded(tab, !Exists(CfgPath("ForceUpdate.txt")));
}

void Catalogue::LoadAntivirusList() { LoadTab(CatalogueTab::Antivirus, "ZAM_AVR.xml", "antivirus", "Antivirus"); }
void Catalogue::LoadUtilityList() { LoadTab(CatalogueTab::Utility, "ZAM_UTI.xml", "utility", "Utility"); }
void Catalogue::LoadLinuxList() { LoadTab(CatalogueTab::Linux, "ZAM_LNX.xml", "linux", "Linux"); }
void Catalogue::LoadExtraList() { LoadTab(CatalogueTab::Extra, "ZAM_EXT.xml", "extra", nullptr); }

void Catalogue::ClearWindowsList() {
  SetSearchHint(CatalogueTab::Windows, "windows");
  ListaSoftWIN = SoftwareList();
  categories_[TabIndex(CatalogueTab::Windows)].clear();
  view_->TabLoaded(CatalogueTab::Windows, false);
}

void Catalogue::LoadSoftEngList() { FillSoftEngList(nullptr); }

void Catalogue::FillSoftEngList(PreparedCatalogue* prepared) {
  // Both are cleared first, so without ZAM_SOF.xml the tab holds only the entries of
  // ZAM_SOF_my.xml. Those entries are appended after the shipped ones.
  ListaSoftSOF = SoftwareList();
  categories_[TabIndex(CatalogueTab::SoftEng)].clear();
  if (prepared) ListaSoftSOF = FinishSoftEngCatalog(std::move(*prepared), Dates);
  else if (Exists(CfgPath("ZAM_SOF.xml"))) ListaSoftSOF = LoadSoftEngCatalog("ZAM_SOF.xml", Dates);
  if (Exists(CfgPath("ZAM_SOF_my.xml"))) {
    SoftwareList mine = LoadSoftEngCatalog("ZAM_SOF_my.xml", Dates);
    ListaSoftSOF.insert(ListaSoftSOF.end(), mine.begin(), mine.end());
  }
  ApplyLoadedISOToList(ListaSoftSOF);
  for (const auto& item : ListaSoftSOF) item->SetInstalled(false);
  categories_[TabIndex(CatalogueTab::SoftEng)] = CollectCategories(ListaSoftSOF);
  // Unlike LoadTab, this always reports the tab with true.
  view_->TabLoaded(CatalogueTab::SoftEng, true);
}

void Catalogue::RefreshLists() {
  WriteLog("Start RefreshListClick");
  LoadCatalogues();
  view_->ReloadDownloadList();
  // The saved selection is loaded again after the lists have been rebuilt.
  LoadSelectionList(ChargerPath());
  view_->RefreshChosenDrive();
  view_->RebuildTabRows();
  view_->SetStatusPanel(0, Msg("rsready"));
  WriteLog("End RefreshListClick");
}

std::vector<std::string> Catalogue::FindCatalogueEntry(const std::string& id) {
  std::vector<std::string> out;
  // Lists are searched in tab order. The first list holding the id returns all of its matches as
  // name/file pairs, so the result has two strings per match, and each match is marked not
  // installed. With no match the result is {"NULL", "NULL"}, for which TabOfFile finds no tab.
  for (SoftwareList* list : {&ListaSoftAV, &ListaSoftUT, &ListaSoftLNX, &ListaSoftWIN, &ListaSoftEX, &ListaSoftSOF}) {
    for (const auto& item : *list) {
      if (item->GetID() != id) continue;
      item->SetInstalled(false);
      out.push_back(item->GetName());
      out.push_back(item->GetCatalogueFile());
    }
    if (!out.empty()) return out;
  }
  return {"NULL", "NULL"};
}

SoftwarePtr Catalogue::FindItem(const std::string& id) const {
  for (const SoftwareList* list : {&ListaSoftAV, &ListaSoftUT, &ListaSoftLNX, &ListaSoftWIN, &ListaSoftEX, &ListaSoftSOF})
    for (const auto& item : *list)
      if (item->GetID() == id) return item;
  return nullptr;
}

// --- selection ---------------------------------------------------------------

std::string Catalogue::ChargerPath() const { return CfgPath("charger.xml"); }

void Catalogue::SwitchEfiMenu(bool on) {
  // A call with the current state changes nothing, so the size difference is applied once per real
  // switch.
  if (on == efi_menu_) return;
  efi_menu_ = on;
  const int64_t delta = on ? kEfiSizeDifference : -kEfiSizeDifference;
  SelectionSize += delta;
  MissingSize += delta;
  ShowSelection();
}

int64_t Catalogue::PersistenceSize(const Software& item) {
  // A size that is not plain decimal megabytes counts nothing (the job refuses it as well).
  const std::optional<uint64_t> megabytes = ReadDecimal(item.GetPersistence(), 0, 9999999);
  return megabytes ? static_cast<int64_t>(*megabytes) * 1048576 : 0;
}

SelectionDisplay Catalogue::Display() const {
  SelectionDisplay d;
  const int64_t personal = PersonalExtraSize();
  d.space_caption = FormatByteSize(static_cast<double>(personal + SelectionSize));
  std::optional<double> free;
  if (host_) free = host_->ChosenDriveFreeSpace();
  // No colour is set when there is no host or its free space is unknown. Red means the personal
  // Extra size plus MissingSize is more than the free space.
  if (free) d.space_colour = static_cast<double>(personal + MissingSize) > *free ? SpaceColour::Red : SpaceColour::Green;
  for (const auto& s : Selection) {
    const std::string& f = s->GetCatalogueFile();
    // SoftEng is counted outside the else chain, so an item adds to at most one of the other
    // counts.
    if (f == "ZAM_AVR.xml") ++d.av;
    else if (f == "ZAM_UTI.xml") ++d.ut;
    else if (f == "ZAM_LNX.xml") ++d.lnx;
    else if (f == "ZAM_EXT.xml") ++d.ex;
    else if (f == kWindowsCatalogueFile) ++d.win;
    if (ContainsNoCase(f, "ZAM_SOF")) ++d.sof;
  }
  d.selected = Selection.size();
  return d;
}

void Catalogue::ShowSelection() { view_->ShowSelection(Display()); }

void Catalogue::ReadPersistenceHandOver(Software& item) {
  const std::string path = CfgPath("persistence.txt");
  if (!Exists(path)) return;
  {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      // Each line is split on '|' into id, persistence and overwrite flag. Lines for other ids or
      // with another field count are ignored, and a later matching line overrides an earlier one.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::vector<std::string> parts = SplitList(line, '|');
      if (parts.size() != 3 || parts[0] != item.GetID()) continue;
      item.SetPersistence(parts[1]);
      item.SetOverwrite(parts[2] == "1");
    }
  }
  // The inner scope closes the stream before the hand-over file is removed.
  RemoveFile(path);
}

void Catalogue::WaitChargerFree() {
  const std::string path = ChargerPath();
  if (!Exists(path)) return;
  // Another process holding the file is waited for, but not for ever (100
  // checks 100 ms apart): the saved selection is replaced atomically, so
  // going on afterwards is safe.
  if (!WaitFileFree(path, 100, 100)) WriteLog("File %s still in use, going on", {path});
}

bool Catalogue::ItemChecked(const SoftwarePtr& item, bool checked) {
  // The size is read once, before any branch, and is used both for adding and for removing.
  const int64_t size = ImageFileSize(*item);

  // A ticked item with an image joins the selection.
  if (checked && !item->GetPathIso().empty()) {
    // After a Yes, the values the host collected come back through CFG/persistence.txt, which
    // ReadPersistenceHandOver reads.
    if (ReadSettingBool("USB", "Persistence", true) && item->GetCreaPersistenza()) {
      const std::string question =
          GuardedMsg("rsusepers", "%s", "Do you want add persistence file to %s?", {item->GetName()});
      if (CurrentUi().MessageBox(Msg("rsuseperst"), question, MsgKind::Question, MsgButtons::YesNo) ==
          MsgAnswer::Yes) {
        if (host_) host_->AskPersistence(item);
        ReadPersistenceHandOver(*item);
      }
      ShowInfo("Info", GuardedMsg("rsmsgisoselected", "%s", MsgDefault("rsmsgisoselected"), {item->GetName()}));
    }
    // Selection holds CloneSoftware's result; UpdateSelectedItem keeps its name and image fields
    // in step with the row item.
    Selection.push_back(CloneSoftware(*item));
    int64_t added = size;
    if (!item->GetPersistence().empty()) added += PersistenceSize(*item);
    SelectionSize += added;
    // MissingSize grows only for items whose Installed flag is false.
    if (!item->GetInstalled()) MissingSize += added;
    ShowSelection();
    // The wait for charger.xml comes before AddListEntry writes to it.
    WaitChargerFree();
    AddListEntry(ChargerPath(), *item, size);
  }

  // A ticked item without an image: the tick is taken back.
  if (checked && item->GetPathIso().empty()) {
    // Clearing checked makes the block below remove any earlier copy from the selection, and the
    // return value tells the caller to untick.
    checked = false;
    const std::string& file = item->GetCatalogueFile();
    // An item with a download link is queued. Otherwise a SoftEng item gets the rsisoni message
    // and an item of any other catalogue the ISO message. An item with no catalogue file gets
    // none.
    if (!item->GetLinkDownload().empty()) {
      if (host_) host_->QueueDownload(item, true);
    } else if (ContainsNoCase(file, "ZAM_SOF")) {
      ShowMessage(Msg("rsisoni"));
    } else if (!file.empty()) {
      std::string text = item->GetName() + " --> ISO " + Msg("rsisona") + "\n" + Msg("rspleaseselectyouriso");
      if (ContainsNoCase(file, "ZAM_WIN")) text += "\n\n" + Msg("rsmicrosoftsoftware");
      ShowMessage(text);
    }
  }

  // An unticked item leaves the selection (every copy of it).
  if (!checked) {
    // i advances only on a mismatch, because erase moves the next copy into position i.
    for (size_t i = 0; i < Selection.size();) {
      if (Selection[i]->GetID() != item->GetID()) {
        ++i;
        continue;
      }
      Selection.erase(Selection.begin() + static_cast<std::ptrdiff_t>(i));
      int64_t removed = size;
      if (!item->GetPersistence().empty()) removed += PersistenceSize(*item);
      SelectionSize -= removed;
      if (!item->GetInstalled()) MissingSize -= removed;
      item->SetPersistence("");
      ShowSelection();
    }
    RemoveListEntry(ChargerPath(), *item);
    WaitChargerFree();
  }

  ShowSelection();
  // The return value is the tick state the row should show.
  return checked;
}

bool Catalogue::WinVerifyCheck(const SoftwarePtr& item, bool checked, bool show_messages) {
  static constexpr const char* kInstaller = "Windows_installer_DER";
  static constexpr const char* kPe2 = "WindowsPE_2_DER";
  static constexpr const char* kLarge = "s-win-Ins-1100-";
  bool refused = false;
  if (checked) {
    // Counts, by kind, the other Windows items that are selected or installed; the item itself is
    // skipped.
    int installers = 0, pe2 = 0, large = 0;
    for (const auto& other : ListaSoftWIN) {
      if (other->GetID() == item->GetID()) continue;
      const bool selected = std::any_of(Selection.begin(), Selection.end(),
                                        [&](const SoftwarePtr& s) { return s->GetID() == other->GetID(); });
      if (!selected && !other->GetInstalled()) continue;
      if (other->GetDerivata() == kInstaller) ++installers;
      if (other->GetDerivata() == kPe2) ++pe2;
      if (ContainsNoCase(other->GetID(), kLarge)) ++large;
    }
    // The installer and PE kinds are limited only while the companion setting is off: then any
    // installer or PE already present refuses the new one. A large item is refused whenever
    // another large one is present, and its message box shows even when show_messages is false.
    const bool companion_off = !ReadSettingBool(kCompanionSection, kCompanionKey, true);
    auto limit = [&](const char* kinds) {
      refused = true;
      if (!show_messages) return;
      if (auto text = GuardedMsgOrNone("rsisowinlimit", "%s", {kinds})) ShowMessage(*text);
    };
    if (item->GetDerivata() == kInstaller && companion_off && installers + pe2 >= 1) limit("Windows Installer/PE");
    if (item->GetDerivata() == kPe2 && companion_off && installers + pe2 >= 1) limit("Windows PE/Installer");
    if (ContainsNoCase(item->GetID(), kLarge) && large >= 1) {
      refused = true;
      CurrentUi().MessageBox(Msg("rsattentionplease"),
                             "ISO: " + item->GetName() + "\n\n" + Msg("rsonlyonce") + "\n\n" +
                                 "Windows 11 and Windows Installer > 4GB",
                             MsgKind::Error, MsgButtons::Ok);
      WriteLog("Windows > 4 gb %s", {std::to_string(large)});
    }
  }
  // A refused tick never reaches ItemChecked, so the selection and charger.xml stay unchanged, and
  // false tells the caller to untick.
  if (refused) return false;
  return ItemChecked(item, checked);
}

void Catalogue::ResetTotals() {
  Selection = SoftwareList();
  // The totals start from BaseSize, not from zero.
  SelectionSize = BaseSize();
  MissingSize = BaseSize();
}

void Catalogue::LoadSelectionList(const std::string& path) {
  ResetTotals();
  ShowSelection();
  if (Exists(path)) {
    // Loading from any file other than charger.xml also writes each selected item into
    // charger.xml.
    const bool to_charger = !SamePath(path, ChargerPath());
    const bool persistence_on = ReadSettingBool("USB", "Persistence", true);
    for (const ListEntry& entry : ReadListFile(path, KeyChoice::Probe)) {
      if (!entry.has_id) continue;
      const std::vector<std::string> found = FindCatalogueEntry(entry.id);
      const std::string& caption = found[0];
      const std::optional<CatalogueTab> tab = TabOfFile(found[1]);
      // Ids that match nothing (file "NULL") and Windows entries are skipped.
      if (!tab || *tab == CatalogueTab::Windows) continue;
      // Persistence is taken from the entry only while the USB Persistence setting is on.
      const std::string persistence = persistence_on && entry.has_persistence ? entry.persistence : std::string();

      SoftwareList rows;
      // The rows are those the view shows with the caption; when the view gives none, every item
      // of the tab's list with that name.
      if (auto shown = view_->ShownItemsWithCaption(*tab, caption)) {
        rows = std::move(*shown);
      } else {
        for (const auto& item : ListOf(*tab))
          if (item->GetName() == caption) rows.push_back(item);
      }
      for (const auto& item : rows) {
        const int64_t size = ImageFileSize(*item);
        if (size < 0) continue;  // the image file is gone: the row stays unticked
        // An item that an earlier entry already selected (two entries naming
        // items of one caption) is not copied twice.
        if (std::any_of(Selection.begin(), Selection.end(),
                        [&](const SoftwarePtr& s) { return s->GetID() == item->GetID(); }))
          continue;
        // The entry's persistence and overwrite are set on the row item before it is cloned into
        // Selection.
        item->SetPersistence(persistence);
        item->SetOverwrite(entry.overwrite);
        view_->SetRowChecked(*tab, item, true);
        Selection.push_back(CloneSoftware(*item));
        int64_t added = size;
        if (!persistence.empty()) added += PersistenceSize(*item);
        SelectionSize += added;
        if (!item->GetInstalled()) MissingSize += added;
        if (to_charger) AddListEntry(ChargerPath(), *item, size);
      }
    }
  }
  ShowSelection();
}

void Catalogue::SelectAll() {
  view_->UncheckAllRows();
  // charger.xml is removed first; because iso_loaded.xml is not charger.xml, LoadSelectionList
  // then writes a new charger.xml from its entries.
  RemoveFile(ChargerPath());
  // Without an image store nothing is selectable: the selection is emptied
  // too, so that it matches the unticked rows.
  LoadSelectionList(CfgPath("iso_loaded.xml"));
}

void Catalogue::DeselectAll() {
  view_->UncheckAllRows();
  ResetTotals();
  ShowSelection();
  RemoveFile(ChargerPath());
}

namespace {

const std::vector<FileFilter> kListFilters = {{"eXtensible Markup Language", "*.xml"}};

std::string FolderOf(const std::string& path) {
  // Only '/' separates folders. Example: "a/b/c.xml" gives "a/b", and a bare name gives an empty
  // folder.
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

void Catalogue::SaveSelectedList() {
  // An empty selection opens no dialog.
  if (Selection.empty()) return;
  const std::string folder = ReadSettingString("File", "ListFolder", ProgramFolder);
  auto chosen = CurrentUi().SaveFileDialog(Msg("rssaveselected"), folder, "selected.xml", kListFilters);
  if (!chosen || chosen->empty()) return;
  // The chosen folder is stored, so the next save or load dialog starts there.
  WriteSetting("File", "ListFolder", FolderOf(*chosen));
  SaveSelectionList(*chosen, Selection);
}

void Catalogue::LoadSelectedList() {
  const std::string folder = ReadSettingString("File", "ListFolder", ProgramFolder);
  auto chosen = CurrentUi().OpenFileDialog(Msg("rsloadselected"), folder, "selected.xml", kListFilters);
  if (!chosen || chosen->empty()) return;
  // Rows are unticked and charger.xml is removed before loading, so LoadSelectionList fills
  // charger.xml again from the chosen file.
  view_->UncheckAllRows();
  RemoveFile(ChargerPath());
  WriteSetting("File", "ListFolder", FolderOf(*chosen));
  LoadSelectionList(*chosen);
}

void Catalogue::ResetSelection() {
  RemoveFile(ChargerPath());
  view_->UncheckAllRows();
  ResetTotals();
  ShowSelection();
  view_->SetStatusPanel(1, Msg("rsresetset"));
}

void Catalogue::UpdateSelectedItem(const Software& item) {
  // Every selected copy with the item's id takes the item's name, image path and image file.
  for (const auto& s : Selection) {
    if (s->GetID() != item.GetID()) continue;
    s->SetName(item.GetName());
    s->SetPathIso(item.GetPathIso());
    s->SetIsoFile(item.GetIsoFile());
  }
}

// --- image assignment ------------------------------------------------------------

void Catalogue::SetImageFolder(const SoftwarePtr& item, CatalogueTab tab, bool row_checked) {
  WriteLog("Start select ISO");
  WriteLog("%s", {item->GetID()});
  // Items whose id contains this fragment get an information message before the dialog opens.
  if (ContainsNoCase(item->GetID(), "s-win-Ins-1100-")) {
    ShowInfo(item->GetName(), Msg("rssecondpartition") + "\n\r" + Msg("rsifsecondpartition") + "\n\r\n\r" +
                                  Msg("rsmenu") + " USB --> " + Msg("rscreatesecondpartition"));
  }
  const int64_t previous = ImageFileSize(*item);
  const ImageDialogSpec spec = BuildImageDialog(*item, IsoFolder);
  // The Ui port's open dialog takes the filters in order; the one to select
  // goes first.
  std::vector<FileFilter> filters = spec.filters;
  // Example: filters A, B, C with selected_filter 2 become C, A, B. An index of 0 or an index out
  // of range keeps the order.
  if (spec.selected_filter > 0 && spec.selected_filter < filters.size())
    std::rotate(filters.begin(), filters.begin() + static_cast<std::ptrdiff_t>(spec.selected_filter), filters.end());
  auto chosen = CurrentUi().OpenFileDialog(spec.title, spec.folder, spec.proposed_name, filters);
  if (!chosen || chosen->empty()) return;

  WriteLog("Iso selected %s", {*chosen});
  // The folder keeps its trailing slash, so PathIso + IsoFile rebuilds the chosen path for the
  // comparison below.
  const size_t slash = chosen->rfind('/');
  const std::string name = slash == std::string::npos ? *chosen : chosen->substr(slash + 1);
  const std::string folder = slash == std::string::npos ? std::string() : chosen->substr(0, slash + 1);
  // A name that does not match the item's image pattern needs confirmation, and any answer but Yes
  // leaves the item unchanged.
  if (!MatchImagePattern(item->GetNameISO(), name)) {
    const std::string q = GuardedMsg("rsconfirma", "%s", "Are you sure you want to choose %s?", {name});
    if (CurrentUi().MessageBox(Msg("rsconfirm"), q, MsgKind::Question, MsgButtons::YesNo) != MsgAnswer::Yes) return;
  }
  // Choosing the current image again skips the writes but still checks the size and refreshes the
  // row.
  if (*chosen != item->GetPathIso() + item->GetIsoFile()) {
    item->SetIsoFile(name);
    item->SetPathIso(folder);
    item->SetIsoVersion(item->GetVersion());
    UpdateSelectedItem(*item);
    WriteLoadedISO(*item);
    RecordImageChoice(*item);
  }
  const int64_t size = ImageFileSize(*item);
  // A size of zero shows the unknown-size message and leaves the row alone. A negative size
  // refreshes the row but leaves the totals unchanged.
  if (size == 0) {
    ShowMessage(Msg("rsunknownsize") + "  0,00 Kb");
  } else {
    view_->RowImageChanged(tab, item);
    if (size > 0 && row_checked) {
      // Only the difference from the previous image size is added, and only while the row is
      // ticked; MissingSize stays the same.
      SelectionSize += size - previous;
      ShowSelection();
    }
  }
  WriteLog("End select ISO");
}

void Catalogue::RemoveImage(const SoftwarePtr& item, CatalogueTab tab) {
  // The image is cleared on the item and its entry is removed from iso_loaded.xml.
  item->SetIsoFile("");
  item->SetPathIso("");
  item->SetIsoVersion("");
  RemoveListEntry(CfgPath("iso_loaded.xml"), *item);
  view_->RowImageChanged(tab, item);
}

void Catalogue::DropFiles(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    // The extension test is case-sensitive, so a file ending in ".ISO" gets the incorrect-format
    // message.
    const size_t dot = path.rfind('.');
    const std::string ext = dot == std::string::npos ? std::string() : path.substr(dot);
    if (ext != ".iso" && ext != ".img") {
      ShowMessage(GuardedMsg("rsincorrectff", "%s", "Incorrect format file: %s", {path}));
      continue;
    }
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    SoftwarePtr match;
    CatalogueTab tab = CatalogueTab::Antivirus;
    // The tabs are tried in this order, and the first item whose pattern matches takes the file.
    // Extra and SoftEng items are never tried, and a file that matches nothing is skipped without
    // a message.
    for (CatalogueTab t : {CatalogueTab::Antivirus, CatalogueTab::Utility, CatalogueTab::Linux, CatalogueTab::Windows}) {
      for (const auto& item : ListOf(t)) {
        if (MatchImagePattern(item->GetNameISO(), name)) {
          match = item;
          tab = t;
          break;
        }
      }
      if (match) break;
    }
    if (!match) continue;
    const std::string q = match->GetPathIso().empty()
                              ? GuardedMsg("rsaddiso", "%s", "Do you want add ISO of %s?", {match->GetName()})
                              : GuardedMsg("rsmodifyiso", "%s", "Do you want change ISO of %s?", {match->GetName()});
    if (CurrentUi().MessageBox(Msg("rspathiso"), q, MsgKind::Question, MsgButtons::YesNo) != MsgAnswer::Yes) continue;
    // Dropping the item's current image again changes nothing, even after a Yes.
    if (path == match->GetPathIso() + match->GetIsoFile()) continue;
    match->SetIsoFile(name);
    match->SetPathIso(folder);
    match->SetIsoVersion(match->GetVersion());
    UpdateSelectedItem(*match);
    WriteLoadedISO(*match);
    view_->RowImageChanged(tab, match);
  }
}

void Catalogue::AfterRename(const SoftwarePtr& item, CatalogueTab tab) {
  // The stored loaded-image data is applied to the item first, so the selected copies and the row
  // caption get the updated values.
  ApplyLoadedISO(*item);
  UpdateSelectedItem(*item);
  view_->RowCaptionChanged(tab, item);
}

}  // namespace velno
