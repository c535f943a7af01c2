// The Tools menu VELNO/tools.cfg: one entry per menu value of every tool of
// the tools catalogue CFG/ZAM_TLS.xml (PathMenuUSB on drives, PathMenuISO in
// images), with the tool's help text.
#pragma once

#include "bootmenus/context.h"

namespace velno {

// Writes the context's Tools file. A missing, undecipherable or malformed
// tools catalogue gives the file without tool entries (with a log line in
// the last two cases); a value without an APPEND part is skipped with a log
// line. False when the file could not be written whole (reported).
bool BuildToolsMenu(const MenuContext& ctx);

}  // namespace velno
