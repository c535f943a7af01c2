// The program's launch steps that do not depend on the window: where the
// program lives and the start-up language.
#pragma once

#include <string>
#include <vector>

#include "core/translator.h"

namespace velno {

// The folder of the running executable, without a trailing "/" (argv0 is the
// fallback when /proc/self/exe cannot be read; "." when neither helps).
std::string ExecutableFolder(const char* argv0);

// Applies the start-up language: the code given with "--lang"/"-l"; else the
// language last chosen in the language menu (stored), when its translation
// file is there; else LANG. Only plain codes are taken; without one the
// built-in texts stay.
void ApplyStartupLanguage(Translator& translator, const std::vector<std::string>& args, const char* lang_env,
                          const std::string& stored);

// The stored choice of the language menu, "" when there is none (no settings
// file yet, or one that cannot be read).
std::string StoredLanguage();

}  // namespace velno
