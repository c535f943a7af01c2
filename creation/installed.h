// The items found on the chosen drive: the drive's inventory marks its items
// in the catalogue (Installed flag, the tabs' uninstall picture and their
// "Installed" state filter), the checked Windows rows pass the Windows rules
// again, and the missing size is what the selection still needs on the drive.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"

namespace velno {

// What the catalogue tabs do for the loader. GUI thread.
class InstalledItemsView {
 public:
  virtual ~InstalledItemsView() = default;
  // The tab's state combo gets its fifth entry "Installed" (once).
  virtual void AddInstalledFilter(CatalogueTab tab) = 0;
  // Whether the item's row is ticked in the tab.
  virtual bool IsRowChecked(CatalogueTab tab, const SoftwarePtr& item) const = 0;
  virtual void SetRowChecked(CatalogueTab tab, const SoftwarePtr& item, bool checked) = 0;
  // The Installed flags changed: the rows redraw their marks.
  virtual void MarksChanged() = 0;
};

// Marks the items of the drive's inventory (drive_root ends with "/"; none
// when no drive is chosen) and sets model.MissingSize. Returns the inventory's
// IDs. Throws InventoryError for an inventory that cannot be read; the marks
// then stay cleared.
std::vector<std::string> LoadInstalledItems(Catalogue& model, const std::optional<std::string>& drive_root,
                                            InstalledItemsView& view);

// Bytes the selection still needs on a drive: the base size when the drive
// has no inventory, plus the image of every selected item that it does not
// list (a missing image counts -1).
int64_t ComputeMissingSize(const SoftwareList& selection, const std::vector<std::string>& installed_ids,
                           bool inventory_exists, int64_t base_size);

}  // namespace velno
