// The texts every window shows, in the interface language. A window's labels,
// buttons (the toolkit's stock buttons too: "Yes", "No", "Cancel", ...),
// tooltips, column headers and title are looked up by their English text in
// the translation (Translator::Text); each widget keeps its English text, so
// a later walk in another language, or in English, starts from it. Texts the
// code sets later (names of items, sizes, messages already translated) are
// taken as they stand.
#pragma once

#include <gtkmm.h>

#include <string>
#include <vector>

namespace velno::ui {

// Translates the texts of a window or any part of one.
void TranslateTree(Gtk::Widget& root);

// The first rows of a list box (its design rows), given in English, in the
// interface language; the chosen row stays chosen.
void TranslateRows(Gtk::ComboBox& combo, const std::vector<std::string>& english);

// From now on every window (dialogs, message boxes, popup menus) is
// translated as it is shown. With VELNO_UNTRANSLATED=1 in the environment,
// every shown text without a translation is written to the standard error
// as "VELNO-TEXT <text>" (for translators).
void TranslateWindowsAsShown();

// With VELNO_UNTRANSLATED=1, writes "VELNO-TEXT <english>" to the standard
// error: a text of a window design that the interface language leaves in
// English (for translators, and for the tests of a translation).
void ReportUntranslated(const std::string& english);

}  // namespace velno::ui
