/*
 * Connects the window's catalogue lists to the menu builders. Rebuild first checks the drive for
 * an inventory, then writes the syslinux menus and, when the target calls for them, the GRUB2 EFI
 * menus, reporting through a sink on the window.
 */
#include "bootmenus/service.h"

#include <filesystem>

#include "bootmenus/grub_menu.h"
#include "bootmenus/syslinux_menu.h"
#include "core/helpers.h"
#include "core/log.h"

namespace velno {

MenuSources BootMenus::Sources() const {
  using List = CatalogueService::List;
  MenuSources s;
  s.av = &catalogue_.Items(List::AV);
  s.ut = &catalogue_.Items(List::UT);
  s.lnx = &catalogue_.Items(List::LNX);
  s.win = &catalogue_.Items(List::WIN);
  s.ex = &catalogue_.Items(List::EX);
  return s;
}

bool BootMenus::Rebuild(const MenuTarget& target) {
  std::error_code ec;
  if (target.mount_point.empty() || !std::filesystem::exists(target.mount_point + "/VELNO/software.xml", ec)) {
    TryWriteLog("update menu: no inventory on %s, menus left as they are", {target.mount_point});
    return false;
  }
  WindowMenuSink sink(window_);
  const MenuContext ctx = MenuContext::DriveUpdate(target.mount_point, sink);
  const MenuSources sources = Sources();
  bool ok = BuildSyslinuxMenu(ctx, sources);
  if (target.after_removal || (target.efi_menu && LowerAscii(target.file_system) != "ntfs")) {
    // The GRUB build runs before && ok, so it still happens when the syslinux build failed; the
    // result is true only when both builds succeed.
    ok = BuildGrubEfiMenu(ctx, sources) && ok;
  }
  return ok;
}

}  // namespace velno
