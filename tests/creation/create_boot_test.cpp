#include <gtest/gtest.h>

#include "creation/create_job.h"

namespace velno {
namespace {

TEST(CreateBootRecord, PartitionDevicesNameTheirDisk) {
  struct Case {
    const char* partition;
    bool ok;
    const char* disk;
    int number;
  } cases[] = {
      {"/dev/sdb1", true, "/dev/sdb", 1},          {"/dev/sdc4", true, "/dev/sdc", 4},
      {"/dev/loop3p1", true, "/dev/loop3", 1},     {"/dev/nvme0n1p2", true, "/dev/nvme0n1", 2},
      {"/dev/mmcblk0p1", true, "/dev/mmcblk0", 1}, {"/dev/sdb", false, "", 0},
      {"/dev/loop3", false, "", 0},                {"/dev/sdb5", false, "", 0},  // a logical partition
      {"", false, "", 0},
  };
  for (const Case& c : cases) {
    std::string disk;
    int number = 0;
    EXPECT_EQ(SplitPartitionDevice(c.partition, &disk, &number), c.ok) << c.partition;
    if (c.ok) {
      EXPECT_EQ(disk, c.disk) << c.partition;
      EXPECT_EQ(number, c.number) << c.partition;
    }
  }
}

TEST(CreateBootRecord, OnlyMissingBootCodeOrActiveMarkIsMended) {
  std::string sector(512, '\0');
  sector[510] = '\x55';
  sector[511] = '\xAA';
  BootRecordNeeds n = CheckBootRecord(sector, 2);
  EXPECT_TRUE(n.mbr && n.boot_code && n.active);

  sector[100] = '\x33';                  // some boot code
  sector[446 + 16] = '\x80';             // partition 2 active
  n = CheckBootRecord(sector, 2);
  EXPECT_FALSE(n.boot_code);
  EXPECT_FALSE(n.active);
  EXPECT_TRUE(CheckBootRecord(sector, 1).active);

  sector[511] = '\0';  // no partition table: nothing is touched
  n = CheckBootRecord(sector, 2);
  EXPECT_FALSE(n.mbr || n.boot_code || n.active);
  EXPECT_FALSE(CheckBootRecord("short", 1).mbr);
}

}  // namespace
}  // namespace velno
