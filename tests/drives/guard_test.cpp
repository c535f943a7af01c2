// The drive guard and the drive scan's mends on real partition tables: which
// mounts keep a partition from being formatted, hidden hard disks, the file
// system read from the file system itself, and the persistence-file checks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>

#include "core/globals.h"
#include "core/root.h"
#include "core/settings.h"
#include "drives/controller.h"
#include "drives/drive_parse.h"
#include "drives/drive_scan.h"
#include "drives/format.h"
#include "drives/tools.h"
#include "fakes.h"
#include "world.h"

namespace velno {
namespace {

using test::DriveWorld;
using test::WorldDisk;

// Builds a 32 MB disk with a single bootable 24 MiB DOS partition of the given type. fat lists the
// partitions to format FAT32 with their labels, and by_id is the disk's by-id name; sdy's ata-
// name marks the disk HideHD hides below.
WorldDisk Disk(const std::string& alias, const std::string& type, std::map<int, std::string> fat,
               const std::string& by_id) {
  WorldDisk d;
  d.alias = alias;
  d.sfdisk = "label: dos\n,24M," + type + ",*\n";
  d.size_mb = 32;
  d.fat = std::move(fat);
  d.by_id = by_id;
  return d;
}

// sdz: a USB stick with FAT32; sdy: an internal disk with a FAT32 first
// partition; sdx: a USB disk of type 7 holding exFAT (made once the world
// stands); sdw: a USB stick whose FAT32 partition holds no file system yet.
class SlowDriveMends : public test::ProgramFolderTest {
 protected:
  // The test is skipped when the disk world or mkfs.exfat is unavailable. sdx gets its exFAT file
  // system only after the world stands, because its fat map is empty.
  void SetUp() override {
    ProgramFolderTest::SetUp();
    std::string why;
    if (!test::WorldAvailable(&why)) GTEST_SKIP() << why;
    if (test::Sh("command -v mkfs.exfat", false).empty()) GTEST_SKIP() << "mkfs.exfat (exfatprogs) missing";
    world_ = std::make_unique<DriveWorld>(
        std::vector<WorldDisk>{Disk("sdz", "c", {{1, "VELNOTEST"}}, "usb-Velno_Stick_0001-0:0"),
                               Disk("sdy", "c", {{1, "INTERNAL"}}, "ata-Velno_Internal_42"),
                               Disk("sdx", "7", {}, "usb-Velno_Big_0003-0:0"),
                               Disk("sdw", "c", {}, "usb-Velno_Blank_0004-0:0")},
        dir_.path());
    ASSERT_TRUE(world_->ok()) << world_->error();
    test::Sh("mkfs.exfat -L EXKEY /dev/sdx1 >/dev/null");
  }
  // The controller goes first, while the world's disks still exist, and the world goes before the
  // program folder it was built in.
  void TearDown() override {
    controller_.reset();
    world_.reset();
    ProgramFolderTest::TearDown();
  }
  // The controller is built on first use, after SetUp has built the world, and the same one is
  // reused for the rest of the test.
  DriveController& Controller() {
    if (!controller_) controller_ = std::make_unique<DriveController>(view_, events_);
    return *controller_;
  }
  // Looks in the controller's last scan and returns nullptr when the device was not listed.
  const USB_info* Drive(const std::string& device) {
    for (const USB_info& d : Controller().Drives())
      if (d.DeviceUSB == device) return &d;
    return nullptr;
  }

  test::ToolsGuard tools_guard_;
  test::ScriptedUi ui_;
  test::RecordingView view_;
  test::RecordingEvents events_;
  std::unique_ptr<DriveWorld> world_;
  std::unique_ptr<DriveController> controller_;
};

// Writes a mount table and swap list for each case and asks whether /dev/sdz1 may not be
// formatted. Mounts at drive mount points are allowed, including an escaped space. Any other
// mount, including a second mount beside an allowed one, is refused, as is a swap entry or a
// missing or empty table.
TEST_F(SlowDriveMends, GuardRefusesEveryMountButTheDriveMountPoints) {
  struct stat st {};
  ASSERT_EQ(::stat("/dev/sdz1", &st), 0);
  // The device's major:minor text, for the case whose mount line names an alias device but carries
  // the real number in its third field.
  const std::string number = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
  // A root mount on another device keeps the table non-empty in the cases that must not be refused
  // for emptiness.
  const std::string root = "30 1 254:0 / / rw - ext4 /dev/vda rw\n";
  auto by_name = [](const std::string& point) { return "40 30 0:99 / " + point + " rw - vfat /dev/sdz1 rw\n"; };
  struct Case {
    std::string mountinfo;  // "-" = no such file
    std::string swaps;      // "-" = no such file
    bool refused;
  } cases[] = {
      {root, "", false},                                            // not mounted
      {root + by_name("/mnt/VELNO"), "", false},
      {root + by_name("/mnt/VELNO12"), "", false},
      {root + by_name("/media/ann/KEY"), "", false},
      {root + by_name("/run/media/ann/MY\\040KEY"), "", false},
      {root + "41 30 0:98 / /srv rw - ext4 /dev/sdy1 rw\n", "", false},  // another partition
      {root + by_name("/srv/data"), "", true},
      {root + by_name("/mnt/other"), "", true},
      {root + by_name("/mnt/VELNOX"), "", true},
      {root + by_name("/media"), "", true},
      {root + by_name("/mediax/KEY"), "", true},
      {root + by_name("/media/../etc"), "", true},
      {root + by_name("/mnt/VELNO") + by_name("/var/lib/x"), "", true},  // a second mount
      {root + by_name("/"), "", true},
      {root + by_name("/home"), "", true},
      {root + "40 30 " + number + " / /srv/my\\040data rw - vfat /dev/alias rw\n", "", true},  // by number
      {root, "/dev/sdz1 partition 1024 0 -2\n", true},               // swap
      {"-", "", true},                                              // no mount table
      {"", "", true},                                               // an empty one
      {root, "-", true},                                            // no swap list
  };
  // Tools() is pointed at files in the test folder, and the last case's files are removed first so
  // that "-" really means absent.
  for (const Case& c : cases) {
    Tools().mountinfo = dir_ / "mountinfo";
    Tools().swaps = dir_ / "swaps";
    std::filesystem::remove(Tools().mountinfo);
    std::filesystem::remove(Tools().swaps);
    if (c.mountinfo != "-") test::WriteFile(Tools().mountinfo, c.mountinfo);
    // The header line mimics the first line of /proc/swaps.
    if (c.swaps != "-") test::WriteFile(Tools().swaps, "Filename Type Size Used Priority\n" + c.swaps);
    // FormatRefusal's reason is printed when a case fails, to show why the guard decided as it
    // did.
    EXPECT_EQ(IsSystemPartition("/dev/sdz1"), c.refused) << c.mountinfo << "|" << c.swaps << "|"
                                                         << FormatRefusal("/dev/sdz1");
  }
}

// After the scan, sdz1 sits at a drive mount point and may be formatted. A tmpfs mounted with
// /dev/sdz1 as its source at /mnt/data then puts it in the real mount table somewhere else.
TEST_F(SlowDriveMends, FormatRefusesAPartitionAlsoMountedElsewhere) {
  DriveController& c = Controller();
  c.SearchDrives();
  const USB_info* z = Drive("/dev/sdz1");
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(z->MountPoint, "/mnt/VELNO");
  EXPECT_FALSE(IsSystemPartition("/dev/sdz1"));
  // The same partition also mounted outside the drive mount points (the real mount table).
  test::Sh("mkdir -p /mnt/data && mount -t tmpfs /dev/sdz1 /mnt/data");
  EXPECT_NE(FormatRefusal("/dev/sdz1").find("mounted at /mnt/data"), std::string::npos);
  EXPECT_FALSE(c.FormatSelected());
  // The jobs are waited for while events are pumped. The label still reading VELNOTEST afterwards
  // shows no format ran.
  events_.WhilePumping([&] { c.WaitForJobs(); });
  EXPECT_EQ(test::Sh("blkid -c /dev/null -s LABEL -o value /dev/sdz1"), "VELNOTEST\n");
  // A file that is no block device is never formatted.
  EXPECT_TRUE(IsSystemPartition(Pf("disk.img")));
}

// The drive is mounted for the test's own user with umask=022, never with umask=0 or the nobody
// account.
TEST_F(SlowDriveMends, ScanMountsOwnedByTheUserAndReadsTheFileSystemItself) {
  view_.options.ntfs = true;  // type 7 partitions are listed too
  Controller().SearchDrives();
  const std::string options = "uid=" + std::to_string(::getuid()) + ",gid=" + std::to_string(::getgid()) + ",umask=022";
  std::string calls = world_->MountCalls();
  EXPECT_NE(calls.find("-o " + options + " /dev/sdz1 /mnt/VELNO\n"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("umask=0,"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("nobody"), std::string::npos) << calls;

  const USB_info* x = Drive("/dev/sdx1");
  const USB_info* z = Drive("/dev/sdz1");
  const USB_info* w = Drive("/dev/sdw1");
  ASSERT_TRUE(x && z && w);
  EXPECT_EQ(x->FileSystem, "exFAT");  // the type text reads "HPFS/NTFS/exFAT"
  EXPECT_EQ(z->FileSystem, "FAT32");
  // sdw1 holds no file system, so the probe finds nothing and the name falls back to the type text
  // of its type c partition.
  EXPECT_EQ(ProbeFileSystem("/dev/sdw1"), "");
  EXPECT_EQ(w->FileSystem, "FAT32");  // nothing on it yet: the type text counts
}

// With the first flag off, sdx1's type 7 partition is left out. Setting the hide flag also drops
// sdy1, whose disk is internal.
TEST_F(SlowDriveMends, HideHardDisksLeavesOnlyRemovableAndUsbDisks) {
  const std::string listing = ReadPartitionListing();
  EXPECT_EQ(ScanCandidates(listing, false, false),
            (std::vector<std::string>{"/dev/sdz1", "/dev/sdy1", "/dev/sdw1"}));
  EXPECT_EQ(ScanCandidates(listing, false, true), (std::vector<std::string>{"/dev/sdz1", "/dev/sdw1"}));
  // The stored flag reads false until HideHD is written under CFG.
  EXPECT_FALSE(StoredHideHD());
  std::filesystem::create_directories(Pf("CFG"));
  WriteSettingBool("USB", "HideHD", true);
  EXPECT_TRUE(StoredHideHD());
}

TEST_F(SlowDriveMends, HiddenHardDisksAreNeitherListedNorMounted) {
  Controller().SearchDrives();
  EXPECT_EQ(view_.items, (std::vector<std::string>{"/dev/sdz1", "/dev/sdy1", "/dev/sdw1"}));
  ASSERT_NE(Drive("/dev/sdy1"), nullptr);
  // sdy1 is unmounted so any new mount of it would show up in the calls recorded by the second
  // scan.
  test::Sh("umount " + Drive("/dev/sdy1")->MountPoint);
  std::filesystem::create_directories(Pf("CFG"));
  WriteSettingBool("USB", "HideHD", true);
  // Length of the mount log before the second scan; searching from this offset looks only at the
  // calls that scan made.
  const size_t mounts = world_->MountCalls().size();
  Controller().SearchDrives();
  EXPECT_EQ(view_.items, (std::vector<std::string>{"/dev/sdz1", "/dev/sdw1"}));
  ASSERT_EQ(Controller().Drives().size(), 2u);
  // The hidden disk leaves no gap, so sdw1 moves to index 1.
  EXPECT_EQ(Controller().Drives()[1].DeviceUSB, "/dev/sdw1");
  EXPECT_EQ(world_->MountCalls().find("/dev/sdy1", mounts), std::string::npos) << world_->MountCalls();
}

// A persistence file is formatted only when it is a regular file reached without links, lying on
// the given drive's mount point. Every refusal gives a non-empty reason.
TEST_F(SlowDriveMends, PersistenceFileOnlyARegularFileOnTheDrive) {
  Controller().SearchDrives();
  const USB_info* z = Drive("/dev/sdz1");
  ASSERT_NE(z, nullptr);
  const USB_info* y = Drive("/dev/sdy1");
  ASSERT_NE(y, nullptr);
  const std::string mp = z->MountPoint;
  ASSERT_FALSE(mp.empty());
  ASSERT_NE(y->MountPoint, mp);
  const std::string outside = Pf("outside");
  // Three 2 MiB files on the drive, link.dat pointing at target.dat, a sub folder, and via as a
  // link to a folder outside holding x.dat.
  test::Sh("truncate -s 2M " + mp + "/casper-rw.dat " + mp + "/target.dat " + mp + "/one.dat && "
           "ln -s " + mp + "/target.dat " + mp + "/link.dat && mkdir " + mp + "/sub && "
           "mkdir -p " + outside + " && truncate -s 2M " + outside + "/x.dat && ln -s " + outside + " " + mp + "/via");
  // blkid is not required to succeed, since it finds nothing on an unformatted file and prints an
  // empty type.
  auto type = [](const std::string& f) { return test::Sh("blkid -c /dev/null -s TYPE -o value '" + f + "'", false); };
  struct Case {
    std::string file, mount_point;
  } refused[] = {
      {mp + "/link.dat", mp},      {"/dev/null", mp},   {outside + "/x.dat", mp},       {mp + "/sub", mp},
      {mp + "/via/x.dat", mp},     {mp + "/missing", mp}, {mp + "/casper-rw.dat", y->MountPoint},  // another drive
      {mp + "/casper-rw.dat", "/mnt"},  // a folder that is no mount point
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(FormatPersistenceFile(c.file, c.mount_point)) << c.file << " in " << c.mount_point;
    EXPECT_NE(PersistenceFileRefusal(c.file, c.mount_point), "") << c.file;
  }
  // After every refusal, neither the link's target nor the file outside has a file system.
  EXPECT_EQ(type(mp + "/target.dat"), "");
  EXPECT_EQ(type(outside + "/x.dat"), "");
  // Without a mount point the drive is found from the file itself, and no drive holds this one.
  EXPECT_FALSE(FormatPersistenceFile(outside + "/x.dat"));  // no drive holds it
  EXPECT_EQ(type(outside + "/x.dat"), "");

  // The file is formatted ext2 with the label casper-rw.
  EXPECT_TRUE(FormatPersistenceFile(mp + "/casper-rw.dat", mp));
  EXPECT_EQ(type(mp + "/casper-rw.dat"), "ext2\n");
  EXPECT_EQ(test::Sh("blkid -c /dev/null -s LABEL -o value " + mp + "/casper-rw.dat"), "casper-rw\n");
  EXPECT_TRUE(FormatPersistenceFile(mp + "/one.dat"));  // the drive found from the file
  EXPECT_EQ(type(mp + "/one.dat"), "ext2\n");

  // The menu command: only on the selected drive, a refusal said in a box.
  ASSERT_EQ(view_.SelectedDriveText(), "/dev/sdz1");
  test::Sh("truncate -s 2M " + mp + "/menu.dat");
  // Through the controller, a refusal's reason appears in one message box, and a success adds no
  // box, so the count stays at 1.
  EXPECT_FALSE(Controller().FormatPersistence(mp + "/link.dat"));
  ASSERT_EQ(ui_.shown.size(), 1u);
  EXPECT_NE(ui_.shown[0].text.find("is a link"), std::string::npos) << ui_.shown[0].text;
  EXPECT_EQ(type(mp + "/target.dat"), "");
  EXPECT_TRUE(Controller().FormatPersistence(mp + "/menu.dat"));
  EXPECT_EQ(type(mp + "/menu.dat"), "ext2\n");
  EXPECT_EQ(ui_.shown.size(), 1u);
}

// vfat takes its name from the version, and with no version gives no name. The type is trimmed and
// matched case-insensitively, and other types such as ext4 come back unchanged.
TEST(FileSystemName, FromTheProbe) {
  struct {
    const char *type, *version, *name;
  } cases[] = {
      {"vfat", "FAT32", "FAT32"}, {"vfat", "FAT16", "FAT16"}, {"vfat", "", ""}, {"ntfs", "", "NTFS"},
      {"exfat", "1.0", "exFAT"},  {"ext4", "1.0", "ext4"},    {"", "", ""},     {" EXFAT ", "", "exFAT"},
  };
  for (const auto& c : cases) EXPECT_EQ(FileSystemName(c.type, c.version), c.name) << c.type << "/" << c.version;
}

// Accepted are /mnt/VELNO with optional digits, /media/<name>, /media/<user>/<name> and
// /run/media/<user>/<name>. Deeper paths, ".." parts, bare prefixes and other folders are refused.
TEST(DriveMountPoint, Table) {
  for (const char* p : {"/mnt/VELNO", "/mnt/VELNO3", "/media/ann/KEY", "/media/KEY", "/run/media/ann/KEY"})
    EXPECT_TRUE(IsDriveMountPoint(p)) << p;
  for (const char* p : {"/", "/mnt", "/mnt/VELNO/x", "/mnt/VELNOa", "/media", "/media/", "/run/media/", "/media/..",
                        "/media/a/../../etc", "/home/ann/media/x", "/srv"})
    EXPECT_FALSE(IsDriveMountPoint(p)) << p;
}

}  // namespace
}  // namespace velno
