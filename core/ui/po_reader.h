// Reads translation files with GNU gettext's PO parser.
#pragma once

#include <string>
#include <vector>

#include "core/translator.h"

namespace velno::ui {

// Every message of the file except the header; throws std::runtime_error
// when the file cannot be read or holds errors.
std::vector<PoEntry> ReadPoFile(const std::string& path);

}  // namespace velno::ui
