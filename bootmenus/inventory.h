// What the boot menus read of a drive's inventory VELNO/software.xml: one
// entry per child element of the root, with its ID and Der attributes and
// its child elements (name and text, in document order). The inventory's
// writer lives with the creation job.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace velno {

struct InventoryEntry {
  std::string id;
  std::string der;
  std::vector<std::pair<std::string, std::string>> children;  // element name, text

  bool Has(const std::string& element) const;
  // Text of the first child of that name ("" when none).
  std::string Text(const std::string& element) const;
  // Text of the first child of that name whose text is not empty ("" when none).
  std::string FirstNonEmpty(const std::string& element) const;
};

struct Inventory {
  bool present = false;  // drive root's VELNO folder and VELNO/software.xml exist
  std::vector<InventoryEntry> entries;
};

// <drive_root>VELNO/software.xml. A missing file (or VELNO folder) gives an
// inventory that is not present; a file that cannot be read or parsed gives
// false with `error` set.
bool ReadDriveInventory(const std::string& drive_root, Inventory& out, std::string& error);

// The category an entry marks in the main menu: the text of its `tipo` child
// when it has one (an empty text marks none), else the category its
// `nameXML` maps to ("" for none).
std::string InventoryCategory(const InventoryEntry& entry);

}  // namespace velno
