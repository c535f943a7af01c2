// Two steps of the creation job's extraction: Extra items that are not built
// through an install script are copied whole (into Extra/ of the tree, or, for
// AutoMenu items, into the AutoMenu tree _ISO_/ taken from the tools
// archive), and every item installed on a drive gets its uninstall record in
// VELNO/_uninstall (creation/uninstall_record.h). Creation thread only; the
// window is reached through the job's events.
#pragma once

#include <string>

#include "core/software.h"
#include "creation/job_context.h"

namespace velno {

// The AutoMenu tree of the tools archive and its enciphered menu file.
inline constexpr const char* kAutoMenuTree = "_ISO_";
inline constexpr const char* kAutoMenuCoded = "_ISO_/BOOT/VELNO.cod";
inline constexpr const char* kAutoMenuPlain = "_ISO_/BOOT/VELNO.EXT";

// Whether the item's image is copied whole onto a drive (an Extra item that
// is neither derived nor a useful program), and the file it becomes there,
// below the drive's root ("Extra/<name>", or "_ISO_/<name>" for AutoMenu).
bool CopiedWholeOnDrive(const Software& item);
std::string ExtraImageFileOf(const Software& item);

// The ID of another item to which the drive's uninstall record gives the
// file that item's image becomes (compared ignoring case, as on FAT32): an
// item the drive's inventory lists, or one whose job stopped before the
// inventory listed it. "" when the file is nobody's or this item's own. The
// image copied there would replace the other item's, whose entry would then
// start it.
std::string DriveHolderOfExtraImage(const std::string& drive_root, const Software& item);

// Copies one Extra image into <tree root>Extra/; true when it is copied. An
// image that is missing, no regular file or empty, a link that its owner
// could not follow (the link rule of create::OpenedImage; the copy reads the
// file that was opened and checked) and a copy that fails are failures of the
// job's current item (CreateJob::ImageFailed): the job ends unbuilt.
bool CopyExtraISO(CreateJob& job, const std::string& image);

// Takes the AutoMenu tree out of the tools archive into the tree root, turns
// its VELNO.cod into the plain VELNO.EXT (each line deciphered with the
// AutoMenu key, its first character dropped) and copies one AutoMenu image
// into <tree root>_ISO_/. Failures as for CopyExtraISO; an archive that 7z
// cannot extract (status 2 or more) fails the item too.
bool CopyExtraAutoMenu(CreateJob& job, const std::string& image);

// Records every folder of the item's "Uninstall" rules on the drive (USB
// jobs only). Called for items that the drive's inventory does not list: a
// folder that a stopped job already counted for the item is not counted again.
void AddUninstallRecords(CreateJob& job, const Software& item);

// Records one folder of one item in <root>VELNO/_uninstall (occurrence: see
// RecordUninstallFolder); in a USB job without direct extraction the record is
// also copied into the working tree, so that the tree's later copy onto the
// drive brings the same content.
void WriteUninstallRecord(CreateJob& job, const std::string& root, const std::string& folder, const std::string& id,
                          const std::string& image_name, int occurrence = 1);

// Right after the drive's inventory is written (USB jobs): the items it lists
// lose their pending marks in the record (and in the tree's copy). Throws
// InventoryError or IniError when the inventory or the record cannot be read
// or written.
void SettleUninstallRecords(CreateJob& job);

}  // namespace velno
