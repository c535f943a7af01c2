// The syslinux (drive) or isolinux (image) main menu at the target's root:
// boot from the hard disk, Tools, one entry per category the target holds
// (Antivirus, Utility, Linux, Windows, Extra, always in that order) and
// Reboot. Writing it also writes the Tools file and the present categories'
// files. One entry point serves the three contexts.
#pragma once

#include "bootmenus/context.h"

namespace velno {

// Writes the main file, VELNO/tools.cfg and the present categories' files.
// Panel 1 shows "...Building menu... " and, when every file was written,
// "...menu syslinux built..."; a file that could not be written leaves the
// file error in panel 1 and the log (and the report tab in drive update)
// and makes the result false. In the drive contexts an inventory that
// cannot be read is reported and no file is written (false).
bool BuildSyslinuxMenu(const MenuContext& ctx, const MenuSources& sources);

}  // namespace velno
