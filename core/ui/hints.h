// Hints (tooltips) and the boxes and dialogs of the program: a hint never
// stays over a message box or a dialog. When a modal window opens, the hints
// of the windows beneath it go away; while one is open, the catalogue rows
// show no hint (their hint handler asks ModalWindowOpen()), and any other
// hint that appears for a window beneath it is taken away at once.
#pragma once

namespace velno::ui {

// Installs the watch once for the whole program (further calls do nothing).
void KeepHintsOffModalWindows();

// A modal window (message box, file or folder dialog, the program's own
// dialogs while they run) is on screen.
bool ModalWindowOpen();

}  // namespace velno::ui
