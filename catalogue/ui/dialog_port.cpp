/*
 * Keeps the program's single CatalogueDialogs, created on first use and returned by reference.
 */
#include "catalogue/ui/dialog_port.h"

namespace velno::ui {

CatalogueDialogs& CatalogueDialogPort() {
  static CatalogueDialogs dialogs;
  return dialogs;
}

}  // namespace velno::ui
