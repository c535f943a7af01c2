/*
 * Supplies the Null service implementations as one shared set of function-local statics, built on
 * the first call.
 */
#include "core/services.h"

#include "core/connectivity.h"
#include "core/null_services.h"
#include "core/settings.h"

namespace velno {

// The path is ignored. Both totals start at one of two base sizes chosen by the EFI menu setting,
// and a settings read that throws counts as off.
void NullCatalogueService::LoadSelectionList(const std::string&) {
  bool efi = false;
  try {
    efi = ReadSettingBool(kEfiMenuSection, kEfiMenuKey, false);
  } catch (...) {
  }
  int64_t base = efi ? 39583744 : 14696448;
  totals_ = {base, base};
}

Services& NullServices() {
  static NullCatalogueService catalogue;
  static NullDriveService drives;
  static NullDownloadService downloads;
  static NullBannerService banner;
  static NullUpdateService update;
  static PingConnectivityTest ping;
  static NullCreationService creation;
  static NullBootMenuService bootmenus;
  static Services services{&catalogue, &drives, &downloads, &banner, &update, &ping, &creation, &bootmenus};
  return services;
}

}  // namespace velno
