// The catalogue files of CFG/ and the loaders that turn them into lists of
// Software.
//
// Files and loaders:
//   ZAM_AVR.xml, ZAM_UTI.xml, ZAM_LNX.xml  shipped category catalogues   LoadCatalog
//   ZAM_EXT.xml                            the user's Extra items        LoadCatalog
//   ZAM_DER.xml                            the derived list              LoadDerivedCatalog
//   ZAM_SOF.xml, ZAM_SOF_my.xml            useful software (shipped, user's) LoadSoftEngCatalog
//   ZAM_WIN.xml                            never read on this platform
//
// Document (after deciphering): any root element, whose first attribute (in
// the ordinal order of attribute names) is the catalogue date
// "yyyy-mm-dd-hh:nn"; every child element of the root is one item. Item
// attributes are looked up by name: ID, name, nameISO (nameFile in the
// useful software), version, disp, derivata, supporto, tipo. Item children
// `infos` (each child an info: its first attribute's value names the field,
// its text is the value: TextHelp, LinkDownload, LinkHome, Note, Categoria,
// the latter repeatable) and `regole` (each child a rule: its first
// attribute's value is the rule's name, its text the rule's value enciphered
// with the data key). Writers of new files use the element names `software`,
// `infos` with `info name="..."` and `regole` with `regola name="..."`.
//
// What a main-catalogue item fills (LoadCatalog):
//   ID, Name, NameISO, Version; Tipo and HasTipo from `tipo`;
//   Derived, Derivata (and CreaPersistenza when the derived entry has it) when
//   `derivata` equals the Name of a derived entry;
//   TextHelp, LinkDownload, LinkHome, Note, Categorie/HasCategoria (tidied);
//   DirEstrazione, NomeSoftware, NomeBCD, NomeWim, NomeMenuPE from the rules of
//   those names (deciphered, no Rule object); CreaPersistenza from a rule of
//   that name (also kept as a Rule); every other rule a Rule in document order.
//   An item is kept when its `supporto` holds "l" or "L", when its
//   `derivata` names a derived entry, or (ZAM_EXT.xml only) when it has any
//   attribute. `disp` "u" / "i" is recorded in CFG/ISO.ini ([NotISO] ID=u,
//   [NotUSB] ID=i) whether the item is kept or not.
// A derived entry (LoadDerivedCatalog) fills Name and its rules: every child
// of its first child element is a Rule, CreaPersistenza included (which also
// sets CreaPersistenza); kept when `supporto` holds "l" or "L".
// A useful-software item (LoadSoftEngCatalog) fills ID, Name, NameISO (from
// nameFile), Version, TextHelp, LinkDownload, LinkHome and Categorie (of its
// last `infos`, an empty list without one); every item is kept.
// Every item gets CatalogueFile = the bare file name.
//
// Checks of this program on top of the format: an item whose ID holds "[",
// "]", "=", ";" or a line break, or starts with "#" (the ID becomes an INI
// key or section name elsewhere), or whose DirEstrazione holds ".." or starts with "/" in either
// of its "|"-parts (it becomes a folder on the drive), is skipped with a line
// in the daily log. A rule value that is not hexadecimal text is dropped with
// a log line.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/software.h"

namespace velno {

// The catalogue dates, "yyyy-mm-dd hh.nn"; empty until a dated file is loaded.
struct CatalogueDates {
  std::string AV, UT, LNX, WIN, DER, SOF;
};

// Where the loaders report progress lines (the report tab and the status
// caption of the main window); both may be left empty.
struct LoadProgress {
  virtual ~LoadProgress() = default;
  virtual void AddToReport(const LogLine& /*line*/) {}
  virtual void SetStatusCaption(const std::string& /*text*/) {}
};

// "LIVE cd" -> "Live Cd": the first character and every character after a
// blank upper-cased, all others lower-cased (ASCII letters only); blanks kept.
std::string TidyCategoryName(const std::string& text);

// "2023-04-17-09:45" -> "2023-04-17 09.45". Parts split at "-", empty parts
// skipped, leading blanks of a part dropped, parts after the fourth ignored.
// Fewer than four parts give "" (no date).
std::string ParseCatalogueDate(const std::string& value);

// True when the identifier can serve as an INI key and section name.
bool IsSafeIdentifier(const std::string& id);
// True when the folder value (each "|"-part) is a relative path without "..".
bool IsSafeFolderValue(const std::string& value);

// The shipped files' failure path: a catalogue that exists but does not
// decipher with the data key shows "File %s is cripted with unknown key"; one
// that is damaged (empty, cut short, a line that is no cipher text, not
// well-formed) shows "File %s is damaged or incomplete". Either is copied to
// CFG/<name>.bak and deleted once that copy is whole; when no copy can be
// made (a full disk) the file stays and the message says so. Then the program
// ends (Ui::Terminate(0)). A missing derived list shows "File %s not found" and
// ends the program. For the user's files (ZAM_EXT.xml, ZAM_SOF_my.xml) a
// damaged file is moved aside instead and the load goes on without it.

// The CFG/ISO.ini entries of loaded items: [NotISO] ID=u, [NotUSB] ID=i.
struct IsoIniEntries {
  std::vector<std::pair<std::string, std::string>> not_iso, not_usb;
};
// Adds or overwrites the entries (those already there with their value cost
// no write).
void WriteIsoIni(IsoIniEntries entries);

// Loads "ZAM_AVR.xml", "ZAM_UTI.xml", "ZAM_LNX.xml" or "ZAM_EXT.xml" from CFG/.
// A missing file gives an empty list. Sets the date of the three shipped
// files (AV, UT, LNX) and reports "... Loading ISOs <kind> ..." for them.
// The items' CFG/ISO.ini entries are written at once, or collected in
// `iso_ini` when given (for one write after several loads).
SoftwareList LoadCatalog(const std::string& file_name, const SoftwareList& derived, CatalogueDates& dates,
                         LoadProgress* progress = nullptr, IsoIniEntries* iso_ini = nullptr);
// The shipped catalogues in two steps, so that several files can be read,
// deciphered, parsed and turned into items at once on worker threads:
// Prepare* touches neither the Ui nor CFG/ISO.ini and is safe to run on any
// thread (once the data key is set); Finish* runs on the GUI thread and does
// what the one-step loaders do besides (reports, dates, ISO.ini, and the
// failure path of an unreadable file). Not for the user's files.
struct PreparedCatalogue {
  // Unreadable: nothing deciphers with the data key; Damaged: not whole.
  enum class State { Missing, Unreadable, Damaged, Loaded };
  std::string file_name;
  State state = State::Missing;
  std::string fault;  // why it is Unreadable or Damaged, for the log
  SoftwareList items;
  std::string date;        // "" when the root carries no readable date
  IsoIniEntries iso_ini;
};
PreparedCatalogue PrepareCatalog(const std::string& file_name, const SoftwareList& derived);
PreparedCatalogue PrepareSoftEngCatalog(const std::string& file_name);
SoftwareList FinishCatalog(PreparedCatalogue&& prepared, CatalogueDates& dates, LoadProgress* progress = nullptr,
                           IsoIniEntries* iso_ini = nullptr);
SoftwareList FinishSoftEngCatalog(PreparedCatalogue&& prepared, CatalogueDates& dates);

// Loads the derived list ("ZAM_DER.xml"); sets dates.DER.
SoftwareList LoadDerivedCatalog(const std::string& file_name, CatalogueDates& dates);
// Loads "ZAM_SOF.xml" or "ZAM_SOF_my.xml"; a dated root sets dates.SOF.
SoftwareList LoadSoftEngCatalog(const std::string& file_name, CatalogueDates& dates);

}  // namespace velno
