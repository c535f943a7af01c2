// Texts of the window designs, translated when the interface language has
// a text for "<form>.<component>.<property>".
#pragma once

#include <string>

#include "core/translator.h"

namespace velno::ui {

inline std::string DesignText(const std::string& form, const std::string& component, const std::string& property,
                              const std::string& design) {
  if (Translator* t = CurrentTranslator())
    if (auto text = t->WindowText(form + "." + component + "." + property)) return *text;
  return design;
}

}  // namespace velno::ui
