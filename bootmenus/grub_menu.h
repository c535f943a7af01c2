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

#include <map>
#include <string>
#include <vector>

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

// An item menu file that one build of the menus writes: the one category
// whose menu opens it and the entries of its items, UEFI and PC BIOS. The
// file is written anew from these each time an item adds its entries, so it
// holds one UEFI and one BIOS section, each framed by entries back to that
// category, however often the menus are built.
struct GrubItemMenuFile {
  std::string named;          // the path the items' rules name
  std::string category_file;  // such as "boot/grub/utility.cfg"
  std::vector<std::string> uefi_entries, bios_entries;
  bool uefi = false, bios = false;
};
// The item menu files of one build, across all its categories, by the path
// written (relative to the target root). Items of one category that name one
// file share it; a later category whose items name a file that an earlier
// category's menu opens gets a file of its own beside it
// (GrubCategoryMenuFile), so that each category's menu lists only its own
// items and leads back only to itself.
using GrubMenuFilesWritten = std::map<std::string, GrubItemMenuFile>;

// The file in which the items of category_file put their entries when they
// name `named`: `named` itself unless the build has given it to another
// category; then its category variant.
std::string GrubCategoryMenuFile(const GrubMenuFilesWritten& written, const std::string& named,
                                 const std::string& category_file);
// The name with "-<category>" before its ".cfg" (or at its end): "Extra/a.cfg"
// gives "Extra/a-linux.cfg" for "boot/grub/linux.cfg".
std::string GrubCategoryVariant(const std::string& named, const std::string& category_file);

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
// section goes after what the file holds. False when refused or not written.
// (The category menus write their items' files through the build's
// GrubMenuFilesWritten, one section per platform for all of a category's
// items; these two write one item's section alone.)
bool WriteGrubUefiEntries(const MenuContext& ctx, const std::string& menu_file, const std::string& category_file,
                          const std::string& dir_estrazione, const std::string& item_name, const RuleList& rules,
                          bool append = false);
// The PC BIOS section from the CreaMenuGRUB2Legacy rules: appended to what
// the file holds (append), else the file written anew.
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
