// Parsing of the partition listing, device links and df lines, and what the
// drive panel shows for a record.
#include <gtest/gtest.h>

#include "drives/drive_parse.h"
#include "drives/drive_show.h"

namespace velno {
namespace {

// fdisk of util-linux 2.38 ("... bytes, N sectors") with a tenth partition.
const char* kListing =
    "Disk /dev/sdb: 7.48 GiB, 8032092160 bytes, 15687680 sectors\n"
    "Disk model: DataTraveler 3.0\n"
    "Units: sectors of 1 * 512 = 512 bytes\n"
    "Disklabel type: dos\n"
    "\n"
    "Device     Boot    Start      End  Sectors  Size Id Type\n"
    "/dev/sdb1  *        2048  4196351  4194304    2G  c W95 FAT32 (LBA)\n"
    "/dev/sdb2        4196352 15687679 11491328  5.5G  5 Extended\n"
    "/dev/sdb10       4198400  4300799   102400   50M  b W95 FAT32\n"
    "\n"
    "Disk /dev/sdc: 16 GiB, 17179869184 bytes, 33554432 sectors\n"
    "Device     Boot Start      End  Sectors Size Id Type\n"
    "/dev/sdc1        2048    40959    38912  19M 83 Linux\n"
    "/dev/sdc10      43008    81919    38912  19M  c W95 FAT32 (LBA)\n"
    "/dev/sdc2       81920 33554431 33472512  16G  7 HPFS/NTFS/exFAT\n"
    "\n"
    "Disk /dev/sdd: 8 GiB, 8589934592 bytes, 16777216 sectors\n"
    "Device     Boot Start      End  Sectors Size Id Type\n"
    "/dev/sdd1        2048 16777215 16775168   8G  7 HPFS/NTFS/exFAT\n"
    "\n"
    "Disk /dev/nvme0n1: 477 GiB, 512110190592 bytes, 1000215216 sectors\n"
    "Device           Start       End   Sectors  Size Type\n"
    "/dev/nvme0n1p1    2048   1050623   1048576  512M EFI System\n"
    "/dev/mmcblk0p1    2048   1050623   1048576  512M  c W95 FAT32 (LBA)\n"
    "/dev/sdaa1        2048   1050623   1048576  512M  c W95 FAT32 (LBA)\n";

// The listed partitions are sdb1 and sdaa1, both typed FAT32, in listing order; sdb10 and sdc10
// are FAT32 too but are not partition 1, and the nvme and mmcblk entries stay out as well. The
// true flag also lets in sdd1, typed HPFS/NTFS/exFAT, while sdc1, typed Linux, is left out either
// way.
TEST(DriveListing, ListsOnlyFirstPartitionsByWholeName) {
  EXPECT_EQ(FdiskCandidates(kListing, false), (std::vector<std::string>{"/dev/sdb1", "/dev/sdaa1"}));
  EXPECT_EQ(FdiskCandidates(kListing, true), (std::vector<std::string>{"/dev/sdb1", "/dev/sdd1", "/dev/sdaa1"}));
  EXPECT_TRUE(FdiskCandidates("", false).empty());
}

// sdb1 takes its size from the byte count on its own disk line (8032092160), not from the GiB
// figure or the sector count, and takes FAT32 from its type column.
TEST(DriveListing, RecordTakesItsOwnLinesAndTheByteCount) {
  USB_info b;
  b.DeviceUSB = "/dev/sdb1";
  ApplyFdiskListing(kListing, b);
  EXPECT_EQ(b.SpazioTotaleUsb, 8032092160.0);
  EXPECT_EQ(b.FileSystem, "FAT32");

  USB_info ten;  // partition 10 keeps its own type and its disk's size
  ten.DeviceUSB = "/dev/sdc10";
  ApplyFdiskListing(kListing, ten);
  // The sdc block also holds sdc1, typed Linux, and sdc2, typed NTFS, so FAT32 shows that
  // partition 10 read its own line; its size is the whole disk's 17179869184 bytes, not its 19M.
  EXPECT_EQ(ten.FileSystem, "FAT32");
  EXPECT_EQ(ten.SpazioTotaleUsb, 17179869184.0);

  USB_info ntfs;
  ntfs.DeviceUSB = "/dev/sdd1";
  ApplyFdiskListing(kListing, ntfs);
  // The type HPFS/NTFS/exFAT is reduced to the single word NTFS.
  EXPECT_EQ(ntfs.FileSystem, "NTFS");
}

TEST(DriveListing, DiskLineBytesInBothForms) {
  // The older form ends at "bytes" and the newer one adds a sector count; both give the number
  // just before "bytes", and a non-number there gives -1.
  EXPECT_EQ(DiskLineBytes("Disk /dev/sdb: 8012 MB, 8012390400 bytes"), 8012390400.0);
  EXPECT_EQ(DiskLineBytes("Disk /dev/sdb: 7.48 GiB, 8032092160 bytes, 15687680 sectors"), 8032092160.0);
  EXPECT_EQ(DiskLineBytes("Disk /dev/sdb: 7.48 GiB, many bytes"), -1);
}

TEST(DriveListing, FileSystemWordAndDisks) {
  // In these cases the kept word is FAT32 or NTFS when the type names one, and otherwise the last
  // word, as "EFI System" gives "System".
  EXPECT_EQ(FileSystemWord("W95 FAT32 (LBA)"), "FAT32");
  EXPECT_EQ(FileSystemWord("HPFS/NTFS/exFAT"), "NTFS");
  EXPECT_EQ(FileSystemWord("Linux"), "Linux");
  EXPECT_EQ(FileSystemWord("EFI System"), "System");
  // Names with a digit before "p" (nvme0n1p1, mmcblk0p12, loop3p1) lose the "pN" suffix; the
  // others lose their trailing digits, so sdb10 gives sdb.
  EXPECT_EQ(DiskOfPartition("/dev/sdb1"), "/dev/sdb");
  EXPECT_EQ(DiskOfPartition("/dev/sdb10"), "/dev/sdb");
  EXPECT_EQ(DiskOfPartition("/dev/nvme0n1p1"), "/dev/nvme0n1");
  EXPECT_EQ(DiskOfPartition("/dev/mmcblk0p12"), "/dev/mmcblk0");
  EXPECT_EQ(DiskOfPartition("/dev/loop3p1"), "/dev/loop3");
  // Rejected names: a partition other than 1 (10, 2, 0), the nvme "p1" form, a name with no
  // letters before the digit, and a name outside /dev.
  for (const char* no : {"/dev/sdb10", "/dev/sdb2", "/dev/nvme0n1p1", "/dev/sdb0", "/dev/sd1", "sdb1"})
    EXPECT_FALSE(IsFirstPartitionName(no)) << no;
  // Two-letter disk names such as sdaa count, as well as sdb and vda.
  for (const char* yes : {"/dev/sdb1", "/dev/vda1", "/dev/sdaa1"}) EXPECT_TRUE(IsFirstPartitionName(yes)) << yes;
}

TEST(DriveLinks, ByIdNameGivesBusModelAndSerial) {
  USB_info r;
  // The link splits into the bus (before the first dash), the model (underscores become spaces)
  // and the serial (after the last underscore), and "-0:0-part1" is dropped.
  ApplyByIdName("usb-Kingston_DataTraveler_3.0_60A44C3FACC9-0:0-part1", r);
  EXPECT_EQ(r.BusType, "usb");
  EXPECT_EQ(r.ModelUSB, "Kingston DataTraveler 3.0");
  EXPECT_EQ(r.SerialPNP, "60A44C3FACC9");
  // With no underscore, the single word is both the model and the serial; r is reused, so each
  // call overwrites the previous fields.
  ApplyByIdName("ata-SAMSUNG-part1", r);
  EXPECT_EQ(r.BusType, "ata");
  EXPECT_EQ(r.ModelUSB, "SAMSUNG");
  EXPECT_EQ(r.SerialPNP, "SAMSUNG");
  // With no dash, the whole name becomes the bus and the model is emptied.
  ApplyByIdName("nodash", r);
  EXPECT_EQ(r.BusType, "nodash");
  EXPECT_EQ(r.ModelUSB, "");
  // Escaped bytes such as \x20 in a link name are turned back into characters.
  EXPECT_EQ(DecodeLinkName("MY\\x20USB"), "MY USB");
}

TEST(DriveMountState, DfLineGivesMountPointAndFreeBytes) {
  USB_info r;
  const char* df =
      "Filesystem     1024-blocks  Used Available Capacity Mounted on\n"
      "/dev/sdb1          3930264  1048   3929216       1% /media/user/MY  DRIVE\n";
  // The mount point is everything after the Capacity column, with the double space kept; the free
  // space is the Available 1024-byte blocks times 1024.
  EXPECT_TRUE(ReadMountInfo(df, "/dev/sdb1", r));
  EXPECT_EQ(r.MountPoint, "/media/user/MY  DRIVE");
  EXPECT_EQ(r.SpazioLiberoUsb, 3929216.0 * 1024);
  USB_info none;
  // A line for another device gives false.
  EXPECT_FALSE(ReadMountInfo("udev 100 0 100 0% /dev\n", "/dev/sdb1", none));
  EXPECT_FALSE(ReadMountInfo(df, "/dev/sdb", none));  // the disk is not its partition
  // A failed read leaves the record's mount point empty.
  EXPECT_EQ(none.MountPoint, "");
  USB_info dash;
  // Dashes in the number columns still match the device, and they give zero free bytes.
  EXPECT_TRUE(ReadMountInfo("/dev/sdb1 - - - - /mnt/VELNO\n", "/dev/sdb1", dash));
  EXPECT_EQ(dash.SpazioLiberoUsb, 0);
}

TEST(DrivePanel, UsageBarAroundOneMebibyte) {
  // The maximum is the total divided by 1000 (8000000000 gives 8000000). Used space below one MiB
  // shows as 0, and the total shows as 8e9/2^30 = 7.45 Gb.
  UsageBarState below = UsageBar(8000000000, 1048575);
  EXPECT_EQ(below.position, 0);
  EXPECT_EQ(below.maximum, 8000000);
  EXPECT_EQ(below.hint, "0/7.45 Gb");
  UsageBarState at = UsageBar(8000000000, 1048576);
  // At exactly 1048576 bytes, the position is 1048.576 rounded to 1049, and the used text becomes
  // 1.00 Mb.
  EXPECT_EQ(at.position, 1049);
  EXPECT_EQ(at.hint, "1.00 Mb/7.45 Gb");
  EXPECT_EQ(UsageBar(2500, 0).maximum, 2);   // 2.5 rounds to even
  // 3.5 also goes to the even 4, so halves are not always rounded up and not always rounded down.
  EXPECT_EQ(UsageBar(3500, 0).maximum, 4);
}

TEST(DrivePanel, DisplayOfARecord) {
  USB_info r;
  r.DeviceUSB = "/dev/sdb1";
  r.SpazioTotaleUsb = 8e9;
  r.SpazioLiberoUsb = 7e9;
  r.BusType = "USB";
  r.ModelUSB = "Velno Stick";
  // The result is Green because 6999999999 is below the 7e9 free bytes; drive_used is the total
  // minus the free space, 8e9 − 7e9 = 1e9.
  DriveDisplay d = ComputeDriveDisplay(r, 6999999999);
  // An empty LabelUSB is shown as "No Label".
  EXPECT_EQ(d.fields.label, "No Label");
  EXPECT_EQ(d.caption, "USB= Velno Stick");
  EXPECT_EQ(d.colour, DriveSpaceColour::Green);
  EXPECT_EQ(d.drive_used, 1000000000);
  // 7000000001 exceeds the free space, so the colour turns Red.
  EXPECT_EQ(ComputeDriveDisplay(r, 7000000001).colour, DriveSpaceColour::Red);
  // The bus "ata" gives the "Hard Disk=" caption, and a label that is set is shown as it is.
  r.BusType = "ata";
  r.LabelUSB = "DATA";
  d = ComputeDriveDisplay(r, 0);
  EXPECT_EQ(d.caption, "Hard Disk= Velno Stick");
  EXPECT_EQ(d.fields.label, "DATA");
}

}  // namespace
}  // namespace velno
