// The stand-ins of NullServices(), open for tests that replace one call.
#pragma once

#include "core/services.h"

namespace velno {

// Every load is a no-op, and Items and Selection both return the one shared empty_ list, so the
// selection stays empty. Only the totals change: ClearSelection, SetTotals and Totals read and
// write totals_, so a value that is set is read back as it was.
class NullCatalogueService : public CatalogueService {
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
  void LoadSelectionList(const std::string& path) override;
  CatalogueDateTexts Dates() const override { return {}; }
  const SoftwareList& Items(List) const override { return empty_; }
  const SoftwareList& Selection() const override { return empty_; }
  void Reload() override {}
  // Both totals start at the base, so a base of 14696448 gives 14696448 for the selection size and
  // 14696448 for the missing size.
  void ClearSelection(int64_t base) override { totals_ = {base, base}; }
  SelectionTotals Totals() const override { return totals_; }
  void SetTotals(const SelectionTotals& t) override { totals_ = t; }
  int64_t PersonalExtraSize() const override { return 0; }

 private:
  SoftwareList empty_;
  SelectionTotals totals_;
};

class NullDriveService : public DriveService {
 public:
  // -1 stands for "no drive chosen", which NeededSpaceLabel turns into the default colour;
  // ChosenDrive agrees by giving null.
  int64_t ChosenDriveFree() const override { return -1; }
  bool ChosenDriveCarriesSystem() const override { return false; }
  void SearchUSB() override {}
  void RefreshUSBDrive() override {}
  void LoadUSBInfo() override {}
  void ShowShutdownCountdown() override {}
  void ReadMediaInfo() override {}
  const USB_info* ChosenDrive() const override { return nullptr; }
};

class NullDownloadService : public DownloadService {
 public:
  void LoadDownloadList(const std::string&) override {}
  // An empty queue whose counters are both zero, so a loop that waits for the queue to drain ends
  // at once.
  bool QueueEmpty() const override { return true; }
  int Done() const override { return 0; }
  int Queued() const override { return 0; }
  void CloseAll() override {}
  void AddDownload(const SoftwarePtr&, bool) override {}
  void testLinkDown(const SoftwarePtr&) override {}
  void ResetCounters() override {}
};

class NullCreationService : public CreationService {
 public:
  void LoadInstalledItems() override {}
  void StartUninstall(const SoftwarePtr&) override {}
  // Every self-test reports failure, and Rebuild and Download below also report false; Apply
  // leaves the offer untouched.
  bool SelfTest(CreationSelfTest) override { return false; }
  void CreateUSB() override {}
  void CreateISO() override {}
};

class NullBootMenuService : public BootMenuService {
 public:
  bool Rebuild(const MenuTarget&) override { return false; }
};

class NullBannerService : public BannerService {
 public:
  bool Download() override { return false; }
  void Apply(const std::string&, UpdateOffer&) override {}
};

class NullUpdateService : public UpdateService {
 public:
  void Fetch(const std::string&) override {}
  void Import(const std::string&) override {}
};

}  // namespace velno
