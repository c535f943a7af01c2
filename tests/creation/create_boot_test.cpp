/*
 * Tests three boot-record helpers. SplitPartitionDevice splits a partition device path into its
 * disk and partition number. CheckBootRecord reports what a 512-byte first sector lacks for a
 * given partition, and MendBootRecord rewrites that sector. Sector builds the sample sectors using
 * the classic MBR layout: boot code in bytes 0–439, the disk signature from 440, four 16-byte
 * entries from 446, and 55 AA at 510.
 */
#include <gtest/gtest.h>

#include "creation/create_job.h"

namespace velno {
namespace {

TEST(CreateBootRecord, PartitionDevicesNameTheirDisk) {
  // ok says whether the split must succeed; disk and number are checked only when it does.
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
      {"", false, "", 0},                          {"/dev/sdb99999999999999999999", false, "", 0},
  };
  for (const Case& c : cases) {
    std::string disk;
    int number = 0;
    // Streaming the partition name makes a failure name its case, since all cases share one loop.
    EXPECT_EQ(SplitPartitionDevice(c.partition, &disk, &number), c.ok) << c.partition;
    if (c.ok) {
      EXPECT_EQ(disk, c.disk) << c.partition;
      EXPECT_EQ(number, c.number) << c.partition;
    }
  }
}

// A first sector with the 55 AA signature, four entries of the given types
// and status bytes, and boot code when `code` is set.
std::string Sector(const std::string& types, const std::string& status, bool code) {
  std::string sector(512, '\0');
  // A nonzero byte inside the first 440 bytes is what marks the sector as having boot code.
  if (code) sector[100] = '\x33';
  sector[440] = '\x12';  // the disk signature
  for (size_t n = 0; n < 4; ++n) {
    // Within each 16-byte entry, the status byte sits at offset 0, the type at offset 4 and the
    // start sector at offset 8.
    sector[446 + 16 * n] = status[n];
    sector[446 + 16 * n + 4] = types[n];
    // Each entry starts at n + 1, giving it a nonzero start sector.
    sector[446 + 16 * n + 8] = static_cast<char>(n + 1);  // a start sector
  }
  sector[510] = '\x55';
  sector[511] = '\xAA';
  return sector;
}

TEST(CreateBootRecord, OnlyMissingBootCodeOrActiveMarksAreMended) {
  const std::string fat("\x0c\x83\0\0", 4), none("\0\0\0\0", 4);
  const std::string first("\x80\0\0\0", 4), second("\0\x80\0\0", 4), both("\x80\x80\0\0", 4);
  struct Case {
    const char* what;
    std::string sector;
    int number;
    bool mbr, gpt, boot_code, active;
  } cases[] = {
      {"bare table", Sector(fat, none, false), 2, true, false, true, true},
      {"sound", Sector(fat, second, true), 2, true, false, false, false},
      {"another partition active", Sector(fat, second, true), 1, true, false, false, true},
      {"two active", Sector(fat, both, true), 1, true, false, false, true},
      {"GPT protective", Sector(std::string("\xee\0\0\0", 4), none, false), 1, true, true, false, false},
      {"GPT protective, second entry", Sector(std::string("\x0c\xee\0\0", 4), first, true), 1, true, true,
       false, false},
      {"no signature", Sector(fat, none, false).substr(0, 510) + std::string(2, '\0'), 1, false, false, false,
       false},
      {"short", "short", 1, false, false, false, false},
  };
  for (const Case& c : cases) {
    // The number is 1-based: in "another partition active", entry 2 is marked but number 1 is
    // asked for, so active is still needed.
    BootRecordNeeds n = CheckBootRecord(c.sector, c.number);
    EXPECT_EQ(n.mbr, c.mbr) << c.what;
    EXPECT_EQ(n.gpt, c.gpt) << c.what;
    EXPECT_EQ(n.boot_code, c.boot_code) << c.what;
    EXPECT_EQ(n.active, c.active) << c.what;
  }
}

TEST(CreateBootRecord, MendingKeepsTheTableAndLeavesOneActiveEntry) {
  // Entries 1 and 3 start active and there is no boot code.
  const std::string sector = Sector(std::string("\x0c\x83\x07\0", 4), std::string("\x80\0\x80\0", 4), false);
  const std::string code(440, '\xfa');
  const std::string mended = MendBootRecord(sector, 2, code);
  ASSERT_EQ(mended.size(), 512u);
  EXPECT_EQ(mended.substr(0, 440), code);
  EXPECT_EQ(mended.substr(440, 6), sector.substr(440, 6)) << "disk signature";
  for (int n = 0; n < 4; ++n) {
    // Index 1 is partition 2, the only entry that must end up with 0x80.
    EXPECT_EQ(static_cast<unsigned char>(mended[446 + 16 * n]), n == 1 ? 0x80 : 0x00) << "entry " << n + 1;
    EXPECT_EQ(mended.substr(446 + 16 * n + 1, 15), sector.substr(446 + 16 * n + 1, 15)) << "entry " << n + 1;
  }
  EXPECT_EQ(mended.substr(510), sector.substr(510));
  // Once mended, the sector needs no further active mark for partition 2.
  EXPECT_FALSE(CheckBootRecord(mended, 2).active);
  // Without boot code to give, the sector's own stays.
  EXPECT_EQ(MendBootRecord(sector, 2, "").substr(0, 440), sector.substr(0, 440));
}

}  // namespace
}  // namespace velno
