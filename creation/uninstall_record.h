// The drive's uninstall record VELNO/_uninstall and the items' rule
// "Uninstall", shared by the build that records an item and the removal that
// reads the record again.
//
// Record (an INI file): section "Folders" holds one key per folder or file
// that installed items use, relative to the drive root as the rule names it,
// with the number of installed items that use it; one section per item, named
// by its ID, holds "NomeFileISO", the item's image file name.
//
// While the drive's inventory does not list an item yet, its section also
// holds one key "Pending:<folder>" per folder it has counted, valued with how
// many times its rules counted that folder. A job stopped before the inventory
// lists the item leaves these marks, and the next job that installs the item
// does not count those folders again; once the inventory lists the item, its
// marks go (SettleUninstallRecord). A removal reads only the keys above, so a
// record with marks reads as before, and a record without any (an earlier
// version's) simply counts.
//
// One resolver for the rule, used on both sides: the value is split at blanks
// first and each part is then resolved by the same placeholders, so that a
// key recorded at installation is the key looked up at removal (an image name
// with a blank stays one key; "\" becomes "/" on both sides).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/software.h"

namespace velno {

inline constexpr std::string_view kUninstallRecordRel = "VELNO/_uninstall";
inline constexpr std::string_view kRecordFoldersSection = "Folders";
inline constexpr std::string_view kRecordImageKey = "NomeFileISO";
inline constexpr std::string_view kRecordPendingPrefix = "Pending:";

// The key of an item's section that marks folder as counted ahead of the inventory.
std::string PendingKey(std::string_view folder);

// The parts of a rule value, split at blanks, empty parts dropped.
std::vector<std::string> SplitUninstallRule(std::string_view value);

// One part with its placeholders resolved, each at every place and in any
// case, in this order:
//   "DirEstrazione"  derived items: the second "|"-separated part of the
//                    item's DirEstrazione when it holds "|" (the only part
//                    when there is just one), else the whole of it;
//   "NomeFileIso"    image_name (the item's IsoFile when it is installed, the
//                    recorded image name when it is removed);
//   "\"              "/" (derived items);
//   "name_iso"       the file-name part of image_name (items of ZAM_EXT.xml).
std::string ResolveUninstallPart(const Software& item, std::string_view part, const std::string& image_name);

// Split, then resolve each part.
std::vector<std::string> ResolveUninstallRule(const Software& item, std::string_view value,
                                              const std::string& image_name);

// Whether the text can be a key of the record ("=" and line breaks cannot,
// nor a text that would read back differently).
bool IsRecordableKey(std::string_view folder);

// Records one folder of one item on the drive at root (ending with "/"):
// occurrence is how many times the item's rules have named this folder so far
// in this job (1 for the first). Unless the item's pending mark shows the
// folder already counted that often (by a job stopped before the inventory
// listed the item), its count goes up by 1 (starts at 1; an unreadable count
// counts as 1) and the mark records the occurrence, in the same write. VELNO/
// is created when missing, and a non-empty image name is written as the
// item's NomeFileISO. False, with a daily-log line, when the folder cannot be
// a key or the record would lie outside the drive. Throws IniError when the
// record cannot be written.
bool RecordUninstallFolder(const std::string& root, const std::string& folder, const std::string& id,
                           const std::string& image_name, int occurrence = 1);

// The inventory now lists listed_ids: their pending marks go, in one write (a
// section left without keys goes with them). Nothing is written when no mark
// is there. Throws IniError when the record cannot be written.
void SettleUninstallRecord(const std::string& root, const std::vector<std::string>& listed_ids);

// Removes the temporary files that atomic writes stopped midway left in the
// drive's VELNO/ (a real folder of the drive only) and logs their number.
void RemoveDriveTemporaries(const std::string& root);

}  // namespace velno
