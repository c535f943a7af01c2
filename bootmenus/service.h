// The window's boot-menu service: rebuilds the menus of the chosen drive in
// the drive-update context (Update menu, and after a removal), from the
// drive's inventory and the catalogue lists of the window's model. Panel 1
// and the report tab are written directly (GUI thread).
#pragma once

#include "bootmenus/context.h"
#include "core/job_events.h"
#include "core/services.h"

namespace velno {

class BootMenus final : public BootMenuService {
 public:
  // catalogue: the window's catalogue service (its lists); window: the
  // window's job targets, used directly on the GUI thread.
  BootMenus(const CatalogueService& catalogue, JobEvents& window) : catalogue_(catalogue), window_(window) {}

  // The syslinux menus, then, after a removal or when target.efi_menu and
  // the drive is not NTFS, the GRUB2 menus. A drive without VELNO/software.xml is left
  // alone (false, with a log line).
  bool Rebuild(const MenuTarget& target) override;

  // The catalogue lists the drive update matches the inventory against.
  MenuSources Sources() const;

 private:
  const CatalogueService& catalogue_;
  JobEvents& window_;
};

// Installs a BootMenus into the window's services for its lifetime.
class BootMenusBinding {
 public:
  BootMenusBinding(Services& services, const CatalogueService& catalogue, JobEvents& window)
      : services_(services), menus_(catalogue, window) {
    services_.bootmenus = &menus_;
  }
  ~BootMenusBinding() {
    if (services_.bootmenus == &menus_) services_.bootmenus = nullptr;
  }
  BootMenusBinding(const BootMenusBinding&) = delete;
  BootMenusBinding& operator=(const BootMenusBinding&) = delete;

 private:
  Services& services_;
  BootMenus menus_;
};

}  // namespace velno
