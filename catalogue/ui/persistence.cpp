// The persistence-size dialog of the drive tools, opened for a ticked item.
// (Kept apart: the drive tools' headers and the catalogue model's are not
// read together.)
#include "core/software.h"
#include "core/ui/mainwindow.h"
#include "drives/ui/dialogs.h"

namespace velno::ui {

void ShowPersistenceDialog(const Software& item) {
  TSetPersistence dialog(FormMain(), item);
  dialog.ShowModal();
}

}  // namespace velno::ui
