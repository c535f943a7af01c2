/*
 * Marks the catalogue items that the chosen drive's inventory lists and works out how many bytes
 * the current selection still needs on that drive. LoadInstalledItems clears the Installed flag on
 * the five marked tabs and reads the inventory's IDs when the drive has one. It maps each ID to
 * catalogue names and tabs, sets the flags and tab filters, and tells the view once. Ticked
 * Windows rows that are not on the drive are run through the Windows rules again, and
 * ComputeMissingSize then sets model.MissingSize from the same IDs.
 */
#include "creation/installed.h"

#include <sys/stat.h>

#include <algorithm>

#include "core/log.h"
#include "core/messages.h"
#include "core/target_path.h"
#include "creation/create_text.h"
#include "creation/inventory.h"

namespace velno {

namespace {
// SoftEng is not among these tabs, so its items are never reset here, and inventory entries that
// map to that tab are skipped below.
constexpr CatalogueTab kMarkedTabs[] = {CatalogueTab::Antivirus, CatalogueTab::Utility, CatalogueTab::Linux,
                                        CatalogueTab::Windows, CatalogueTab::Extra};
}

int64_t ComputeMissingSize(const SoftwareList& selection, const std::vector<std::string>& installed_ids,
                           bool inventory_exists, int64_t base_size) {
  // With no inventory the count starts at base_size. For example, base 100 plus two unlisted
  // images of 40 and 60 gives 200, and each missing image adds -1.
  int64_t missing = inventory_exists ? 0 : base_size;
  for (const auto& item : selection) {
    if (std::find(installed_ids.begin(), installed_ids.end(), item->GetID()) != installed_ids.end()) continue;
    missing += create::FileSizeOrMinusOne(create::ImagePath(*item));
  }
  return missing;
}

std::vector<std::string> LoadInstalledItems(Catalogue& model, const std::optional<std::string>& drive_root,
                                            InstalledItemsView& view) {
  WriteLog("Load Buttons uninstaller");
  for (CatalogueTab tab : kMarkedTabs)
    for (const auto& item : model.ListOf(tab)) item->SetInstalled(false);
  WriteLog("Old Buttons have been reset");

  std::vector<std::string> ids;
  bool inventory = false;
  if (drive_root) {
    struct stat st {};
    inventory = StatBeneath(*drive_root, kInventoryFile, &st, true);
    if (inventory) {
      try {
        ids = LoadDriveSoftwareList(*drive_root);
      } catch (...) {
        // The flags are already cleared at this point, so the view redraws before the error goes
        // on to the caller.
        view.MarksChanged();
        throw;
      }
      WriteLog("Found %d software", {static_cast<int64_t>(ids.size())});
    } else {
      WriteLog("%sVELNO/software.xml not found", {*drive_root});
    }
  }

  for (const std::string& id : ids) {
    const std::vector<std::string> found = model.FindCatalogueEntry(id);
    // found holds names and catalogue files in pairs; the i + 1 bound drops a trailing odd
    // element.
    for (size_t i = 0; i + 1 < found.size(); i += 2) {
      const std::string& name = found[i];
      std::optional<CatalogueTab> tab = Catalogue::TabOfFile(found[i + 1]);
      if (!tab || *tab == CatalogueTab::SoftEng) continue;
      for (const auto& item : model.ListOf(*tab))
        if (item->GetName() == name) item->SetInstalled(true);
      view.AddInstalledFilter(*tab);
    }
  }
  view.MarksChanged();

  // A ticked Windows row whose item is not on the drive passes the rules again.
  for (const auto& item : SoftwareList(model.ListaSoftWIN)) {
    if (item->GetInstalled() || !view.IsRowChecked(CatalogueTab::Windows, item)) continue;
    view.SetRowChecked(CatalogueTab::Windows, item, false);
    model.ItemChecked(item, false);
    view.SetRowChecked(CatalogueTab::Windows, item, true);
    view.SetRowChecked(CatalogueTab::Windows, item, model.WinVerifyCheck(item, true, true));
  }

  model.MissingSize = ComputeMissingSize(model.Selection, ids, inventory, model.BaseSize());
  return ids;
}

}  // namespace velno
