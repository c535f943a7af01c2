/*
 * Keeps the program's single CatalogueHooks, created on first use and returned by reference.
 */
#include "catalogue/ui/hooks.h"

namespace velno::ui {

CatalogueHooks& CatalogueUiHooks() {
  static CatalogueHooks hooks;
  return hooks;
}

}  // namespace velno::ui
