// Windows installers and Windows PE systems on the drive: the drive's list of
// Windows PE entries VELNO/softwareWIN.xml, the first switch of the Windows
// boot names with its state file boot/KESTRUN.COM, and the boot-sector step.
//
//   <ISOs><software ID="..."><namePE/><device/><identifier/></software>...</ISOs>
#pragma once

#include <string>

#include "core/software.h"
#include "creation/job_context.h"

namespace velno {

inline constexpr const char* kSoftwareWinFile = "VELNO/softwareWIN.xml";

// True when <root>VELNO/softwareWIN.xml exists and lists at least one entry.
// Throws InventoryError when it cannot be parsed.
bool ReadSoftwareWinXml(const std::string& root);
// Appends an entry unless one with the ID exists; the file is written in
// every case. Throws InventoryError when it cannot be read or written.
void AddSoftwareWinEntry(const std::string& root, const std::string& id, const std::string& device,
                         const std::string& identifier, const std::string& name_pe);

// The first switch of a companion installer in the tree (tree_root ends with
// "/"): unless the tree holds sources/, its boot store, installer folder and
// UEFI folder take the standard names boot/BCD, sources and efi/microsoft,
// and boot/KESTRUN.COM records the names they had (a line "<KEY>:NotFound"
// for each rename that did not happen). A boot/BCD of another item goes aside
// as boot/BCD.VELNO-OLD (RestoreWindowsBootNames puts it back); when it cannot,
// the installer's store keeps its own name. Names that leave the tree are refused
// with a log line. The record is written whole or not at all; when it cannot
// be written the renames are undone (the tree keeps its own names) and
// std::system_error is thrown.
void FirstWindowsSwitch(const std::string& tree_root, const Software& item);

// The Windows boot-sector tool cannot run on this system: the step logs its
// lines and runs nothing.
void RunBootSect(const std::string& drive);

}  // namespace velno
