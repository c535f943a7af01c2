// One category menu file VELNO/<key>.cfg (antivirus, utility, linux,
// windows, extra): one entry per menu value of every item of the category,
// the user's own entries from CFG/extra.ini in the Extra file (custom items
// and copies of their menu files in ExtraMenu/), and, for a Windows item of
// the boot-time companion, a submenu of alternative boot methods.
#pragma once

#include <string>

#include "bootmenus/context.h"
#include "bootmenus/inventory.h"

namespace velno {

// category: "Antivirus", "Utility", "Linux", "Windows" or "Extra";
// catalogue_file: its catalogue's file name. In the drive contexts the items
// are the inventory's entries matched against the catalogue lists of
// `sources`; in image creation the install list. Values that cannot be
// written (too few parts) are skipped with a log line. False when the file
// could not be written whole (reported).
bool BuildCategoryMenu(const MenuContext& ctx, const MenuSources& sources, const Inventory& inventory,
                       const std::string& category, const std::string& catalogue_file);

// The file key of a category: its name with the first letter in lower case.
std::string CategoryFileKey(const std::string& category);

// The Windows block condition: the item comes from the Windows catalogue, its
// Derivata holds "DER_kestrun" and its ID does not hold "s-win-PE2-0100-0"
// (both ignoring case).
bool GetsWindowsBlock(const Software& item);

}  // namespace velno
