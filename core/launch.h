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

// Applies the start-up language ("--lang"/"-l" or LANG, taken only as a plain
// code); without one the built-in texts stay.
void ApplyStartupLanguage(Translator& translator, const std::vector<std::string>& args, const char* lang_env);

}  // namespace velno
