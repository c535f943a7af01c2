// The user's own catalogue files and what their dialogs write into them.
//
// CFG/ZAM_SOF_my.xml (useful software of the user; root `softeng`, no date).
// A new entry, appended as the root's last child:
//   <software ID="s-sofmy-ISO-3" name="Disk Editor" nameFile="diskedit.exe" version="2.1">
//     <infos>
//       <info name="LinkDownload">http://...</info>      each info only when not empty,
//       <info name="LinkHome">http://...</info>          in this order
//       <info name="Categoria">Tools</info>              one per category
//       <info name="Note">the notes</info>               (the dialog's Notes field)
//     </infos>
//   </software>
// The identifier's number starts at the file's item count and goes up past
// numbers already in use. `version` only when not empty; an entry without
// any info has "<infos/>".
//
// CFG/ZAM_EXT.xml (Extra items of the user; root `extra`, no date):
//   <software ID="s-ex-Res-2-57" derivata="Rescue Live" name="My Rescue" nameISO="my.iso" tipo="Utility" version="1">
//     <regole>
//       <regola name="DirEstrazione">(enciphered) e.g. Myr20240501103000</regola>
//       <regola name="PathMenuISO">(enciphered template)</regola>   own boot modes 0-3
//       <regola name="PathMenuUSB">(enciphered template)</regola>   own boot modes 0-4
//       <regola name="CreaMenuGRUB2">(enciphered template)</regola> own boot mode 5
//       <regola name="Uninstall">(enciphered) DirEstrazione | /Extra/name_iso | /_ISO_/name_iso</regola>
//     </regole>
//     <infos>
//       <info name="TextHelp">...</info> <info name="LinkDownload">...</info> <info name="LinkHome">...</info>
//       <info name="Categoria">...</info> ... <info name="Note">...</info>      (each only when not empty)
//     </infos>
//   </software>
// `derivata` for the derived kind only, `tipo` only when a menu type is
// chosen, `version` only when not empty. Identifiers:
//   derived kind        s-ex-<3 characters of the derived name>-<count>-<1..100>
//   own boot modes 0-3, 5  s-ex-ISO-<count>-<1..100>
//   own boot mode 4     s-ex-AUT-<count>-<1..100>
// where count is the number of items before the add; the random number is
// drawn again while the identifier is already in the file. The three
// characters (of the identifier and of DirEstrazione) are mapped to
// [A-Za-z0-9_-], every other character becoming "_".
//
// Both files are written whole and atomically; a damaged file is moved aside
// (catalogue/store.h) and the save starts a new file.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/software.h"

namespace velno {

// The home-link rule of the dialogs: a non-empty link that does not contain
// "http://" anywhere (exact case) gets "http://" in front, "https://" links
// included.
std::string WithHttpPrefix(const std::string& link);

// Categories of the useful-software dialog: split at ";", empty pieces and
// leading blanks dropped.
std::vector<std::string> SplitSoftEngCategories(const std::string& text);
// Categories of the Extra item dialog: the same, but a ";" inside single or
// double quotes does not split.
std::vector<std::string> SplitExtraCategories(const std::string& text);

// --- useful software -------------------------------------------------------

// Adds the item (Name, NameISO, Version, LinkDownload, LinkHome, TextHelp as
// the note, Categorie) to CFG/ZAM_SOF_my.xml. 0 saved, 1 the name is taken,
// 2 the file name is taken (in the user's file; the later match wins).
int AddSoftEngItem(const Software& item);

// --- Extra items -----------------------------------------------------------

// The alternative boot modes of an own-boot-mode item.
enum ExtraBootMode { kBootGrub = 0, kBootGrubRam, kBootMemdisk, kBootMemdiskRaw, kBootAutomenu, kBootEfiFile };
// The menu-rule template of a boot mode (with the placeholders name_software,
// name_iso and, for mode 4, _ISO_ left in).
const std::string& ExtraTemplate(int boot_mode);
// The boot mode whose template the item's menu rules end with (0 when none).
int ExtraBootModeOf(const Software& item);
// The derived names the Extra item dialog offers: the names of the derived
// entries that do not contain "windows" in any letter case.
std::vector<std::string> ExtraDerivedNames(const SoftwareList& derived);

struct ExtraItemInput {
  std::string name;
  std::string name_iso;
  std::string version;
  bool derived_kind = true;   // derived (derivata) or own boot mode
  std::string derivata;       // the chosen derived name; empty: none chosen
  int boot_mode = 0;          // the boot-mode combo's index (also while derived)
  bool has_tipo = false;      // the menu-type box is ticked
  std::string tipo;           // "Antivirus", "Utility", "Linux"; empty: none chosen
  std::string link_download, link_home, text_help, note;
  std::string categories;     // as typed, ";"-separated
  // Modify only: the edited item's identifier and extraction folder.
  std::string id, dir_estrazione;
};

// The dialog's checks; an empty text means the field is fine.
struct ExtraItemErrors {
  std::string name, name_iso, derivata, tipo;
  bool Any() const { return !name.empty() || !name_iso.empty() || !derivata.empty() || !tipo.empty(); }
};
ExtraItemErrors ValidateExtraItem(const ExtraItemInput& in);

// 0 written, 1 the name is taken. (Checks nothing else; run
// ValidateExtraItem and WithHttpPrefix first.)
int AddExtraItem(const ExtraItemInput& in);
// Replaces the item `in.id`, moving it to the end: 0 written, 1 another item
// has the name, 2 another item has the image name (the last met wins).
int ModifyExtraItem(const ExtraItemInput& in);

// The extraction folder of a new Extra item: three characters (mapped) and
// the time "yyyymmddhhnnss".
std::string NewExtraFolderName(const std::string& name, bool derived_kind, const std::string& derivata);

// Tests replace the draw of the 1..100 numbers; nullptr restores it.
void SetExtraIdDraw(std::function<int()> draw);

}  // namespace velno
