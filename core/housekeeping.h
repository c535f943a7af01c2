// File-menu housekeeping: choosing the image folder, deleting superseded
// images, the logs and the temporary files, and resetting the settings.
// Each returns the status text for panel 1 of the status bar where it has one.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/held_place.h"
#include "core/log.h"
#include "core/settings.h"

namespace velno {

// "Choose ISO Folder": a folder dialog at IsoFolder. A different folder
// becomes IsoFolder at once; it is stored in [Settings] ISO_directory only
// when CheckPathUsable accepts it. Returns the chosen folder (nullopt when
// cancelled or unchanged).
std::optional<std::string> ChooseIsoFolder();

// True for a file name that the downloads give a superseded image: it ends
// in ".old" (the image name with ".old", or "(n).old").
bool IsOldImageName(const std::string& name);

// "Delete old images": removes the files listed in CFG/older, then the list.
// Returns "old images deleted" when every listed old image went, else how
// many went and how many were kept.
// Only regular files inside the image folder whose names end as old images
// are removed; other lines are logged and left alone. The image folder and
// each listed folder are walked by the link rule for a folder written into;
// a file whose folder (or the image folder) the rule refuses stays, and the
// line "Old image kept: <line> (<reason>)" is logged and reported. report
// receives those lines and the line of a read error.
std::string DeleteOldImages(const std::function<void(const LogLine&)>& report);

// "Delete old logs": the log folder's own "*.log" and "*.inc" files.
std::string DeleteOldLogs();

// The file that marks a folder as VELNO's own temporary folder: only a
// marked folder is ever emptied. It counts only where the program's record
// names it (core/own_records.h): a plain file with one name holding the
// token recorded for it, and, where the file system keeps inode numbers,
// the file and the folder it lies in recorded when it was made. Whoever of
// the program's user and the person who started it made it, on every file
// system; any other entry of that name (a file of the program's user that
// another account renamed there among them) is no mark.
inline constexpr const char* kTempMarkerName = ".velno-temp";

// Marks the temporary folder as VELNO's own when it is empty (the program
// folder's Temp too: a folder that holds files may be anyone's, a folder
// mounted in its place for one); a folder that already holds files stays
// unmarked. True when the folder is marked afterwards. An empty file at the
// mark's name that no record names (an older version's mark) is taken as
// the program's, and recorded, only in the program folder's own Temp; why
// (when given) tells why the folder is not marked, to be read after "it is ".
bool AdoptTempFolder(const std::string& temp_folder);
bool AdoptTempFolder(const std::string& temp_folder, std::string* why);

// Makes a missing temporary folder (its parent must exist) and marks it, as
// VELNO made it. True when the folder exists and carries the mark afterwards
// (an existing folder is only looked at, never marked here).
bool MakeTempFolder(const std::string& temp_folder);
// The same, holding the folder: the one made (marked), or the existing one
// walked by the link rule for a folder written into when it carries the
// mark. Not held otherwise.
HeldFolder MakeHeldTempFolder(const std::string& temp_folder);

// The temporary folder walked once by the link rule for a folder that root
// writes into and held: whatever happens to its path afterwards, what is
// checked, emptied and written is what the walk reached. Not held when the
// folder is missing (why is then empty, errno ENOENT) or the rule refuses it
// or it is no folder (why tells it, to be read after "it is ").
HeldFolder HoldTempFolder(const std::string& temp_folder, std::string* why);

// Why a temporary folder may not be emptied: "/", the home, program and
// image folders and every folder above them, any folder inside the program
// folder but its own Temp, a mount point of any kind (a device, a tmpfs, a
// bind mount of a folder of the same disk) or a folder holding one, and a
// folder without VELNO's mark are refused. Empty when it may (also when the
// folder does not exist: there is nothing to empty).
// image_folder is the image folder to guard (a worker passes the one its job
// was given).
// The folder is walked by the link rule for a folder written into: a link
// that its owner could not follow to write there himself is refused too.
std::string TempFolderRefusal(const std::string& temp_folder, const std::string& image_folder = IsoFolder);
// The same for a folder held (HoldTempFolder), named in messages by its Path().
std::string HeldTempFolderRefusal(const HeldFolder& temp, const std::string& image_folder = IsoFolder);

// The one way VELNO empties its temporary folder (the creation job, the
// self-tests and "Delete temporary files"): unless TempFolderRefusal refuses
// the folder, every entry inside it goes but the mark (symbolic links are
// removed as links, never followed; an entry that resists is passed over and
// the rest still go). The walk never leaves the folder's file system: a file
// system mounted inside it (a tmpfs, a bind mount) keeps its files and is
// named in the log. False when the folder is missing or refused (nothing is
// touched; why tells the reason, also logged) or when an entry stayed (why is
// then empty; stayed receives the paths of what stayed, at least one, also
// logged).
bool EmptyTempFolder(const std::string& temp_folder, std::string* why = nullptr,
                     const std::string& image_folder = IsoFolder, std::vector<std::string>* stayed = nullptr);
// The same for a folder held (HoldTempFolder): the folder is checked and
// emptied through its handle, and named in messages by its Path().
bool EmptyHeldTempFolder(const HeldFolder& temp, std::string* why = nullptr,
                         const std::string& image_folder = IsoFolder, std::vector<std::string>* stayed = nullptr);

// The paths that stayed, as a message names them: the first few and how many
// more.
std::string StayedEntriesText(const std::vector<std::string>& stayed);

// Tests only: called with each folder's path after the walk of
// EmptyTempFolder has looked at it and before it opens it (empty: none).
void SetEmptyFolderProbe(std::function<void(const std::string&)> probe);

// Why a folder chosen under "Change temporary folder" may not become the
// temporary folder: the places TempFolderRefusal refuses, a missing folder, a
// folder whose entry at the mark's name is no mark of VELNO's (an older
// version's is taken in the program folder's own Temp only) and a folder that
// holds files (unless it already carries VELNO's mark). Empty when it may.
std::string TempFolderChoiceRefusal(const std::string& folder);

// "Delete temporary files": empties the temporary folder through
// EmptyTempFolder, then removes the image folder's own "*.temp" files (the
// image folder walked by the link rule for a folder written into). Returns
// the status text: "temp files deleted", or why the folder was not emptied
// (the refusal, or what stayed), or else why the image folder was refused.
std::string DeleteTempFiles(const std::string& temp_folder);

// "Reset settings": deletes CFG/VELNO.ini and CFG/charger.xml and reads the
// settings afresh (which writes the defaults). The window then sets every
// check mark exactly as the returned state says.
SettingsState ResetSettings();

// Running as root for the person who started the program, in a program
// folder of his (ProgramFolderAccount, core/fs_identity.h): what the program
// left as root's among its own places there (CFG, log, Temp, ISO, cache,
// tools and the files it writes beside them), by this run or an earlier one,
// is given to him, each entry through a descriptor opened beneath the held
// program folder with no link followed (GiveTreeToStarter), so that his next
// run, with sudo or without, can read, change and remove it. The start calls
// it before anything is read or written there, and the program again when
// its window has closed and its jobs ended. Returns how many entries were
// given; nothing happens in any other case.
int GiveProgramPlacesToStarter();

}  // namespace velno
