// The catalogue service of the program: the catalogue model (catalogue/
// catalogue.h) joined to the main window. It is what the window's start-up,
// its menus and the other subsystems call (CatalogueService), what the model
// asks of the window (CatalogueView) and of the drives and downloads
// (SelectionHost), and it owns the tabs controller once the window exists.
//
// In main(): create it before the window, install it in the services, attach
// the window after it is built and before its start-up:
//   GtkCatalogueService catalogue(services);
//   services.catalogue = &catalogue;
//   TFormMain window(services, ...);
//   catalogue.AttachWindow(window);
//   window.FormCreate(folder);
#pragma once

#include <memory>
#include <set>

#include "catalogue/catalogue.h"
#include "core/services.h"

namespace velno::ui {

class TFormMain;
class CatalogueTabs;

class GtkCatalogueService final : public CatalogueService, public SelectionHost, public CatalogueView {
 public:
  explicit GtkCatalogueService(Services& services);
  ~GtkCatalogueService() override;
  GtkCatalogueService(const GtkCatalogueService&) = delete;
  GtkCatalogueService& operator=(const GtkCatalogueService&) = delete;

  // Builds the tabs on the window's list views and binds the catalogue's
  // commands of its menus and toolbar.
  void AttachWindow(TFormMain& window);
  // Before the window goes: the tabs let go of its widgets.
  void DetachWindow();

  Catalogue& Model() { return model_; }
  CatalogueTabs* Tabs() { return tabs_.get(); }

  // The download command of a row (popup "Download", a tick without image):
  // tests the connection on a worker of the window (the window goes on
  // meanwhile), then on the GUI thread tells when the item is queued already,
  // queues an item with a download link, and offers the home page of one
  // without.
  void DownloadColumnClick(const SoftwarePtr& item, bool ask);
  static constexpr const char* kPingJob = "CatalogueDownloadPing";

  // --- CatalogueService ---------------------------------------------------------
  void LoadDerived() override;
  void LoadAntivirus() override;
  void LoadUtility() override;
  void LoadLinux() override;
  void ClearWindows() override;
  void LoadExtra() override;
  void LoadUseful() override;
  void LoadExtraFiles() override;
  void LoadSelectionList(const std::string& path) override;
  CatalogueDateTexts Dates() const override;
  const SoftwareList& Items(List list) const override;
  const SoftwareList& Selection() const override;
  void Reload() override;
  void ClearSelection(int64_t base_size) override;
  SelectionTotals Totals() const override;
  void SetTotals(const SelectionTotals& totals) override;
  int64_t PersonalExtraSize() const override;
  void RemoveInstalledFilter() override;
  void ReapplyCategoryFilters() override;

  // --- SelectionHost ----------------------------------------------------------------
  void AskPersistence(const SoftwarePtr& item) override;
  std::optional<double> ChosenDriveFreeSpace() override;
  void QueueDownload(const SoftwarePtr& item, bool ask) override;

  // --- CatalogueView ----------------------------------------------------------------
  void AddToReport(const LogLine& line) override;
  void SetStatusCaption(const std::string& text) override;
  void SetStatusPanel(int panel, const std::string& text) override;
  void TabLoaded(CatalogueTab tab, bool refill_combo) override;
  void SetSearchHint(CatalogueTab tab, const std::string& hint) override;
  void ShowSelection(const SelectionDisplay& display) override;
  std::optional<SoftwareList> ShownItemsWithCaption(CatalogueTab tab, const std::string& caption) override;
  void SetRowChecked(CatalogueTab tab, const SoftwarePtr& item, bool checked) override;
  void UncheckAllRows() override;
  void RowImageChanged(CatalogueTab tab, const SoftwarePtr& item) override;
  void RowCaptionChanged(CatalogueTab tab, const SoftwarePtr& item) override;
  void ReloadDownloadList() override;
  void RefreshChosenDrive() override;
  void RebuildTabRows() override;

 private:
  void BindCommands();
  // The UEFI menu option as the settings file holds it (the base of the totals).
  void ReadEfiOption();
  // True (once) when the start-up's bulk load already loaded the tab.
  bool Preloaded(CatalogueTab tab);
  // The download command once the connection test has answered (GUI thread).
  void DownloadAfterTest(const SoftwarePtr& item, bool ask, bool online);

  Services& services_;
  Catalogue model_;
  TFormMain* window_ = nullptr;
  std::unique_ptr<CatalogueTabs> tabs_;
  std::set<CatalogueTab> preloaded_;
  // Answers of connection tests that arrive once the window has gone are dropped.
  std::shared_ptr<int> attached_;
};

}  // namespace velno::ui
