// The main program's side of the boot-time companion's files on a drive:
// the companion configuration boot/ZAM_kes.xml rebuilt from the drive's
// inventory, the Windows boot names given back to the installer that holds
// the standard ones, the entries file's line decoder, and the removal of one
// installer's lines from the entries file boot/ZAM_KES_EFI.COM.
//
// Everything here reads files that lie on the user's drive, so nothing they
// hold is trusted: a name read from the configuration must be one path
// component ("efi/" and one component for the UEFI folder), a rename never
// replaces an existing entry, and folders are opened without following links.
// The drive is FAT32, whose names ignore case; existing names are therefore
// looked up ignoring case, so the code behaves the same on a test folder.
//
// All of this runs on the GUI thread (the removal job calls
// RemoveEntriesFileLines on its worker thread).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "core/software.h"

namespace velno {

// The entries file and state file places below the drive root.
inline constexpr std::string_view kCompanionConfig = "ZAM_kes.xml";      // in boot/
inline constexpr std::string_view kEntriesFile = "ZAM_KES_EFI.COM";      // in boot/
inline constexpr std::string_view kStateFile = "KESTRUN.COM";            // in boot/
// Where the first switch puts a boot/BCD that another item left in the tree
// before an installer's own store takes that name; the restore of the names
// puts it back.
inline constexpr std::string_view kBcdAside = "BCD.VELNO-OLD";                // in boot/
// The switch's record that it put a store aside under kBcdAside (a file of
// its own beside the state file, which the companion rewrites with its three
// names only): the restore of the names puts back only a store so recorded.
inline constexpr std::string_view kBcdAsideRecord = "BCD.VELNO-OLD.rec";      // in boot/
// The state file's reset form: it names no installer.
inline constexpr std::string_view kStateFileReset = "kestrun file configuration\r\n";

// A line of the entries file decoded through the companion's own byte
// transform (Kestrun/kes_codec.h): one character per pair of stored
// characters, an odd last character ignored.
std::string DecodeHexLine(std::string_view line);

// Whether a decoded entry holds an "ID:" token whose value is exactly id
// (tokens separated by blanks; the companion's comparison).
bool EntryHasId(std::string_view decoded, std::string_view id);

// Rebuilds <root>boot/ZAM_kes.xml (enciphered with DataKey) from the drive's
// inventory <root>VELNO/software.xml. root ends with "/". False, with the
// reason in the daily log, when the inventory could not be read or the file
// could not be written; without an inventory the old file stays and the
// result is true.
bool WriteCompanionConfig(const std::string& root);

// The companion entry of that ID in the configuration file (ID, Name,
// DirEstrazione, NomeBCD, NomeSoftware = "efi/<folder>"); every field empty
// when the file is missing, does not decipher to a document or has no such
// entry. With duplicates the later element wins for the fields it holds.
SoftwarePtr ReadCompanionEntry(const std::string& path, const std::string& id);

// The installer ID that the recovery file names: of every line holding "ID"
// (any case), its second "|"-separated part; the last such line wins. A line
// without a second part is skipped. "" when none qualifies.
std::string ReadRecoveryId(const std::string& path);

// Whether some line of the recovery file that holds "ID" (any case) has id
// as its second "|"-separated part (exact).
bool RecoveryFileNamesId(const std::string& path, const std::string& id);

// Renames folder/from to folder/to. to must be one path component; an
// existing to is never replaced. False, with the reason in error, otherwise.
bool RenameNoReplaceIn(const std::string& folder, const std::string& from, const std::string& to,
                       std::string* error = nullptr);

// Gives the installer that holds the standard names (sources/recovery.txt)
// its own names back: Boot/BCD (only when the state file boot/KESTRUN.COM
// names the installer's store as the one there), sources and EFI/microsoft
// are renamed to the names the configuration lists for it, the store that the
// first switch recorded as put aside (boot/BCD.VELNO-OLD) becomes Boot/BCD
// again, then the state file, when present, is reset. A refused or failed
// rename is logged and the others still run.
void RestoreWindowsBootNames(const std::string& root);

// The removal's edit of the entries file.
class EntriesFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// When <root>boot/ZAM_KES_EFI.COM exists: every line whose decoded text holds
// the ID's "ID:" token is dropped, the other lines follow the content of a
// stale boot/_ZAM_KES_EFI.COM (kept, as the companion tool leaves it), each
// ended by LF; the old file becomes boot/ZAM_KES_EFI.COM.OLD (one generation).
// Returns false when there is no entries file. Throws EntriesFileError when
// the file cannot be read, written or renamed (the drive then keeps its old
// entries file).
bool RemoveEntriesFileLines(const std::string& root, const std::string& id);

// The name of an entry of folder whose name equals name ignoring ASCII case
// (an exact match first); "" when there is none. Links count as entries.
std::string FindNameNoCase(const std::string& folder, const std::string& name);
// One path component: not empty, not "." or "..", no "/", "\" or NUL.
bool IsSingleComponent(std::string_view name);

}  // namespace velno
