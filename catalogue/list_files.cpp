/*
 * Reads and rewrites the enciphered XML list files and the image store CFG/iso_loaded.xml through
 * the store layer: ReadUserDocument and WriteStore for program files, and ReadChosenDocument and
 * WriteChosenStore for places the user picks. Each public function loads its own pugi document,
 * finds elements by ID, edits them and writes the file back, so no state is kept between calls
 * apart from the global ActiveFileKey. ApplyStoreEntry moves store entries onto Software items,
 * and NewWindowsId numbers new Windows entries after a base item's ID.
 */
#include "catalogue/list_files.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <unordered_map>

#include "catalogue/loaders.h"
#include "catalogue/xml.h"
#include "core/cipher.h"
#include "core/helpers.h"
#include "core/cipherfile.h"
#include "core/globals.h"
#include "core/ini.h"
#include "core/log.h"

namespace velno {

namespace fs = std::filesystem;

namespace {

bool FileExists(const std::string& path) {
  // The empty-path check comes first, and the error_code overload makes an unreadable path give
  // false instead of throwing.
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

// The document of a list file or of the image store; a missing (or damaged)
// file gives a new document with the root ISOs. Returns whether the file was
// there.
bool OpenListDocument(const std::string& path, pugi::xml_document& doc, KeyChoice keys = KeyChoice::DataKey) {
  if (ReadUserDocument(path, doc, keys) == StoreRead::Loaded) return true;
  // After a failed read the document is rebuilt empty and ActiveFileKey is set to DataKey, the
  // same two steps the from-scratch writers use. The false return lets NewWindowsId tell a new
  // store from an existing one.
  XmlNewDocument(doc, "ISOs");
  ActiveFileKey = DataKey;
  return false;
}

bool FirstAttributeIs(pugi::xml_node el, const std::string& value) {
  // Entries are keyed by their first attribute, whatever its name. An element with no attributes
  // gives a null attribute and false, and an element whose ID is not first never matches.
  pugi::xml_attribute a = XmlFirstAttribute(el);
  return a && value == a.value();
}

void SetPersistenceAttributes(pugi::xml_node el, const Software& item) {
  // Persistence and Overwrite appear together or not at all, so with an empty Persistence a reader
  // sees has_persistence false and overwrite false.
  if (item.GetPersistence().empty()) return;
  XmlSetAttribute(el, "Persistence", item.GetPersistence());
  XmlSetAttribute(el, "Overwrite", item.GetOverwrite() ? "1" : "0");
}

// Texts of an image-store entry's children (the last of repeated ones).
struct StoreEntry {
  // A child that is absent leaves its field empty, and ApplyStoreEntry treats an empty text the
  // same as a missing child.
  std::string name, name_iso, path_iso, version, text_help;
};

StoreEntry ReadStoreEntry(pugi::xml_node el) {
  StoreEntry e;
  for (pugi::xml_node c = el.first_child(); c; c = c.next_sibling()) {
    // Only element children count, and a repeated child overwrites the earlier text, so the last
    // one wins.
    if (c.type() != pugi::node_element) continue;
    const char* n = c.name();
    if (std::strcmp(n, "name") == 0) e.name = c.text().get();
    else if (std::strcmp(n, "nameIso") == 0) e.name_iso = c.text().get();
    else if (std::strcmp(n, "pathIso") == 0) e.path_iso = c.text().get();
    else if (std::strcmp(n, "version") == 0) e.version = c.text().get();
    else if (std::strcmp(n, "TextHelp") == 0) e.text_help = c.text().get();
  }
  return e;
}

// Applies one store entry to the item; false when the entry is to be removed.
bool ApplyStoreEntry(pugi::xml_node el, Software& item) {
  const StoreEntry e = ReadStoreEntry(el);
  // A caption override applies only when non-empty. The help text then falls back to the item's
  // current name, which may be the caption just set, so the help text is always assigned.
  if (!e.name.empty()) item.SetName(e.name);
  item.SetTextHelp(!e.text_help.empty() ? e.text_help : item.GetName());
  // An entry with no image keeps only caption or help; with all three empty it returns false and
  // the caller deletes the entry.
  if (e.name_iso.empty()) return !(e.name.empty() && e.text_help.empty());
  item.SetNameISO(e.name_iso);
  // The image is sought at pathIso + nameIso, then in ProgramFolder/ISO/. For example, pathIso
  // "/data/" and nameIso "a.iso" checks "/data/a.iso" first. When neither exists NameISO is still
  // set, but IsoFile, PathIso and the version stay as they were, and the entry is kept.
  const std::string iso_folder = ProgramFolder + "/ISO/";
  if (FileExists(e.path_iso + e.name_iso)) {
    item.SetIsoFile(e.name_iso);
    item.SetPathIso(e.path_iso);
    item.SetIsoVersion(e.version);
  } else if (FileExists(iso_folder + e.name_iso)) {
    item.SetIsoFile(e.name_iso);
    item.SetPathIso(iso_folder);
    item.SetIsoVersion(e.version);
  }
  return true;
}

void SetChildTexts(pugi::xml_node el, const Software& item) {
  // Only existing nameIso, pathIso and version children are rewritten. A missing child is not
  // created, and each repeated child gets the same text.
  for (pugi::xml_node c = el.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    if (std::strcmp(c.name(), "nameIso") == 0) XmlSetText(c, item.GetIsoFile());
    else if (std::strcmp(c.name(), "pathIso") == 0) XmlSetText(c, item.GetPathIso());
    else if (std::strcmp(c.name(), "version") == 0) XmlSetText(c, item.GetIsoVersion());
  }
}

// A catalogue file of CFG/ for the name checks: the user's files through the
// damaged-file road, the shipped ones read as they are (an unreadable one
// throws XmlError). False when there is nothing to read.
bool ReadCatalogueForCheck(const std::string& file_name, pugi::xml_document& doc) {
  if (file_name.empty()) return false;
  const std::string path = CfgPath(file_name);
  if (!FileExists(path)) return false;
  // The two user catalogues go through ReadUserDocument, which reports damaged files as missing.
  // Every other catalogue is deciphered with DataKey and parsed directly, so a parse error
  // propagates to the caller.
  if (file_name == "ZAM_EXT.xml" || file_name == "ZAM_SOF_my.xml")
    return ReadUserDocument(path, doc, KeyChoice::DataKey) == StoreRead::Loaded;
  XmlParse(doc, ReadCipheredFileWithKey(path, DataKey));
  return true;
}

// Appends the item's entry to a list's root unless it has one for its ID.
void AppendListEntry(pugi::xml_node root, const Software& item, int64_t size) {
  // The duplicate test uses FirstAttributeIs. ID sorts first in the ordinal attribute order, so
  // entries written here are found again this way.
  for (pugi::xml_node el : root.children())
    if (el.type() == pugi::node_element && FirstAttributeIs(el, item.GetID())) return;
  pugi::xml_node el = root.append_child("software");
  XmlSetAttribute(el, "ID", item.GetID());
  XmlSetAttribute(el, "ZAM_XML", item.GetCatalogueFile());
  XmlSetAttribute(el, "size", std::to_string(size));
  SetPersistenceAttributes(el, item);
}

}  // namespace

// Attributes are read by name here, unlike the first-attribute lookups elsewhere. A missing
// ZAM_XML or size reads as an empty string.
std::vector<ListEntry> ReadListFile(const std::string& path, KeyChoice keys) {
  std::vector<ListEntry> out;
  pugi::xml_document doc;
  if (ReadUserDocument(path, doc, keys) != StoreRead::Loaded) return out;
  for (pugi::xml_node el : XmlRoot(doc).children("software")) {
    ListEntry e;
    if (pugi::xml_attribute a = el.attribute("ID")) {
      e.has_id = true;
      e.id = a.value();
    }
    e.zam_xml = el.attribute("ZAM_XML").value();
    e.size = el.attribute("size").value();
    if (pugi::xml_attribute a = el.attribute("Persistence")) {
      e.has_persistence = true;
      e.persistence = a.value();
    }
    // Only the exact text "1" counts as true; "true" or "01" give false.
    e.overwrite = std::strcmp(el.attribute("Overwrite").value(), "1") == 0;
    out.push_back(std::move(e));
  }
  return out;
}

bool ListFileHasEntry(const std::string& path, const std::string& id) {
  pugi::xml_document doc;
  if (ReadUserDocument(path, doc, KeyChoice::DataKey) != StoreRead::Loaded) return false;
  // Any element child counts, not only software elements.
  for (pugi::xml_node el : XmlRoot(doc).children())
    if (el.type() == pugi::node_element && FirstAttributeIs(el, id)) return true;
  return false;
}

void AddListEntry(const std::string& path, const Software& item, int64_t size) {
  pugi::xml_document doc;
  // The file is written even when the entry already existed. The first call on a missing file
  // creates a list holding just this entry.
  OpenListDocument(path, doc);
  AppendListEntry(XmlRoot(doc), item, size);
  WriteStore(path, doc);
}

void RemoveListEntry(const std::string& path, const Software& item) {
  pugi::xml_document doc;
  if (ReadUserDocument(path, doc, KeyChoice::DataKey) != StoreRead::Loaded) return;
  pugi::xml_node root = XmlRoot(doc);
  for (pugi::xml_node el : root.children()) {
    // Only the first entry with the item's ID is handled, because of the break below.
    if (el.type() != pugi::node_element || !FirstAttributeIs(el, item.GetID())) continue;
    bool stays = false;
    for (pugi::xml_node c : el.children()) {
      if (c.type() != pugi::node_element) continue;
      const char* n = c.name();
      // A caption or help child marks an image-store entry whose overrides must survive, so only
      // its image children are emptied. Any other matching entry is removed whole.
      if (std::strcmp(n, "name") == 0 || std::strcmp(n, "TextHelp") == 0) stays = true;
      else if (std::strcmp(n, "nameIso") == 0 || std::strcmp(n, "pathIso") == 0 || std::strcmp(n, "version") == 0)
        XmlSetText(c, "");
    }
    if (!stays) root.remove_child(el);
    break;
  }
  // The document is written back even when no entry matched.
  WriteStore(path, doc);
}

void SaveSelectionList(const std::string& path, const SoftwareList& selection) {
  pugi::xml_document doc;
  // Starting from a fresh document replaces whatever the file held. IDs are not de-duplicated
  // here, and ZAM_XML and size are not written.
  XmlNewDocument(doc, "ISOs");
  ActiveFileKey = DataKey;
  pugi::xml_node root = XmlRoot(doc);
  for (const auto& item : selection) {
    pugi::xml_node el = root.append_child("software");
    XmlSetAttribute(el, "ID", item->GetID());
    SetPersistenceAttributes(el, *item);
  }
  WriteChosenStore(path, doc);
}

void SaveDownloadList(const std::string& path, const std::vector<DownloadRow>& rows) {
  pugi::xml_document doc;
  // A missing, damaged or linked file (ReadChosenDocument refuses links) starts a new list.
  if (ReadChosenDocument(path, doc) != StoreRead::Loaded) {
    XmlNewDocument(doc, "ISOs");
    ActiveFileKey = DataKey;
  }
  bool added = false;
  try {
    for (const auto& row : rows) {
      if (!row.item) continue;
      // An empty size text gives 0 without calling the parser.
      const int64_t size = row.size_text.empty() ? 0 : ParseByteSize(row.size_text);
      AppendListEntry(XmlRoot(doc), *row.item, size);
      added = true;
    }
  } catch (const ConversionError&) {
    // Rows appended before the bad size are saved before rethrowing; rows after it are lost.
    if (added) WriteChosenStore(path, doc);
    throw;
  }
  // When no row had an item nothing is written, and an existing file stays unchanged.
  if (added) WriteChosenStore(path, doc);
}

void WriteDownloadListFile(const std::string& path, const std::vector<SizedItem>& entries) {
  pugi::xml_document doc;
  XmlNewDocument(doc, "ISOs");
  ActiveFileKey = DataKey;
  pugi::xml_node root = XmlRoot(doc);
  std::vector<std::string> written;
  for (const SizedItem& e : entries) {
    // The linear search over written keeps only the first entry of each ID, so later entries with
    // the same ID are skipped.
    if (!e.item || std::find(written.begin(), written.end(), e.item->GetID()) != written.end()) continue;
    written.push_back(e.item->GetID());
    pugi::xml_node el = root.append_child("software");
    XmlSetAttribute(el, "ID", e.item->GetID());
    XmlSetAttribute(el, "ZAM_XML", e.item->GetCatalogueFile());
    XmlSetAttribute(el, "size", std::to_string(e.size));
    SetPersistenceAttributes(el, *e.item);
  }
  // An empty input still writes "<ISOs/>" and replaces the old file.
  WriteStore(path, doc);
}

bool SamePath(const std::string& a, const std::string& b) {
  std::error_code ec1, ec2;
  // weakly_canonical resolves the existing part of a path and normalises the rest. On any error
  // the raw texts are compared instead, so then "a/./b" and "a/b" differ.
  const fs::path pa = fs::weakly_canonical(a, ec1);
  const fs::path pb = fs::weakly_canonical(b, ec2);
  if (ec1 || ec2) return a == b;
  return pa == pb;
}

int64_t ParseByteSize(const std::string& text) {
  std::vector<std::string> pieces;
  size_t pos = 0;
  // Splits on single blanks; runs of blanks give empty pieces, which are dropped.
  while (pos < text.size()) {
    size_t blank = text.find(' ', pos);
    if (blank == std::string::npos) blank = text.size();
    if (blank > pos) pieces.push_back(text.substr(pos, blank - pos));
    pos = blank + 1;
  }
  if (pieces.empty()) throw ConversionError("\"" + text + "\" is not a valid size");
  double factor = 1;
  // A unit applies only with exactly two pieces. "1.50 Gb" gives 1.5 × 1073741824 = 1610612736,
  // while "2 MB" or "2 Mb x" keep factor 1 and give 2.
  if (pieces.size() == 2) {
    const std::string& u = pieces[1];
    if (u == "b") factor = 1;
    else if (u == "Kb") factor = 1024.0;
    else if (u == "Mb") factor = 1024.0 * 1024;
    else if (u == "Gb") factor = 1024.0 * 1024 * 1024;
    else if (u == "Tb") factor = 1024.0 * 1024 * 1024 * 1024;
  }
  const std::string& num = pieces[0];
  // Older files may hold a size written with a decimal comma.
  double value = 0;
  if (!ParseDecimal(num, value)) throw ConversionError("\"" + num + "\" is not a valid number");
  // The product is held in long double. The ±9.2e18 limit lies just inside the int64 range, so the
  // cast cannot overflow; "9000000 Tb" (about 9.9e18) throws.
  const long double product = static_cast<long double>(value) * factor;
  if (product >= 9.2e18L || product <= -9.2e18L) throw ConversionError("\"" + text + "\" is too large");
  return static_cast<int64_t>(product);  // truncated toward zero
}

void ApplyLoadedISO(Software& item) {
  const std::string path = CfgPath("iso_loaded.xml");
  if (!FileExists(path)) return;
  pugi::xml_document doc;
  if (ReadUserDocument(path, doc, KeyChoice::DataKey) != StoreRead::Loaded) return;
  pugi::xml_node root = XmlRoot(doc);
  bool removed = false;
  // The next sibling is taken before el may be removed, because a removed node no longer links to
  // its siblings.
  for (pugi::xml_node el = root.first_child(); el;) {
    pugi::xml_node next = el.next_sibling();
    // Every matching entry is applied in document order, so a later entry overrides an earlier
    // one.
    if (el.type() == pugi::node_element && FirstAttributeIs(el, item.GetID()) && !ApplyStoreEntry(el, item)) {
      root.remove_child(el);
      removed = true;
    }
    el = next;
  }
  // The file is rewritten only when an entry was dropped; applying entries alone never writes it.
  if (removed) WriteStore(path, doc);
}

void ApplyLoadedISOToList(const SoftwareList& items) {
  const std::string path = CfgPath("iso_loaded.xml");
  if (items.empty() || !FileExists(path)) return;
  pugi::xml_document doc;
  if (ReadUserDocument(path, doc, KeyChoice::DataKey) != StoreRead::Loaded) return;
  pugi::xml_node root = XmlRoot(doc);
  // The index is built once; elements without attributes are grouped under "".
  std::unordered_map<std::string, std::vector<pugi::xml_node>> by_id;
  for (pugi::xml_node el : root.children()) {
    if (el.type() != pugi::node_element) continue;
    pugi::xml_attribute a = XmlFirstAttribute(el);
    by_id[a ? a.value() : ""].push_back(el);
  }
  bool removed = false;
  for (const auto& item : items) {
    auto it = by_id.find(item->GetID());
    if (it == by_id.end()) continue;
    auto& entries = it->second;
    for (size_t i = 0; i < entries.size();) {
      if (!ApplyStoreEntry(entries[i], *item)) {
        root.remove_child(entries[i]);
        // The node is erased from the index as well as the document. A later item with the same ID
        // then sees only the remaining entries and never touches a removed node.
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
        removed = true;
      } else {
        ++i;
      }
    }
  }
  if (removed) WriteStore(path, doc);
}

void WriteLoadedISO(const Software& item) {
  const std::string path = CfgPath("iso_loaded.xml");
  pugi::xml_document doc;
  OpenListDocument(path, doc);
  pugi::xml_node root = XmlRoot(doc);
  bool matched = false;
  // Every entry with the item's ID is updated, not just the first; the store is written in all
  // cases.
  for (pugi::xml_node el : root.children()) {
    if (el.type() != pugi::node_element || !FirstAttributeIs(el, item.GetID())) continue;
    SetChildTexts(el, item);
    matched = true;
  }
  if (!matched) {
    pugi::xml_node el = root.append_child("software");
    XmlSetAttribute(el, "ID", item.GetID());
    XmlAppendTextChild(el, "nameIso", item.GetIsoFile());
    XmlAppendTextChild(el, "pathIso", item.GetPathIso());
    XmlAppendTextChild(el, "version", item.GetIsoVersion());
  }
  WriteStore(path, doc);
}

bool DeleteCatalogItem(const std::string& path, const std::string& id) {
  pugi::xml_document doc;
  if (ReadUserDocument(path, doc, KeyChoice::Probe) != StoreRead::Loaded) return false;
  pugi::xml_node root = XmlRoot(doc);
  bool removed = false;
  for (pugi::xml_node el : root.children()) {
    if (el.type() != pugi::node_element || !FirstAttributeIs(el, id)) continue;
    // The ID becomes an INI key only when it passes IsSafeIdentifier and is non-empty; otherwise
    // it is only logged. Either way the entry is still removed.
    if (IsSafeIdentifier(id) && !id.empty()) {
      IniFile(CfgPath("uninstalled.ini")).WriteString("Uninstalled", id, "True");
    } else {
      WriteLog("Identifier not recorded in uninstalled.ini: %s", {id});
    }
    root.remove_child(el);
    removed = true;
    break;
  }
  if (!removed) return false;
  // When no element children remain the file is deleted. A failed delete is ignored through ec and
  // still returns true.
  if (XmlElementCount(root) == 0) {
    std::error_code ec;
    fs::remove(path, ec);
  } else {
    WriteStore(path, doc);
  }
  return true;
}

bool IsNameInCatalogue(const Software& item, const std::string& name) {
  pugi::xml_document doc;
  if (!ReadCatalogueForCheck(item.GetCatalogueFile(), doc)) return false;
  for (pugi::xml_node el : XmlRoot(doc).children()) {
    if (el.type() != pugi::node_element) continue;
    // The item's own element is skipped by its ID, so keeping its own catalogue name is not a
    // clash. An element without an ID compares as "".
    if (item.GetID() != el.attribute("ID").value() && el.attribute("name") && name == el.attribute("name").value())
      return true;
  }
  return false;
}

bool IsNameInLoadedIsos(const Software& item, const std::string& name) {
  pugi::xml_document doc;
  if (ReadUserDocument(CfgPath("iso_loaded.xml"), doc, KeyChoice::DataKey) != StoreRead::Loaded) return false;
  for (pugi::xml_node el : XmlRoot(doc).children()) {
    if (el.type() != pugi::node_element || item.GetID() == el.attribute("ID").value()) continue;
    // Every name child is checked, not only the first.
    for (pugi::xml_node c : el.children("name"))
      if (name == c.text().get()) return true;
  }
  return false;
}

void WriteLoadedIsoEntry(const Software& item) {
  const std::string path = CfgPath("iso_loaded.xml");
  pugi::xml_document doc;
  OpenListDocument(path, doc);
  pugi::xml_node root = XmlRoot(doc);
  bool kept = false;
  for (pugi::xml_node el : root.children()) {
    // Only the first entry with the ID is considered. An entry lacking either child is dropped and
    // replaced by a whole entry built from the item's current image fields.
    if (el.type() != pugi::node_element || item.GetID() != el.attribute("ID").value()) continue;
    pugi::xml_node name = el.child("name");
    pugi::xml_node help = el.child("TextHelp");
    if (name && help) {
      XmlSetText(name, item.GetName());
      XmlSetText(help, item.GetTextHelp());
      kept = true;
    } else {
      root.remove_child(el);
    }
    break;
  }
  if (!kept) {
    pugi::xml_node el = root.append_child("software");
    XmlSetAttribute(el, "ID", item.GetID());
    XmlAppendTextChild(el, "name", item.GetName());
    XmlAppendTextChild(el, "nameIso", item.GetIsoFile());
    XmlAppendTextChild(el, "pathIso", item.GetPathIso());
    XmlAppendTextChild(el, "version", item.GetIsoVersion());
    XmlAppendTextChild(el, "TextHelp", item.GetTextHelp());
  }
  WriteStore(path, doc);
}

CatalogueTexts CatalogueDefaultTexts(const Software& item) {
  CatalogueTexts out;
  pugi::xml_document doc;
  if (!ReadCatalogueForCheck(item.GetCatalogueFile(), doc)) return out;
  for (pugi::xml_node el : XmlRoot(doc).children()) {
    if (el.type() != pugi::node_element || item.GetID() != el.attribute("ID").value()) continue;
    if (pugi::xml_attribute a = el.attribute("name")) out.name = a.value();
    // Help comes from an infos child whose first attribute value is "TextHelp"; if there are
    // several, the last one wins.
    for (pugi::xml_node info : el.child("infos").children()) {
      pugi::xml_attribute key = XmlFirstAttribute(info);
      if (key && std::strcmp(key.value(), "TextHelp") == 0) out.help = info.text().get();
    }
    break;
  }
  return out;
}

bool IsoInLoadedIsos(const std::string& path) {
  pugi::xml_document doc;
  if (ReadUserDocument(CfgPath("iso_loaded.xml"), doc, KeyChoice::DataKey) != StoreRead::Loaded) return false;
  for (pugi::xml_node el : XmlRoot(doc).children()) {
    if (el.type() != pugi::node_element) continue;
    const StoreEntry e = ReadStoreEntry(el);
    // The joined text is compared exactly, without the normalisation SamePath applies.
    if (!e.path_iso.empty() && !e.name_iso.empty() && e.path_iso + e.name_iso == path) return true;
  }
  return false;
}

namespace {

std::string NewWindowsId(const pugi::xml_node root, bool file_exists, const std::string& base_id) {
  // In a new store the ID is just base_id + "0". Otherwise the base is cut to 16 characters (17
  // unless it starts with "s-win-XP"), and the first unused number from 1 is appended. If
  // prefix+"1" and prefix+"2" are taken, prefix+"3" is returned. The loop ends because the root
  // has finitely many elements.
  if (!file_exists) return base_id + "0";
  const size_t len = base_id.rfind("s-win-XP", 0) == 0 ? 16 : 17;
  const std::string prefix = base_id.substr(0, len);
  for (long n = 1;; ++n) {
    const std::string id = prefix + std::to_string(n);
    bool taken = false;
    for (pugi::xml_node el : root.children())
      if (el.type() == pugi::node_element && id == el.attribute("ID").value()) taken = true;
    if (!taken) return id;
  }
}

}  // namespace

std::string NewWindowsEntryId(const std::string& base_id) {
  pugi::xml_document doc;
  const bool exists = OpenListDocument(CfgPath("iso_loaded.xml"), doc);
  return NewWindowsId(XmlRoot(doc), exists, base_id);
}

int WindowsNameInCatalogue(const std::string& name, const std::string& image_name) {
  pugi::xml_document doc;
  if (!ReadCatalogueForCheck(kWindowsCatalogueFile, doc)) return 0;
  int result = 0;
  for (pugi::xml_node el : XmlRoot(doc).children()) {
    if (el.type() != pugi::node_element) continue;
    // Each element may overwrite result, so the last match in document order decides. An image
    // match (2) followed by a later name-only match ends as 1.
    if (el.attribute("name") && name == el.attribute("name").value()) result = 1;
    if (!image_name.empty() && el.attribute("nameISO") && image_name == el.attribute("nameISO").value()) result = 2;
  }
  return result;
}

std::string WriteWindowsEntry(const Software& base, const std::string& name, const std::string& image_path,
                              const std::string& help) {
  const std::string path = CfgPath("iso_loaded.xml");
  pugi::xml_document doc;
  const bool exists = OpenListDocument(path, doc);
  pugi::xml_node root = XmlRoot(doc);
  // The ID is chosen from the document about to be written, so it is unused in this file.
  const std::string id = NewWindowsId(root, exists, base.GetID());
  const size_t slash = image_path.rfind('/');
  // The path is split at the last "/": "/media/x/win.iso" gives file "win.iso" and folder
  // "/media/x/". A path without "/" gets the folder "/".
  const std::string file = slash == std::string::npos ? image_path : image_path.substr(slash + 1);
  const std::string folder = slash == std::string::npos ? std::string("/") : image_path.substr(0, slash) + "/";
  pugi::xml_node el = root.append_child("software");
  XmlSetAttribute(el, "ID", id);
  XmlAppendTextChild(el, "name", name);
  XmlAppendTextChild(el, "nameIso", file);
  XmlAppendTextChild(el, "pathIso", folder);
  XmlAppendTextChild(el, "version", base.GetIsoVersion());
  XmlAppendTextChild(el, "TextHelp", help);
  WriteStore(path, doc);
  return id;
}

}  // namespace velno
