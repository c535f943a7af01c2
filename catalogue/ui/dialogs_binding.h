// Puts the catalogue dialogs into the program:
//  - the catalogue tabs' dialogs (catalogue/ui/dialog_port.h): the Add buttons of the
//    Extra, useful-software and Windows lists and the popup entries "Modify
//    software", rename and help text open TFormExtra, TFormOther, TFormWIN
//    and TInsertText;
//  - the Extra menu: its commands, and one element entry per custom menu
//    entry, personal folder and personal file of CFG/extra.ini (a click
//    removes the element after a question), redrawn from the catalogue's
//    ExtraContent after every command and whenever the menu opens;
//  - the option menus that open TInsertText in its settings modes (boot
//    timeouts of drive and image, QEMU memory, proxy parameters).
// Call once after the main window is built and before its start-up.
#pragma once

#include "catalogue/catalogue.h"

namespace velno::ui {

class TFormMain;

void BindCatalogueDialogs(TFormMain& window, Catalogue& catalogue);

// Redraws the Extra menu's element entries and the enabled state of its two
// reset entries from the Extra content.
void RedrawExtraMenu(TFormMain& window, ExtraContent& extra);

// Runs a dialog with the main window disabled, enabling it again afterwards
// (also when the dialog throws, which then goes on).
void RunWithWindowDisabled(TFormMain& window, const std::function<void()>& dialog);

}  // namespace velno::ui
