// The drive scan: lists the partitions (fdisk -l as root), picks the drive-box
// candidates, and fills one USB_info per candidate from the listing, the device
// link folders and df, mounting an unmounted partition at the first free
// /mnt/VELNO folder. Runs on the GUI thread and waits for its commands.
#pragma once

#include <string>
#include <vector>

#include "drives/usb_info.h"

namespace velno {

// The partition listing (fdisk -l, run as root, in the C locale); "" when it
// could not run.
std::string ReadPartitionListing();

// Reads df for the device (df -P, C locale) into the record; true when the
// device is mounted.
bool ReadDeviceMountState(const std::string& device, USB_info& rec);

// The name of the link in `folder` that points at the device (its target's
// last part equals the device's name); "" when none. Links are taken in name
// order and the last match wins, except that "wwn-" links count only when no
// other link matches.
std::string FindDeviceLink(const std::string& folder, const std::string& device);

// Mounts the device at the first free mount folder (creating the folder as
// root, mode 0755) with the options umask=0,uid=nobody. Returns the folder.
std::string MountAtFreePoint(const std::string& device);

// Fills the record of one device. With an empty listing, the partitions are
// listed afresh. Mounts the partition when it is not mounted.
USB_info LoadDriveInfo(const std::string& device, const std::string& listing);

// The records of the drive-box items, in order.
std::vector<USB_info> LoadUSBInfo(const std::vector<std::string>& devices, const std::string& listing = {});

}  // namespace velno
