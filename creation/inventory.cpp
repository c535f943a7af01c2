/*
 * Reads and writes the drive's inventory XML with pugixml. UpdateSoftwareXml loads the existing
 * document, or starts an ISOs root, and appends one software element per new item through
 * AppendInventoryEntry. Each entry's menu lines come from InventoryMenuRules and
 * ResolveInventoryPlaceholders. The document is saved once through SaveDocument, which writes both
 * the file and its .back copy. RewriteInventoryMenuLines replaces only the menu-rule children of
 * one entry, and LoadDriveSoftwareList returns the IDs in order. Every read goes through
 * LoadDriveDocument, which turns read and parse failures into InventoryError.
 */
#include "creation/inventory.h"

#include <pugixml.hpp>

#include <filesystem>
#include <sstream>
#include <system_error>

#include "core/atomic_file.h"
#include "core/globals.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/target_path.h"
#include "creation/create_text.h"

namespace velno {

namespace fs = std::filesystem;

namespace {

// These are the four names that count as menu lines; IsMenuRule compares them exactly, so case
// matters.
const char* const kMenuRuleNames[] = {"PathMenuUSB", "PathMenuEFI", "CreaMenuGRUB2", "CreaMenuGRUB2Legacy"};

bool IsMenuRule(const std::string& name) {
  for (const char* n : kMenuRuleNames)
    if (name == n) return true;
  return false;
}

// The extraction folder an inventory entry names: the drive part of a split
// DirEstrazione for a derived item, its whole DirEstrazione otherwise; empty
// for an item that is not derived.
std::string ExtractionFolder(const Software& item) {
  if (!item.GetDerived()) return {};
  const std::string& dir = item.GetDirEstrazione();
  // Without a '|' the whole value is the folder. With one, for example "tmp|boot/x", the second
  // part as SplitList returns it is used, here "boot/x".
  if (dir.find('|') == std::string::npos) return dir;
  std::vector<std::string> parts = SplitList(dir, '|');
  if (parts.size() >= 2) return parts[1];
  // A split that yields one part uses that part; one that yields none gives an empty folder.
  return parts.empty() ? std::string() : parts[0];
}

// A catalogue value used below a root: refused when it leaves the root.
bool StaysBelowRoot(std::string rel) {
  // Backslashes count as separators, so a value such as "..\x" is caught as well.
  for (char& c : rel)
    if (c == '\\') c = '/';
  // Empty and absolute values are refused, as is any whole ".." part. "a/../../etc" fails, while
  // "a..b/c" passes because only whole parts are compared.
  if (rel.empty() || rel[0] == '/') return false;
  std::stringstream ss(rel);
  std::string part;
  while (std::getline(ss, part, '/'))
    if (part == "..") return false;
  return true;
}

bool MarkerExists(const std::string& root, const std::string& rel) {
  if (!StaysBelowRoot(rel)) {
    WriteLog("Inventory: path outside the target refused: %s", {rel});
    return false;
  }
  // The join adds no slash, so root is expected to end with "/", as temp_root and drive_root do.
  return create::PathExists(root + rel);
}

// A Windows installer gets its UEFI line only when its files carry the marker.
bool WindowsEfiMarkerFound(const Software& item, const std::string& drive_root, const std::string& temp_folder) {
  // The marker file is the item's ID plus ".txt". It is looked for under sources/ and under the
  // extraction folder, first in the temporary folder and then on the drive; the first hit ends the
  // search.
  const std::string marker = item.GetID() + ".txt";
  const std::string& dir = item.GetDirEstrazione();
  const std::string temp_root = temp_folder + "/";
  return MarkerExists(temp_root, "sources/" + marker) || MarkerExists(temp_root, dir + "/" + marker) ||
         MarkerExists(drive_root, "sources/" + marker) || MarkerExists(drive_root, dir + "/" + marker);
}


void SaveDocument(pugi::xml_document& doc, const std::string& path) {
  pugi::xml_node first = doc.first_child();
  // A declaration is prepended only when the first node is not one. A document loaded with
  // parse_declaration therefore keeps a single declaration when saved again.
  if (first.type() != pugi::node_declaration) {
    pugi::xml_node decl = doc.prepend_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
  }
  std::ostringstream out;
  doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  try {
    // The inventory is replaced first and then its .back copy. If the second write fails, the
    // first has already happened, and the error still reaches the caller as InventoryError.
    ReplaceFileAtomically(path, out.str());
    ReplaceFileAtomically(path + ".back", out.str());
  } catch (const std::system_error& e) {
    throw InventoryError("cannot write " + path + ": " + e.what());
  }
}

void AppendText(pugi::xml_node parent, const char* name, const std::string& text) {
  parent.append_child(name).text().set(text.c_str());
}

}  // namespace

void LoadDriveDocument(const std::string& drive_root, const std::string& rel, pugi::xml_document& doc,
                       unsigned int options) {
  std::string error;
  const std::optional<std::string> text = ReadRegularFileBeneath(drive_root, rel, &error);
  // The reason text from ReadRegularFileBeneath follows "cannot read "; parse errors name the
  // joined path instead.
  if (!text) throw InventoryError("cannot read " + error);
  pugi::xml_parse_result res = doc.load_buffer(text->data(), text->size(), options);
  if (!res) throw InventoryError("cannot read " + drive_root + rel + ": " + res.description());
}

// The item's own menu rules come first, then those of the first derived entry whose name equals
// the item's Derivata; later entries with the same name are not looked at.
RuleList InventoryMenuRules(const Software& item, const SoftwareList& derived) {
  RuleList rules;
  for (const auto& r : *item.GetRegole())
    if (IsMenuRule(r->GetName())) rules.push_back(r);
  if (item.GetDerived()) {
    for (const auto& entry : derived) {
      if (entry->GetName() != item.GetDerivata()) continue;
      for (const auto& r : *entry->GetRegole())
        if (IsMenuRule(r->GetName())) rules.push_back(r);
      break;
    }
  }
  return rules;
}

std::string ResolveInventoryPlaceholders(const std::string& value, const Software& item,
                                         const std::string& image_name) {
  using create::ReplaceEveryNoCase;
  // Each placeholder is replaced throughout the value, ignoring case, in this fixed order. Text
  // put in by one replacement can therefore be matched by a later one.
  std::string v = ReplaceEveryNoCase(value, "DirEstrazione", ExtractionFolder(item));
  v = ReplaceEveryNoCase(v, "NomeSoftware", item.GetNomeSoftware());
  v = ReplaceEveryNoCase(v, "name_software", item.GetName());
  // The hand-over name takes precedence over the item's image file. Spaces become hyphens only in
  // the NomeISO value: "My Disk.iso" gives "My-Disk.iso", while NomeFileIso keeps the spaces.
  std::string image = image_name.empty() ? item.GetIsoFile() : image_name;
  for (char& c : image)
    if (c == ' ') c = '-';
  v = ReplaceEveryNoCase(v, "NomeISO", image);
  v = ReplaceEveryNoCase(v, "NomeFileIso", item.GetIsoFile());
  v = ReplaceEveryNoCase(v, "ID-ISO-Windows.cfg", item.GetID() + ".cfg");
  // An Extra image copied whole: the name and the place it has on the drive.
  if (!item.GetDerived() && item.GetCatalogueFile() == "ZAM_EXT.xml")
    v = ResolveExtraImageName(v, ExtraImageTargetName(fs::path(item.GetIsoFile()).filename().string()));
  return v;
}

namespace {

// Appends the item's entry unless one with its ID is listed already.
void AppendInventoryEntry(pugi::xml_node root, const Software& item, const SoftwareList& derived,
                          const std::string& drive_root, const std::string& temp_folder,
                          const std::string& image_name) {
  // An ID that is already present leaves the document untouched, which also keeps duplicate items
  // within one job to a single entry.
  if (root.find_child_by_attribute("software", "ID", item.GetID().c_str())) return;
  pugi::xml_node entry = root.append_child("software");
  entry.append_attribute("ID") = item.GetID().c_str();
  entry.append_attribute("Der") = item.GetDerivata().c_str();
  AppendText(entry, "nameIso", item.GetNameISO());
  AppendText(entry, "nameXML", item.GetCatalogueFile());
  AppendText(entry, "version", item.GetVersion());
  if (item.GetHasTipo()) AppendText(entry, "tipo", item.GetTipo());
  // ContainsNoCase matches "kestrun" anywhere in Derivata and in any case; only such entries carry
  // the name, BCD, SRC and EFI elements.
  if (ContainsNoCase(item.GetDerivata(), "kestrun")) {
    AppendText(entry, "name", item.GetName());
    AppendText(entry, "BCD", item.GetNomeBCD());
    AppendText(entry, "SRC", item.GetDirEstrazione());
    AppendText(entry, "EFI", "efi/" + item.GetNomeSoftware());
  }
  const bool installer = ContainsNoCase(item.GetDerivata(), "Windows_installer_DER");
  for (const auto& rule : InventoryMenuRules(item, derived)) {
    // For a Windows installer derivation, the PathMenuEFI line is dropped when no marker file is
    // found, while its other menu lines are still written.
    if (installer && rule->GetName() == "PathMenuEFI" && !WindowsEfiMarkerFound(item, drive_root, temp_folder))
      continue;
    AppendText(entry, rule->GetName().c_str(), ResolveInventoryPlaceholders(rule->GetValue(), item, image_name));
  }
}

}  // namespace

void UpdateSoftwareXml(const std::string& drive_root, const std::string& temp_folder, const SoftwareList& items,
                       const SoftwareList& derived) {
  const std::string hand_over = ProgramPath("CFG/TestoNomeISO.txt");
  std::string image_name;
  if (create::PathExists(hand_over)) {
    std::vector<std::string> lines = create::ReadLines(hand_over);
    // Only the last line names the image. An empty file leaves image_name empty, so each item
    // falls back to its own image file.
    if (!lines.empty()) image_name = lines.back();
    WriteLog("Trovato valore NomeFileISO=%s", {image_name});
  }
  WriteLog("Update software.xml");
  const std::string folder = drive_root + "VELNO";
  const std::string path = drive_root + kInventoryFile;
  // With no items, the inventory is neither created nor rewritten, yet the hand-over file is still
  // removed below.
  if (!items.empty()) {
    std::error_code ec;
    // The error code is ignored, including when the folder already exists.
    fs::create_directory(folder, ec);
    pugi::xml_document doc;
    pugi::xml_node root;
    if (create::PathExists(path)) {
      // An existing inventory that cannot be read or parsed throws before anything is written, so
      // it is never replaced by a fresh document.
      LoadDriveDocument(drive_root, kInventoryFile, doc);
      root = doc.document_element();
      if (!root) throw InventoryError(path + " has no root element");
    } else {
      root = doc.append_child("ISOs");
    }
    // The job's entries go into one document, written once (with its backup)
    // when all are in; an error on an item still writes the entries before it.
    try {
      for (const auto& item : items) AppendInventoryEntry(root, *item, derived, drive_root, temp_folder, image_name);
    } catch (...) {
      // Entries appended before the failure are saved and the original error is rethrown; an error
      // from this save would replace it instead.
      SaveDocument(doc, path);
      throw;
    }
    SaveDocument(doc, path);  // also unchanged: the backup always equals the inventory
  }
  if (create::PathExists(hand_over)) {
    std::error_code ec;
    // The hand-over file is removed after the inventory is written, so its name serves this job
    // only; a failed removal is ignored.
    fs::remove(hand_over, ec);
  }
}

bool RewriteInventoryMenuLines(const std::string& drive_root, const Software& item, const SoftwareList& derived) {
  pugi::xml_document doc;
  LoadDriveDocument(drive_root, kInventoryFile, doc);
  // Only the first entry with the item's ID is changed.
  pugi::xml_node entry = doc.document_element().find_child_by_attribute("software", "ID", item.GetID().c_str());
  if (!entry) return false;
  for (pugi::xml_node child = entry.first_child(); child;) {
    // The next sibling is taken before the removal, because a removed node can no longer lead to
    // it.
    pugi::xml_node next = child.next_sibling();
    if (child.type() == pugi::node_element && IsMenuRule(child.name())) entry.remove_child(child);
    child = next;
  }
  for (const auto& rule : InventoryMenuRules(item, derived))
    AppendText(entry, rule->GetName().c_str(), ResolveInventoryPlaceholders(rule->GetValue(), item, ""));
  SaveDocument(doc, drive_root + kInventoryFile);
  return true;
}

std::vector<std::string> LoadDriveSoftwareList(const std::string& drive_root) {
  const std::string path = drive_root + kInventoryFile;
  pugi::xml_document doc;
  LoadDriveDocument(drive_root, kInventoryFile, doc);
  std::vector<std::string> ids;
  for (pugi::xml_node n : doc.document_element().children())
    if (n.type() == pugi::node_element) ids.push_back(n.attribute("ID").value());
  return ids;
}

}  // namespace velno
