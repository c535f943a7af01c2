// Parsing of what the drive scan reads: the partition listing of fdisk, the
// device link folders, and df's line for a device.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "drives/usb_info.h"

namespace velno {

// The blank-separated words of a line (runs of blanks and tabs count as one).
std::vector<std::string> Words(std::string_view line);

// The file-system word of a partition-type text as a user reads it: any text
// holding "FAT32" is "FAT32", any holding "NTFS" is "NTFS", otherwise its last
// word ("" for an empty text).
std::string FileSystemWord(std::string_view type_text);

// The file-system name a user reads, from what a probe of the file system
// itself gives (blkid's TYPE and VERSION, lsblk's FSTYPE and FSVER): vfat is
// its FAT version ("FAT32", "FAT16", "FAT12"), ntfs is "NTFS", exfat is
// "exFAT", any other type stays as given ("ext4"). "" when the type is empty,
// and for vfat of no known version (the type text then counts).
std::string FileSystemName(std::string_view type, std::string_view version);

// True for the first partition of a disk of the sd/hd/vd kind (/dev/ followed
// by letters and "1", e.g. /dev/sdb1, /dev/sdaa1), the partitions the drive
// box lists. /dev/sdb10, /dev/sdb2, NVMe, MMC and loop partitions are not.
bool IsFirstPartitionName(std::string_view device);

// The whole disk of a partition: trailing digits removed, and the "p" before
// them for names that end in a digit ("/dev/sdb10" -> "/dev/sdb",
// "/dev/nvme0n1p1" -> "/dev/nvme0n1", "/dev/mmcblk0p2" -> "/dev/mmcblk0").
std::string DiskOfPartition(std::string_view device);

// The drive-box candidates of an fdisk -l listing, in listing order: partition
// lines whose device is a first partition (IsFirstPartitionName) and whose
// type text reads FAT32 (or NTFS when ntfs is set). Each device appears once.
std::vector<std::string> FdiskCandidates(std::string_view listing, bool ntfs);

// Fills SpazioTotaleUsb (the byte count of the disk's "Disk ...:" line) and
// FileSystem (from the partition's own line) of the record whose DeviceUSB is
// set. Lines that do not match leave the fields as they were.
void ApplyFdiskListing(std::string_view listing, USB_info& rec);

// The byte count of a "Disk /dev/x: ..., N bytes, ..." line; -1 when the line
// carries none.
double DiskLineBytes(std::string_view line);

// Decodes the \xHH escapes that device link names carry ("MY\x20USB").
std::string DecodeLinkName(std::string_view name);

// Fills BusType, ModelUSB and SerialPNP from a by-id link name such as
// "usb-Velno_Test_Disk_0123-0:0-part1". A name without "-" gives its whole text
// as BusType and leaves the other two empty.
void ApplyByIdName(std::string_view link_name, USB_info& rec);

// Reads df -P output: when a line's first word is the device, sets MountPoint
// (the rest of the line after the fifth column, so blanks in it are kept) and
// SpazioLiberoUsb (available 1-KiB blocks times 1024, 0 when no whole number)
// and returns true. A later matching line overwrites an earlier one.
bool ReadMountInfo(std::string_view df_output, const std::string& device, USB_info& rec);

}  // namespace velno
