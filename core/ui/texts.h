// Texts of the window designs, translated when the interface language has
// a text for "<form>.<component>.<property>" or for the English text itself
// (a text drawn by the program, such as a page button's caption, is not
// reached by the translation of the shown windows).
#pragma once

#include <string>

#include "core/translator.h"
#include "core/ui/translate_tree.h"

namespace velno::ui {

// The text of a design identifier ("tformmain.menufileexit.caption"): its
// own translation, else the translation of its English text, else English.
inline std::string DesignTextOf(const std::string& id, const std::string& design) {
  if (Translator* t = CurrentTranslator()) {
    if (auto text = t->WindowText(id)) return *text;
    if (auto text = t->Text(design)) return *text;
  }
  ReportUntranslated(design);
  return design;
}

inline std::string DesignText(const std::string& form, const std::string& component, const std::string& property,
                              const std::string& design) {
  return DesignTextOf(form + "." + component + "." + property, design);
}

}  // namespace velno::ui
