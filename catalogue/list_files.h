// List files and item stores: the small enciphered XML files that tie
// catalogue items to the user's choices.
//
// List file (the saved selection CFG/charger.xml, the download queue
// CFG/d_list.xml, saved selection and download lists). Exact text written,
// before enciphering (attributes in the ordinal order of their names):
//
//   <?xml version="1.0" encoding="utf-8"?>
//   <ISOs>
//     <software ID="s-av-0001" Overwrite="1" Persistence="512" ZAM_XML="ZAM_AVR.xml" size="734003200"/>
//     <software ID="s-ut-0004" ZAM_XML="ZAM_UTI.xml" size="-1"/>
//   </ISOs>
//
//   ID           the item's ID                                  always
//   ZAM_XML      the item's CatalogueFile                       AddListEntry only
//   size         bytes, decimal                                 AddListEntry only
//   Persistence  the item's Persistence (MiB, decimal text)     when not empty
//   Overwrite    "1" or "0"                                     with Persistence
// A saved selection (SaveSelectionList) holds ID, Persistence and Overwrite
// only. An empty list is "<ISOs/>". Entries are found by their first
// attribute, which is ID.
//
// Image store CFG/iso_loaded.xml: root ISOs, one `software` element per item
// with attribute ID and text children, in this order when a whole entry is
// made: name (caption override), nameIso (image file name), pathIso (its
// folder, ending in "/"), version (the catalogue version at assignment),
// TextHelp (help text override). WriteLoadedISO makes entries of nameIso,
// pathIso and version only. Empty children are written "<nameIso/>".
//
// CFG/uninstalled.ini: [Uninstalled] <ID>=True, written by DeleteCatalogItem.
//
// Damaged files (empty, truncated, not deciphering) are moved aside by the
// store layer (catalogue/store.h) and count as missing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/store.h"
#include "core/software.h"

namespace velno {

// One entry of a list file, attributes read by name.
struct ListEntry {
  std::string id;
  bool has_id = false;
  std::string zam_xml;
  std::string size;
  bool has_persistence = false;
  std::string persistence;
  bool overwrite = false;  // Overwrite == "1"
};

// The entries of a list file in document order; empty when the file is
// missing or damaged.
std::vector<ListEntry> ReadListFile(const std::string& path, KeyChoice keys = KeyChoice::DataKey);
// True when the list file has an entry whose first attribute is the ID.
bool ListFileHasEntry(const std::string& path, const std::string& id);

// Appends the item's entry (ID, ZAM_XML, size, Persistence and Overwrite)
// unless the file already has one for its ID; creates the file with the root
// ISOs when it is missing. The file is written in every case.
void AddListEntry(const std::string& path, const Software& item, int64_t size);
// Removes the first entry of the item's ID; an entry with a `name` or
// `TextHelp` child stays, with its nameIso, pathIso and version emptied. The
// file is written back whenever it exists.
void RemoveListEntry(const std::string& path, const Software& item);
// Writes the selection as a list file (ID, Persistence, Overwrite) at the
// place the user chose, replacing it: written by WriteChosenStore
// (catalogue/store.h), so a link at the name is replaced, never written
// through; a folder the link rule refuses throws std::system_error saying why.
void SaveSelectionList(const std::string& path, const SoftwareList& selection);

// One row of the download queue: its item and the text of its Size column.
struct DownloadRow {
  SoftwarePtr item;
  std::string size_text;
};
// The rows' entries added as AddListEntry adds them (size = ParseByteSize(size
// text), or 0 when empty) to the list at the place the user chose: an existing
// list there is extended, read by ReadChosenDocument (a link at the name is
// never read and counts as no list), and the result is written by
// WriteChosenStore (a refused folder throws std::system_error saying why). A
// size text that is no number throws ConversionError; the entries of the rows
// before it are written.
void SaveDownloadList(const std::string& path, const std::vector<DownloadRow>& rows);

// One entry of a download list with its size in bytes.
struct SizedItem {
  SoftwarePtr item;
  int64_t size = 0;
};
// Writes a list file holding exactly these entries (ID, ZAM_XML, size,
// Persistence and Overwrite; the first entry of an ID wins) in one atomic
// write: the old file stays whole when the write fails (std::system_error).
void WriteDownloadListFile(const std::string& path, const std::vector<SizedItem>& entries);

// True when both paths name one file (".", "..", and linked folders resolved;
// the plain texts compared when a path cannot be resolved).
bool SamePath(const std::string& a, const std::string& b);

// "1.50 Gb" -> 1610612736: number times the unit's factor ("b", "Kb", "Mb",
// "Gb", "Tb", exact case; any other unit, or not exactly two pieces, factor
// 1), truncated toward zero. Throws ConversionError when the number piece is
// no number.
int64_t ParseByteSize(const std::string& text);

// --- image store -----------------------------------------------------------

// Applies the item's entries of CFG/iso_loaded.xml: caption and help text
// overrides, and the assigned image when its file exists (at pathIso, else in
// the program folder's ISO/). An entry without image, caption and help text
// is removed from the file.
void ApplyLoadedISO(Software& item);
// The same for a whole list with one read of the file (and at most one write).
void ApplyLoadedISOToList(const SoftwareList& items);
// Records the item's IsoFile, PathIso and IsoVersion in its entries (children
// that an entry lacks are not added), or appends a new entry.
void WriteLoadedISO(const Software& item);

// Removes the entry of `id` from a user catalogue (ZAM_EXT.xml,
// ZAM_SOF_my.xml) or from the image store; records [Uninstalled] id=True in
// CFG/uninstalled.ini. A file left without entries is deleted. True when an
// entry was removed.
bool DeleteCatalogItem(const std::string& path, const std::string& id);

// --- text-input dialog, item modes ---------------------------------------

// True when another item (other ID) of the item's catalogue file is named `name`.
bool IsNameInCatalogue(const Software& item, const std::string& name);
// True when another entry (other ID) of the image store has the caption `name`.
bool IsNameInLoadedIsos(const Software& item, const std::string& name);
// Writes the item's caption and help text into its store entry: an entry with
// both a `name` and a `TextHelp` child is updated in place; otherwise it is
// dropped and a whole entry (ID; name, nameIso, pathIso, version, TextHelp)
// is appended.
void WriteLoadedIsoEntry(const Software& item);
// The catalogue's own caption and help text of the item (for the dialog's
// "Default" buttons); nullopt where the file, the element or the value is missing.
struct CatalogueTexts {
  std::optional<std::string> name;
  std::optional<std::string> help;
};
CatalogueTexts CatalogueDefaultTexts(const Software& item);

// --- Windows image dialog --------------------------------------------------

// The Windows catalogue's file name.
inline constexpr const char* kWindowsCatalogueFile = "ZAM_WIN.xml";
// True when an entry of the image store has pathIso + nameIso == path.
bool IsoInLoadedIsos(const std::string& path);
// The identifier of a new Windows entry numbered after the base item.
std::string NewWindowsEntryId(const std::string& base_id);
// 0 free, 1 a Windows catalogue item has this name, 2 one has this image name
// (the last met wins).
int WindowsNameInCatalogue(const std::string& name, const std::string& image_name);
// Appends the new entry (ID; name, nameIso, pathIso, version = the base's
// IsoVersion, TextHelp) and returns its identifier.
std::string WriteWindowsEntry(const Software& base, const std::string& name, const std::string& image_path,
                              const std::string& help);

}  // namespace velno
