// The drive's inventory VELNO/software.xml: what the creation job wrote onto
// a USB drive, one entry per item with its boot-menu lines already resolved,
// so that later jobs, menu rebuilds and removals need no install scripts.
//
//   <ISOs>
//     <software ID="..." Der="...">     ID first; Der = derived-list name after
//       <nameIso/> <nameXML/> <version/>  the extraction (may end "_kestrun")
//       <tipo/>                          only for an item with a kind
//       <name/> <BCD/> <SRC/> <EFI/>     only when Der holds "kestrun"
//       <PathMenuUSB/> <PathMenuEFI/> <CreaMenuGRUB2/> <CreaMenuGRUB2Legacy/>
//     </software>                        (one per menu rule, in rule order)
//   </ISOs>
// After every write the file is copied to VELNO/software.xml.back.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "core/software.h"

namespace velno {

// The inventory (or softwareWIN.xml) cannot be read or written.
class InventoryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kInventoryFile = "VELNO/software.xml";

// Loads an XML document of the drive (rel below drive_root): regular files
// only, through the drive's path rule, so a FIFO or a link out of the drive
// is refused at once. Throws InventoryError when it cannot be read or parsed.
void LoadDriveDocument(const std::string& drive_root, const std::string& rel, pugi::xml_document& doc,
                       unsigned int options = pugi::parse_default | pugi::parse_declaration);

// Appends an entry for every item of `items` whose ID the drive's inventory
// does not list yet (items already listed keep their entry unchanged).
// drive_root ends with "/"; temp_folder has no trailing "/". The last line
// of CFG/TestoNomeISO.txt, when present, names the image for "NomeISO" in
// every entry of this job; the hand-over file is deleted at the end.
// Throws InventoryError when the inventory cannot be parsed or written (an
// entry being added when that happens is still written when possible).
void UpdateSoftwareXml(const std::string& drive_root, const std::string& temp_folder, const SoftwareList& items,
                       const SoftwareList& derived);

// The item's menu rules as the inventory records them: its own rules and,
// for a derived item, those of the first derived-list entry named like its
// Derivata; only PathMenuUSB, PathMenuEFI, CreaMenuGRUB2 and CreaMenuGRUB2Legacy.
RuleList InventoryMenuRules(const Software& item, const SoftwareList& derived);

// A menu rule's value with the inventory's placeholders resolved.
// image_name: the job's image name from the hand-over file ("" for none).
std::string ResolveInventoryPlaceholders(const std::string& value, const Software& item,
                                         const std::string& image_name);

// The item's entry gets its menu lines anew, resolved as a new entry's are
// (for an item whose files changed their names on the drive); its other
// elements and its place stay. False when the inventory lists no such item.
// Throws InventoryError when the inventory cannot be read or written.
bool RewriteInventoryMenuLines(const std::string& drive_root, const Software& item, const SoftwareList& derived);

// The IDs of the drive's inventory in document order (drive_root ends with
// "/"). Throws InventoryError when the file cannot be read or parsed.
std::vector<std::string> LoadDriveSoftwareList(const std::string& drive_root);

}  // namespace velno
