/*
 * Connects the catalogue model to the GTK main window. The service owns the model, which it hands
 * itself to twice, and, while a window is attached, the CatalogueTabs that draw the lists. At
 * start-up LoadDerived reads every catalogue at once, and each tab's later load call is skipped
 * once through the preloaded_ set. The model's callbacks are forwarded to the window or tabs and
 * do nothing while detached. A download request runs a connection test on a worker, then returns
 * to the event loop, and the attached_ token lets a late answer be dropped after detaching.
 */
#include "catalogue/ui/catalogue_service.h"

#include <sys/stat.h>

#include "catalogue/extra_content.h"
#include "catalogue/list_files.h"
#include "catalogue/store.h"
#include "catalogue/ui/dialog_port.h"
#include "catalogue/ui/tabs.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/settings.h"
#include "core/ui/mainwindow.h"
#include "core/ui_port.h"

namespace velno::ui {

namespace {

// Any entry stat can reach counts, not just a regular file.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// How long the connection test of a download command may wait for its answer.
constexpr int kDownloadPingLimitMs = 2000;

}  // namespace

// The service itself is passed to the model for both of its host arguments.
GtkCatalogueService::GtkCatalogueService(Services& services) : services_(services), model_(this, this) {}

// Resetting attached_ here makes any pending connection-test answer find its weak token expired
// and skip running.
GtkCatalogueService::~GtkCatalogueService() { DetachWindow(); }

void GtkCatalogueService::AttachWindow(TFormMain& window) {
  window_ = &window;
  // Each attach makes a new token, so jobs captured under an earlier window see theirs expire.
  attached_ = std::make_shared<int>(0);
  tabs_ = std::make_unique<CatalogueTabs>(window, model_, services_);
  tabs_->SetDownloadColumnClick([this](const SoftwarePtr& item, bool ask) { DownloadColumnClick(item, ask); });
  // BindCommands dereferences window_, so it must run after window_ is set.
  BindCommands();
}

void GtkCatalogueService::DetachWindow() {
  attached_.reset();
  tabs_.reset();
  window_ = nullptr;
}

void GtkCatalogueService::BindCommands() {
  TFormMain& w = *window_;
  // Each menu command runs inside RunGuarded.
  auto refresh = [this] { CatalogueTabs::RunGuarded([this] { model_.RefreshLists(); }); };
  w.OnMenu("MenuFileRefresh", refresh);
  // If the control is missing or is not a ShapeButton, the cast gives null and only the menu entry
  // refreshes.
  if (auto* shape = dynamic_cast<ShapeButton*>(w.Control("refreshList"))) shape->signal_clicked().connect(refresh);
  w.OnMenu("MenuFileSelectAll", [this] { CatalogueTabs::RunGuarded([this] { model_.SelectAll(); }); });
  w.OnMenu("MenuFileDeselect", [this] { CatalogueTabs::RunGuarded([this] { model_.DeselectAll(); }); });
  w.OnMenu("MenuFileSaveList", [this] { CatalogueTabs::RunGuarded([this] { model_.SaveSelectedList(); }); });
  w.OnMenu("MenuFileLoadList", [this] { CatalogueTabs::RunGuarded([this] { model_.LoadSelectedList(); }); });
}

// --- loading -------------------------------------------------------------------------

bool GtkCatalogueService::Preloaded(CatalogueTab tab) { return preloaded_.erase(tab) > 0; }

void GtkCatalogueService::LoadDerived() {
  // The start-up asks for the derived list first and then for each tab in
  // turn; the whole set is read at once (the shipped catalogues side by side)
  // and the tabs' own calls that follow find their list loaded.
  model_.LoadCatalogues();
  // Each Load* call below erases its tab's mark, so only the first call per tab after LoadDerived
  // is skipped. Later calls load again.
  preloaded_ = {CatalogueTab::Antivirus, CatalogueTab::Utility, CatalogueTab::Linux,
                CatalogueTab::Windows,   CatalogueTab::Extra,   CatalogueTab::SoftEng};
}

void GtkCatalogueService::LoadAntivirus() {
  if (!Preloaded(CatalogueTab::Antivirus)) model_.LoadAntivirusList();
}
void GtkCatalogueService::LoadUtility() {
  if (!Preloaded(CatalogueTab::Utility)) model_.LoadUtilityList();
}
void GtkCatalogueService::LoadLinux() {
  if (!Preloaded(CatalogueTab::Linux)) model_.LoadLinuxList();
}
// The Windows tab is cleared, not loaded, when not preloaded.
void GtkCatalogueService::ClearWindows() {
  if (!Preloaded(CatalogueTab::Windows)) model_.ClearWindowsList();
}
void GtkCatalogueService::LoadExtra() {
  if (!Preloaded(CatalogueTab::Extra)) model_.LoadExtraList();
}
void GtkCatalogueService::LoadUseful() {
  if (!Preloaded(CatalogueTab::SoftEng)) model_.LoadSoftEngList();
}

// Unlike the tab loads, this always calls the model.
void GtkCatalogueService::LoadExtraFiles() { model_.Extra().Load(); }

void GtkCatalogueService::ReadEfiOption() {
  bool efi = false;
  // Any exception while reading the setting leaves the EFI option off.
  try {
    efi = ReadSettingBool(kEfiMenuSection, kEfiMenuKey, false);
  } catch (...) {
  }
  model_.SetEfiMenu(efi);
}

void GtkCatalogueService::LoadSelectionList(const std::string& path) {
  // The EFI option is read before the list is loaded, so the model starts from the current
  // setting.
  ReadEfiOption();
  model_.LoadSelectionList(path);
}

CatalogueDateTexts GtkCatalogueService::Dates() const {
  const CatalogueDates& d = model_.Dates;
  return {d.AV, d.UT, d.LNX, d.WIN, d.DER, d.SOF};
}

const SoftwareList& GtkCatalogueService::Items(List list) const {
  switch (list) {
    case List::AV: return model_.ListaSoftAV;
    case List::UT: return model_.ListaSoftUT;
    case List::LNX: return model_.ListaSoftLNX;
    case List::WIN: return model_.ListaSoftWIN;
    case List::EX: return model_.ListaSoftEX;
    // SOF leaves the switch and reaches the final return, as does any value outside the enum.
    case List::SOF: break;
  }
  return model_.ListaSoftSOF;
}

const SoftwareList& GtkCatalogueService::Selection() const { return model_.Selection; }

void GtkCatalogueService::Reload() {
  // Clearing the marks makes every later tab load call read its list again.
  preloaded_.clear();
  if (tabs_) tabs_->ApplyCaptions();
  model_.RefreshLists();
}

void GtkCatalogueService::ClearSelection(int64_t base_size) {
  // The EFI menu is switched on only when base_size equals kBaseSizeEfi.
  model_.SetEfiMenu(base_size == kBaseSizeEfi);
  model_.ResetSelection();
}

SelectionTotals GtkCatalogueService::Totals() const { return {model_.SelectionSize, model_.MissingSize}; }

void GtkCatalogueService::SetTotals(const SelectionTotals& totals) {
  model_.SelectionSize = totals.SelectionSize;
  model_.MissingSize = totals.MissingSize;
  // The caller switched the UEFI menu option (its settings entry is written):
  // later resets and loads start from its base.
  ReadEfiOption();
}

int64_t GtkCatalogueService::PersonalExtraSize() const { return velno::PersonalExtraSize(); }

void GtkCatalogueService::RemoveInstalledFilter() {
  if (tabs_) tabs_->RemoveInstalledFilter();
}

void GtkCatalogueService::ReapplyCategoryFilters() {
  if (!tabs_) return;
  for (CatalogueTab tab : {CatalogueTab::Antivirus, CatalogueTab::Utility, CatalogueTab::Linux, CatalogueTab::Windows})
    tabs_->Rebuild(tab);
  // The Extra and useful-software lists only while the Extra menu is available.
  Gtk::MenuItem* extra = window_ ? window_->MenuItem("MenuExtra") : nullptr;
  // Without a window or a MenuExtra item, these two lists are not rebuilt.
  if (extra && extra->is_sensitive()) {
    tabs_->Rebuild(CatalogueTab::Extra);
    tabs_->Rebuild(CatalogueTab::SoftEng);
  }
}

// --- SelectionHost --------------------------------------------------------------------

void GtkCatalogueService::AskPersistence(const SoftwarePtr& item) {
  // The drive tools own the persistence-size dialog.
  if (services_.drives) services_.drives->AskPersistenceSize(item);
}

// No value is given when there is no window, the drive box is empty or reads "USB", there are no
// drive tools, or the free size is negative.
std::optional<double> GtkCatalogueService::ChosenDriveFreeSpace() {
  if (!window_) return std::nullopt;
  const std::string box = window_->DriveBoxText();
  if (box.empty() || box == "USB" || !services_.drives) return std::nullopt;
  const int64_t free = services_.drives->ChosenDriveFree();
  if (free < 0) return std::nullopt;
  return static_cast<double>(free);
}

void GtkCatalogueService::QueueDownload(const SoftwarePtr& item, bool ask) { DownloadColumnClick(item, ask); }

void GtkCatalogueService::DownloadColumnClick(const SoftwarePtr& item, bool ask) {
  ConnectivityTest* test = services_.connectivity;
  // Without a window or a connectivity test, the request goes on as offline, which shows the
  // no-internet message.
  if (!window_ || !test) {
    DownloadAfterTest(item, ask, false);
    return;
  }
  window_->SetStatusBarPanel(1, Msg("rscheckinginternetconnetcion") + "...");
  std::weak_ptr<int> attached = attached_;
  EventLoop* loop = &window_->Loop();
  // The test runs on a worker. Its answer is posted to the event loop, and DownloadAfterTest runs
  // there only if the token still exists.
  window_->Workers().Start(kPingJob, [this, test, loop, attached, item, ask] {
    const bool online = test->Test(kDownloadPingLimitMs, false, true);
    loop->Post([this, attached, item, ask, online] {
      if (attached.lock()) CatalogueTabs::RunGuarded([&] { DownloadAfterTest(item, ask, online); });
    });
  });
}

void GtkCatalogueService::DownloadAfterTest(const SoftwarePtr& item, bool ask, bool online) {
  // This clears the status panel set before the test.
  if (window_) window_->SetStatusBarPanel(1, "");
  if (!online) {
    ShowMessage(Msg("rsnointernet"));
    return;
  }
  const std::string queue = CfgPath("d_list.xml");
  if (Exists(queue)) {
    // If waiting fails, the failure is logged and the check goes on regardless.
    if (!WaitFileFree(queue, 100, 100)) TryWriteLog("File %s still in use, going on", {queue});
    // An item already queued under its ID is reported and not added again.
    if (ListFileHasEntry(queue, item->GetID())) {
      CurrentUi().MessageBox("", Msg("rsdlexist"), MsgKind::Info, MsgButtons::Ok);
      return;
    }
  }
  // A download link goes to the download service. Without that service it is only logged.
  if (!item->GetLinkDownload().empty()) {
    if (services_.downloads) services_.downloads->AddDownload(item, ask);
    else TryWriteLog("Download not available: %s", {item->GetName()});
    return;
  }
  // An item with neither a download link nor a home page is silently ignored.
  if (item->GetLinkHome().empty()) return;
  const std::string& name = item->GetName();
  std::string text;
  // The translated text is used only when it has the %s slot for the name. Otherwise a fixed
  // English question is used.
  if (CheckFormatText(Msg("rsmissinglinkmes"), "%s")) {
    text = FormatMsg(Msg("rsmissinglinkmes"), {name}) + "\n\n" + Msg("rsattentionplease") + "\n" +
           Msg("rsthiscannotbeanerror");
  } else {
    text = "Link missing. Access to page of " + name + "?";
  }
  if (CurrentUi().MessageBox(Msg("rsmissinglink") + " - " + name, text, MsgKind::Question, MsgButtons::YesNo) !=
      MsgAnswer::Yes)
    return;
  // Only a link passing IsWebLink is opened. Anything else is logged and the user sees the
  // missing-link message.
  if (IsWebLink(item->GetLinkHome())) {
    CurrentUi().OpenUrl(item->GetLinkHome());
  } else {
    TryWriteLog("Home page is no web address: %s", {item->GetLinkHome()});
    ShowMessage(Msg("rsmissinglink"));
  }
}

// --- CatalogueView ---------------------------------------------------------------------

void GtkCatalogueService::AddToReport(const LogLine& line) {
  // This and the forwarders below do nothing while no window or no tabs are attached.
  if (window_) window_->AddToReport(line);
}
void GtkCatalogueService::SetStatusCaption(const std::string& text) {
  if (window_) window_->SetStatusCaption(text);
}
void GtkCatalogueService::SetStatusPanel(int panel, const std::string& text) {
  if (window_) window_->SetStatusBarPanel(panel, text);
}
void GtkCatalogueService::TabLoaded(CatalogueTab tab, bool refill_combo) {
  if (tabs_) tabs_->TabLoaded(tab, refill_combo);
}
void GtkCatalogueService::SetSearchHint(CatalogueTab tab, const std::string& hint) {
  if (tabs_) tabs_->SetSearchHint(tab, hint);
}
void GtkCatalogueService::ShowSelection(const SelectionDisplay& display) {
  if (tabs_) tabs_->ShowSelection(display);
}
std::optional<SoftwareList> GtkCatalogueService::ShownItemsWithCaption(CatalogueTab tab, const std::string& caption) {
  if (!tabs_) return std::nullopt;
  return tabs_->ShownItemsWithCaption(tab, caption);
}
void GtkCatalogueService::SetRowChecked(CatalogueTab tab, const SoftwarePtr& item, bool checked) {
  if (tabs_) tabs_->SetRowChecked(tab, item, checked);
}
void GtkCatalogueService::UncheckAllRows() {
  if (tabs_) tabs_->UncheckAllRows();
}
void GtkCatalogueService::RowImageChanged(CatalogueTab tab, const SoftwarePtr& item) {
  if (tabs_) tabs_->RowImageChanged(tab, item);
}
void GtkCatalogueService::RowCaptionChanged(CatalogueTab tab, const SoftwarePtr& item) {
  if (tabs_) tabs_->RowCaptionChanged(tab, item);
}
void GtkCatalogueService::ReloadDownloadList() {
  // The full reload starts the download counters again from zero and gives
  // the USB menu back before the queue is read again.
  if (services_.downloads) services_.downloads->ResetCounters();
  if (window_) window_->EnableMenuUSB(true);
  if (services_.downloads) services_.downloads->LoadDownloadList(CfgPath("d_list.xml"));
}
void GtkCatalogueService::RefreshChosenDrive() {
  // The status at rest, then the chosen drive read again.
  if (window_) window_->ResetStatus();
  if (services_.drives) services_.drives->RefreshUSBDrive();
}
void GtkCatalogueService::RebuildTabRows() {
  if (tabs_) tabs_->RebuildAll();
}

}  // namespace velno::ui
