// The drive scan, mounting and formatting on real partition tables: disk
// images on loop devices, seen as /dev/sdz and /dev/sdy in a private world.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "core/globals.h"
#include "core/program_folder_check.h"
#include "core/root.h"
#include "drives/controller.h"
#include "drives/drive_scan.h"
#include "drives/format.h"
#include "drives/tools.h"
#include "fakes.h"
#include "world.h"

namespace velno {
namespace {

using test::DriveWorld;
using test::WorldDisk;

// sdz: partition 1 FAT32 "VELNOTEST", logical partitions 5..10, 10 FAT32 "TEN".
// sdy: partition 1 Linux, partition 10 FAT32: nothing to list.
std::vector<WorldDisk> TwoDisks() {
  const char* table =
      "label: dos\n"
      ",24M,c,*\n"
      ",,E\n"
      ",2M,83\n,2M,83\n,2M,83\n,2M,83\n,2M,83\n"
      ",8M,c\n";
  WorldDisk z{"sdz", table, 64, {{1, "VELNOTEST"}, {10, "TEN"}}, "usb-Velno_Test_Disk_0123456789-0:0"};
  std::string other = table;
  other.replace(other.find(",24M,c,*"), 8, ",24M,83");
  WorldDisk y{"sdy", other, 64, {{10, "OTHER"}}, "ata-Velno_Internal_42"};
  return {z, y};
}

// A mount call as the drive tools make it: owned by the user, writable by the user only.
std::string UserMount(const std::string& rest) {
  return "-o uid=" + std::to_string(::getuid()) + ",gid=" + std::to_string(::getgid()) + ",umask=022 " + rest;
}

class SlowDriveWorld : public test::ProgramFolderTest {
 protected:
  void SetUp() override {
    ProgramFolderTest::SetUp();
    std::string why;
    if (!test::WorldAvailable(&why)) GTEST_SKIP() << why;
    world_ = std::make_unique<DriveWorld>(TwoDisks(), dir_.path());
    ASSERT_TRUE(world_->ok()) << world_->error();
  }
  void TearDown() override {
    SetProgramFolderProblem(std::nullopt);
    controller_.reset();
    world_.reset();
    ProgramFolderTest::TearDown();
  }
  DriveController& Controller() {
    if (!controller_) controller_ = std::make_unique<DriveController>(view_, events_);
    return *controller_;
  }

  test::ToolsGuard tools_guard_;
  test::ScriptedUi ui_;
  test::RecordingView view_;
  test::RecordingEvents events_;
  std::unique_ptr<DriveWorld> world_;
  std::unique_ptr<DriveController> controller_;
};

TEST_F(SlowDriveWorld, ScanListsMountsAndShowsTheFirstPartition) {
  DriveController& c = Controller();
  c.SearchDrives();
  ASSERT_EQ(view_.items, (std::vector<std::string>{"/dev/sdz1"}));
  ASSERT_EQ(c.Drives().size(), 1u);
  const USB_info& d = c.Drives()[0];
  EXPECT_EQ(d.DeviceUSB, "/dev/sdz1");
  EXPECT_EQ(d.LabelUSB, "VELNOTEST");          // not partition 10's "TEN"
  EXPECT_EQ(d.FileSystem, "FAT32");
  EXPECT_EQ(d.SpazioTotaleUsb, 64.0 * 1024 * 1024);
  EXPECT_EQ(d.BusType, "usb");
  EXPECT_EQ(d.ModelUSB, "Velno Test Disk");
  EXPECT_EQ(d.SerialPNP, "0123456789");
  EXPECT_EQ(d.SerialUSB.size(), 9u);           // FAT volume id "XXXX-XXXX"
  EXPECT_EQ(d.MountPoint, "/mnt/VELNO");
  EXPECT_GT(d.SpazioLiberoUsb, 0);
  EXPECT_TRUE(IsMountPoint("/mnt/VELNO"));
  EXPECT_EQ(world_->MountCalls(), UserMount("/dev/sdz1 /mnt/VELNO\n"));

  // The window shows it.
  EXPECT_TRUE(view_.commands_enabled);
  EXPECT_EQ(view_.fields.device, "/dev/sdz1");
  EXPECT_EQ(view_.fields.label, "VELNOTEST");
  EXPECT_EQ(view_.fields.total, "64.00 Mb");
  EXPECT_EQ(view_.caption, "USB= Velno Test Disk");
  EXPECT_EQ(view_.bar_max, 67109);
  EXPECT_EQ(c.DriveTotal(), 67108864);

  // A second scan finds the drive mounted and keeps its mount point.
  c.SearchDrives();
  ASSERT_EQ(c.Drives().size(), 1u);
  EXPECT_EQ(c.Drives()[0].MountPoint, "/mnt/VELNO");
  EXPECT_EQ(world_->MountCalls(), UserMount("/dev/sdz1 /mnt/VELNO\n"));
}

// Create USB relabels a drive whose label lacks "VELNO" and mounts it again
// elsewhere; its end reads the drives again (LoadUSBInfo, then the chosen
// drive): the panel shows the label the drive holds now, although the device
// links, which nothing here renews, still name the old one.
TEST_F(SlowDriveWorld, AfterARelabelTheDriveIsShownAsItIsNow) {
  DriveController& c = Controller();
  c.SearchDrives();
  ASSERT_EQ(view_.fields.label, "VELNOTEST");
  ASSERT_EQ(RunRoot(Tools().umount, {"/mnt/VELNO"}).exit_code, 0);
  ASSERT_EQ(RunRoot("dosfslabel", {"/dev/sdz1", "VELNO"}).exit_code, 0);
  std::filesystem::create_directories("/mnt/VELNO1");
  ASSERT_EQ(RunRoot(Tools().mount, {"-o", DriveMountOptions(), "/dev/sdz1", "/mnt/VELNO1"}).exit_code, 0);
  ASSERT_TRUE(std::filesystem::exists("/dev/disk/by-label/VELNOTEST"));

  c.LoadUSBInfo();
  c.RefreshUSBDrive();
  ASSERT_EQ(c.Drives().size(), 1u);
  EXPECT_EQ(c.Drives()[0].LabelUSB, "VELNO");
  EXPECT_EQ(c.Drives()[0].MountPoint, "/mnt/VELNO1");
  EXPECT_EQ(view_.fields.label, "VELNO");
  EXPECT_EQ(view_.fields.device, "/dev/sdz1");

  // A file system without a label shows none, whatever the links say.
  ASSERT_EQ(RunRoot("fatlabel", {"-r", "/dev/sdz1"}).exit_code, 0);
  c.LoadUSBInfo();
  c.RefreshUSBDrive();
  EXPECT_EQ(c.Drives()[0].LabelUSB, "");
  EXPECT_EQ(view_.fields.label, "No Label");
}

TEST_F(SlowDriveWorld, UpdateMenuEndsWithFinishOnlyWhenTheMenusWereWritten) {
  for (bool written : {true, false}) {
    SCOPED_TRACE(written ? "written" : "not written");
    test::RecordingServices rec;
    rec.bootmenus.written = written;
    DriveController c(view_, events_, rec.services);
    c.SearchDrives();
    ASSERT_EQ(c.Drives().size(), 1u);
    test::Sh("mkdir -p /mnt/VELNO/VELNO && echo '<software/>' > /mnt/VELNO/VELNO/software.xml");
    // The menu writer's own error text, as it shows it in panel 1.
    events_.panels[1] = "Menu file not written";
    c.UpdateMenu();
    ASSERT_EQ(rec.bootmenus.targets.size(), 1u);
    EXPECT_EQ(rec.bootmenus.targets[0].mount_point, "/mnt/VELNO");
    EXPECT_EQ(events_.panels[1], written ? "Finish" : "Menu file not written");
  }
}

TEST_F(SlowDriveWorld, AnUnmountedDriveGoesToTheNextFreeFolder) {
  test::Sh("mkdir -p /mnt/VELNO && mount -t tmpfs /dev/sdy5 /mnt/VELNO");
  Controller().SearchDrives();
  ASSERT_EQ(Controller().Drives().size(), 1u);
  EXPECT_EQ(Controller().Drives()[0].MountPoint, "/mnt/VELNO1");
}

TEST_F(SlowDriveWorld, FormatGivesACleanFat32AndRescansAfterTheJob) {
  DriveController& c = Controller();
  c.SearchDrives();
  ASSERT_EQ(c.Drives().size(), 1u);
  test::Sh("echo data > /mnt/VELNO/old.txt");
  ui_.answers = {MsgAnswer::Yes};
  ASSERT_TRUE(c.FormatSelected());
  events_.WhilePumping([&] { c.WaitForJobs(); });

  // fsck finds a clean FAT32 file system with the program's label.
  EXPECT_EQ(test::Sh("fsck.vfat -n /dev/sdz1 >/dev/null 2>&1 && echo clean"), "clean\n");
  EXPECT_EQ(test::Sh("blkid -p -s VERSION -o value /dev/sdz1"), "FAT32\n");
  EXPECT_EQ(test::Sh("blkid -c /dev/null -s LABEL -o value /dev/sdz1"), "VELNO\n");
  // Partition 10 of the same disk is untouched.
  EXPECT_EQ(test::Sh("blkid -c /dev/null -s LABEL -o value /dev/sdz10"), "TEN\n");
  // The end event judged the mount the job made and reported success.
  EXPECT_NE(events_.Report().find("Ending format VELNOTEST"), std::string::npos) << events_.Report();
  EXPECT_GT(events_.hops, 0);  // the job's events crossed to the test's thread
  EXPECT_EQ(events_.off_gui, 0);
  ASSERT_EQ(c.Drives().size(), 1u);  // rescanned after the job
  EXPECT_EQ(c.Drives()[0].MountPoint, "/mnt/VELNO");
  EXPECT_FALSE(std::filesystem::exists("/mnt/VELNO/old.txt"));
  // The scan's mount and the job's own, both owned by the user.
  EXPECT_EQ(world_->MountCalls(), UserMount("/dev/sdz1 /mnt/VELNO\n") + UserMount("/dev/sdz1 /mnt/VELNO\n"));
  // The question named the unit by its label.
  ASSERT_FALSE(ui_.shown.empty());
  EXPECT_EQ(ui_.shown[0].text, "Format the unit VELNOTEST?");
}

// With a program folder that another account can change, Format does not
// start: nothing is asked, mkfs never runs, the drive keeps its file system
// and files, and the one box says why.
TEST_F(SlowDriveWorld, NoFormatStartsFromAProgramFolderAnotherAccountCanChange) {
  DriveController& c = Controller();
  c.SearchDrives();
  ASSERT_EQ(c.Drives().size(), 1u);
  test::Sh("echo data > /mnt/VELNO/old.txt");
  // The real mkfs, run through a wrapper that says it ran.
  test::WriteScript(dir_ / "mkfs-records", "echo \"$*\" >> '" + (dir_ / "mkfs.calls") + "'\nexec '" +
                                                std::string(Tools().mkfs_vfat) + "' \"$@\"\n");
  Tools().mkfs_vfat = dir_ / "mkfs-records";
  const std::string mounts_before = world_->MountCalls();
  const ProgramFolderProblem problem{"/opt/velno", UnsafeReason::kOwner, "nobody (uid 65534)"};
  SetProgramFolderProblem(problem);
  ui_.answers = {MsgAnswer::Yes};
  EXPECT_FALSE(c.FormatSelected());
  events_.WhilePumping([&] { c.WaitForJobs(); });
  EXPECT_FALSE(std::filesystem::exists(dir_ / "mkfs.calls"));
  EXPECT_EQ(test::Sh("blkid -c /dev/null -s LABEL -o value /dev/sdz1"), "VELNOTEST\n");
  EXPECT_EQ(test::Sh("cat /mnt/VELNO/old.txt"), "data\n");
  EXPECT_EQ(world_->MountCalls(), mounts_before);
  ASSERT_EQ(ui_.shown.size(), 1u);
  EXPECT_EQ(ui_.shown[0].text, "Format USB FAT32 is not started.\n\n" + ProgramFolderProblemText(problem).text());
}

TEST_F(SlowDriveWorld, AFailedFormatIsReportedAsFailed) {
  DriveController& c = Controller();
  c.SearchDrives();
  ASSERT_EQ(c.Drives().size(), 1u);
  test::WriteScript(dir_ / "mkfs-fails", "echo 'mkfs.fat: no' >&2; exit 1\n");
  Tools().mkfs_vfat = dir_ / "mkfs-fails";
  ui_.answers = {MsgAnswer::Yes};
  ASSERT_TRUE(c.FormatSelected());
  events_.WhilePumping([&] { c.WaitForJobs(); });
  EXPECT_NE(events_.Report().find("Format VELNOTEST failed"), std::string::npos) << events_.Report();
  EXPECT_EQ(events_.Report().find("Ending format"), std::string::npos);
  bool boxed = false;
  for (const auto& s : ui_.shown) boxed = boxed || s.text == "USB not formatted";
  EXPECT_TRUE(boxed);
}

TEST_F(SlowDriveWorld, ASystemPartitionIsRefused) {
  DriveController& c = Controller();
  c.SearchDrives();
  ASSERT_EQ(c.Drives().size(), 1u);
  // The running system has a partition (under another name) at /home.
  test::Sh("mkfs.ext4 -q -F /dev/sdy10 && "
           "mknod /dev/alias10 b $((0x$(stat -c %t /dev/sdy10))) $((0x$(stat -c %T /dev/sdy10))) && "
           "mount /dev/alias10 /home");
  EXPECT_TRUE(IsSystemPartition("/dev/sdy10"));
  EXPECT_FALSE(IsSystemPartition("/dev/sdz1"));
  test::WriteFile(dir_ / "mountinfo", "30 1 254:0 / / rw - ext4 /dev/vda rw\n"
                                      "31 30 7:9 / /boot/efi rw - vfat /dev/sdz1 rw\n");
  Tools().mountinfo = dir_ / "mountinfo";
  EXPECT_TRUE(IsSystemPartition("/dev/sdz1"));
  EXPECT_FALSE(c.FormatSelected());
  events_.WhilePumping([&] { c.WaitForJobs(); });
  EXPECT_EQ(test::Sh("blkid -c /dev/null -s LABEL -o value /dev/sdz1"), "VELNOTEST\n");
  ASSERT_FALSE(ui_.shown.empty());
  EXPECT_NE(ui_.shown[0].text.find("used by the running system"), std::string::npos);
}

}  // namespace
}  // namespace velno
