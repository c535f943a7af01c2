#include "core/services.h"

#include "core/connectivity.h"
#include "core/settings.h"

namespace velno {

namespace {

class NullCatalogue final : public CatalogueService {
 public:
  void LoadDerived() override {}
  void LoadAntivirus() override {}
  void LoadUtility() override {}
  void LoadLinux() override {}
  void ClearWindows() override {}
  void LoadExtra() override {}
  void LoadUseful() override {}
  void LoadExtraFiles() override {}
  // Without catalogues the selection is empty: the totals start at the base
  // size of the boot files.
  void LoadSelectionList(const std::string&) override {
    bool efi = false;
    try {
      efi = ReadSettingBool(kEfiMenuSection, kEfiMenuKey, false);
    } catch (...) {
    }
    int64_t base = efi ? 39583744 : 14696448;
    totals_ = {base, base};
  }
  CatalogueDateTexts Dates() const override { return {}; }
  const SoftwareList& Items(List) const override { return empty_; }
  const SoftwareList& Selection() const override { return empty_; }
  void Reload() override {}
  void ClearSelection(int64_t base) override { totals_ = {base, base}; }
  SelectionTotals Totals() const override { return totals_; }
  void SetTotals(const SelectionTotals& t) override { totals_ = t; }
  int64_t PersonalExtraSize() const override { return 0; }

 private:
  SoftwareList empty_;
  SelectionTotals totals_;
};

class NullDrives final : public DriveService {
 public:
  int64_t ChosenDriveFree() const override { return -1; }
  bool ChosenDriveCarriesSystem() const override { return false; }
  void SearchUSB() override {}
  void RefreshUSBDrive() override {}
  void LoadUSBInfo() override {}
  void ShowShutdownCountdown() override {}
  void ReadMediaInfo() override {}
  void ShowHashResult(const std::string&, const std::string&, const std::string&) override {}
  const USB_info* ChosenDrive() const override { return nullptr; }
};

class NullDownloads final : public DownloadService {
 public:
  void LoadDownloadList(const std::string&) override {}
  bool QueueEmpty() const override { return true; }
  int Done() const override { return 0; }
  int Queued() const override { return 0; }
  void CloseAll() override {}
  void AddDownload(const SoftwarePtr&, bool) override {}
  void testLinkDown(const SoftwarePtr&) override {}
  void ResetCounters() override {}
};

class NullCreation final : public CreationService {
 public:
  void LoadInstalledItems() override {}
  void StartUninstall(const SoftwarePtr&) override {}
  bool SelfTest(CreationSelfTest) override { return false; }
  void CreateUSB() override {}
  void CreateISO() override {}
};

class NullBootMenus final : public BootMenuService {
 public:
  bool Rebuild(const MenuTarget&) override { return false; }
};

class NullBanner final : public BannerService {
 public:
  bool Download() override { return false; }
  void Apply(const std::string&, UpdateOffer&) override {}
};

class NullUpdate final : public UpdateService {
 public:
  void Fetch(const std::string&) override {}
  void Import(const std::string&) override {}
};

}  // namespace

Services& NullServices() {
  static NullCatalogue catalogue;
  static NullDrives drives;
  static NullDownloads downloads;
  static NullBanner banner;
  static NullUpdate update;
  static PingConnectivityTest ping;
  static NullCreation creation;
  static NullBootMenus bootmenus;
  static Services services{&catalogue, &drives, &downloads, &banner, &update, &ping, &creation, &bootmenus};
  return services;
}

}  // namespace velno
