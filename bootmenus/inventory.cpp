/*
 * Loads a drive's VELNO/software.xml into plain entries and maps an entry to its main-menu
 * category. ReadDriveInventory copies each root element's ID and Der attributes and its element
 * children as name-text pairs. The InventoryEntry lookups then search those pairs in document
 * order, so among duplicate names the first one wins.
 */
#include "bootmenus/inventory.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bootmenus/context.h"
#include "catalogue/xml.h"

namespace velno {

bool InventoryEntry::Has(const std::string& element) const {
  for (const auto& [name, text] : children)
    if (name == element) return true;
  return false;
}

std::string InventoryEntry::Text(const std::string& element) const {
  for (const auto& [name, text] : children)
    if (name == element) return text;
  return {};
}

std::string InventoryEntry::FirstNonEmpty(const std::string& element) const {
  for (const auto& [name, text] : children)
    if (name == element && !text.empty()) return text;
  return {};
}

bool ReadDriveInventory(const std::string& drive_root, Inventory& out, std::string& error) {
  namespace fs = std::filesystem;
  out = Inventory{};
  std::error_code ec;
  const std::string path = drive_root + "VELNO/software.xml";
  // drive_root is joined without a separator, so it must end with one. A missing folder or file is
  // not an error: the result is true, with present left false by the reset above.
  if (!fs::is_directory(drive_root + "VELNO", ec) || !fs::exists(path, ec)) return true;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  // An empty file also takes this branch, because inserting a buffer that yields no characters
  // sets failbit on ss.
  if (!in || !(ss << in.rdbuf()) || in.bad()) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  pugi::xml_document doc;
  std::string parse_error;
  if (!XmlTryParse(doc, ss.str(), &parse_error)) {
    error = path + ": " + parse_error;
    return false;
  }
  out.present = true;
  for (pugi::xml_node node : XmlRoot(doc).children()) {
    if (node.type() != pugi::node_element) continue;
    InventoryEntry entry;
    entry.id = XmlAttribute(node, "ID");
    entry.der = XmlAttribute(node, "Der");
    for (pugi::xml_node child : node.children())
      if (child.type() == pugi::node_element) entry.children.emplace_back(child.name(), XmlText(child));
    out.entries.push_back(std::move(entry));
  }
  return true;
}

std::string InventoryCategory(const InventoryEntry& entry) {
  // A tipo child wins even when its text is empty, and then the entry marks no category.
  if (entry.Has("tipo")) return entry.Text("tipo");
  const std::string file = entry.Text("nameXML");
  if (file == "ZAM_AVR.xml") return "Antivirus";
  if (file == "ZAM_UTI.xml") return "Utility";
  if (file == "ZAM_LNX.xml") return "Linux";
  if (file == kMenuWindowsCatalogue) return "Windows";
  if (file == "ZAM_EXT.xml") return "Extra";
  return {};
}

}  // namespace velno
