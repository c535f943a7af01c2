// Tying catalogue items to image files: the wildcard test of a file name
// against a catalogue image name, the open dialog's filters, and
// CFG/ISO-Name.ini.
//
// CFG/ISO-Name.ini (INI), one section per item whose chosen image name
// differs from its catalogue name:
//   [<item ID>]
//   Default=<the item's NameISO when the user first chose another name>
//   Select=<the file name the user chose last>
// The section is erased when the user goes back to the catalogue's first
// name. Identifiers that cannot be a section name are not recorded (logged).
#pragma once

#include <string>
#include <vector>

#include "core/software.h"
#include "core/ui_port.h"

namespace velno {

// The catalogue's image-name test: the pattern is cut at "*" (empty pieces
// and the blanks at the start of each piece dropped); the first piece, unless
// the pattern starts with "*", must begin the name (ASCII letter case
// ignored); every further piece must follow in order, with exact case. The
// end of the name is not anchored; a pattern without pieces matches anything.
bool MatchImagePattern(const std::string& pattern, const std::string& name);

// CFG/ISO-Name.ini of the program folder.
std::string IsoNameIniPath();

// What the image open dialog shows for an item.
struct ImageDialogSpec {
  std::string title;            // "Open file <NameISO>"
  std::string folder;           // PathIso, else the image folder
  std::vector<FileFilter> filters;
  size_t selected_filter = 0;   // index into filters
  std::string proposed_name;    // NameISO, or "" when it is exactly "*.iso"
};
ImageDialogSpec BuildImageDialog(const Software& item, const std::string& iso_folder);

// Records in CFG/ISO-Name.ini that the item's IsoFile differs from its NameISO
// (nothing when they are equal).
void RecordImageChoice(const Software& item);

// Size in bytes of the item's image (PathIso + IsoFile); -1 when there is no
// such file.
int64_t ImageFileSize(const Software& item);

}  // namespace velno
