// The record of one drive partition that the drive scan found. The scan is the
// only code that creates and fills these records; everything else reads them
// (the drive service hands out the chosen one).
#pragma once

#include <string>

namespace velno {

struct USB_info {
  std::string LabelUSB;         // volume label ("" when the file system has none)
  std::string MountPoint;       // mount folder without a trailing "/"; "" when not mounted
  std::string DeviceUSB;        // the partition device, e.g. /dev/sdb1 (whole name)
  std::string SerialUSB;        // file-system UUID
  std::string FileSystem;       // "FAT32", "NTFS", or the tail word of the partition type text
  std::string ModelUSB;         // vendor and model from the by-id link name
  double SpazioTotaleUsb = 0;   // size of the whole disk in bytes (0 when not found)
  double SpazioLiberoUsb = 0;   // free bytes of the mounted file system (0 when unknown)
  std::string BusType;          // first "-" part of the by-id link name ("usb", "ata", ...)
  std::string SerialPNP;        // hardware serial from the by-id link name
};

}  // namespace velno
