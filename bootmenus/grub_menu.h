// The GRUB2 menus of a drive or image:
//   boot/grub/grub.cfg          the main menu: template head, one entry per
//                               category with GRUB2 items, template tail;
//   boot/grub/<category>.cfg    a UEFI and a PC BIOS section, each framed by
//                               entries back to grub.cfg, listing the items;
//   the items' own menu files   named by their CreaMenuGRUB2 and
//                               CreaMenuGRUB2Legacy rules.
// One set of writers serves the three menu contexts (drive creation, image
// creation, drive update). Catalogue texts never become GRUB script: titles
// are quoted and escaped, configfile paths quoted unless plain; the
// catalogue's own command pieces are written as they stand, one line each.
// Paths that menu rules name go through the one path rule of the target.
#pragma once

#include <set>
#include <string>

#include "bootmenus/context.h"
#include "core/software.h"

namespace velno {

struct GrubMenuOptions {
  // The tools archive whose efi/boot/grub.cod the drive update takes; empty:
  // VELNO_1 of the program folder.
  std::string tools_archive;
  // The site address in the template's greeting (built-in or shipped);
  // empty: the site setting.
  std::string site;
};

// The GRUB2 main-menu template of the tools archive, below the target root:
// the menu writer reads it and removes it.
inline constexpr const char* kGrubTemplateRel = "efi/boot/grub.cod";

// The category files of grub.cfg, in the order they are handled.
inline constexpr const char* kGrubCategoryFiles[] = {"boot/grub/antivirus.cfg", "boot/grub/utility.cfg",
                                                     "boot/grub/linux.cfg", "boot/grub/windows.cfg",
                                                     "boot/grub/extra.cfg"};

// Writes grub.cfg, the category files and the items' menu files, and deletes
// the template efi/boot/grub.cod from the target afterwards. False when a menu
// file could not be written (or, in the drive contexts, the inventory could
// not be read); what failed is shown in panel 1 and logged.
bool BuildGrubEfiMenu(const MenuContext& ctx, const MenuSources& sources, const GrubMenuOptions& options = {});

// The item menu files (relative to the target root) that one build of the
// menus has written a section of, across all its categories: a later item,
// of this category or another, that names such a file puts its section
// after what is there instead of writing the file anew.
using GrubMenuFilesWritten = std::set<std::string>;

// Writes one category file (category_file relative to the target root, such
// as "boot/grub/antivirus.cfg") for the items, and their menu files, as part
// of the build whose written files are `written`. False when a file could not
// be written.
bool BuildGrubCategoryMenu(const MenuContext& ctx, const MenuSources& sources, const std::string& category_file,
                           const SoftwareList& items, GrubMenuFilesWritten& written);
// The same as a build of this one category.
bool BuildGrubCategoryMenu(const MenuContext& ctx, const MenuSources& sources, const std::string& category_file,
                           const SoftwareList& items);

// The UEFI section of an item menu file (menu_file: the path the first
// CreaMenuGRUB2 rule names, relative to the target root), made from
// the CreaMenuGRUB2 rules among `rules`. dir_estrazione and item_name fill the
// placeholders at creation. The file is written anew, or, with append, the
// section goes after the section of an earlier item of this build that named
// the same file. False when refused or not written.
bool WriteGrubUefiEntries(const MenuContext& ctx, const std::string& menu_file, const std::string& category_file,
                          const std::string& dir_estrazione, const std::string& item_name, const RuleList& rules,
                          bool append = false);
// The PC BIOS section from the CreaMenuGRUB2Legacy rules: appended to the
// UEFI section that this build wrote into the same file (append), else the
// file written anew, so that a file holds one BIOS section however often the
// menus are rebuilt.
bool WriteGrubLegacyEntries(const MenuContext& ctx, const std::string& menu_file, const std::string& category_file,
                            const std::string& dir_estrazione, const std::string& item_name, const RuleList& rules,
                            bool append);

// Whether the item has a GRUB2 menu below the context's target root: a
// PathMenuEFI rule whose path exists or that spells out an entry (two or more
// pieces), or a CreaMenuGRUB2 or CreaMenuGRUB2Legacy rule; in image creation a
// derived item also counts its derived entry's rules. Logs "31020 <path>" for
// each PathMenuEFI rule of the item.
bool HasGrubMenu(const MenuContext& ctx, const MenuSources& sources, const Software& item);
// Whether the item (or, in image creation, its derived entry) has a
// CreaMenuGRUB2Legacy rule.
bool HasGrubLegacyMenu(const MenuContext& ctx, const MenuSources& sources, const Software& item);

// The Windows test of the Windows category: the item's Derivata holds
// "Windows_installer_DER" or "WindowsPE_2_DER", or its ID holds "s-win-PE2-01"
// or "s-win-Ins-11" (case ignored).
bool PassesGrubWindowsTest(const Software& item);

}  // namespace velno
