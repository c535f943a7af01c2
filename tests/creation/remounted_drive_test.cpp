// A drive whose label is not "VELNO" is relabelled and mounted afresh at the
// next free mount point in the middle of a Create USB job; the tools that
// follow work on the drive at its new place. Here without loop devices: in a
// private mount namespace with a tmpfs on /mnt, the "partition" is a folder
// of the test's, bound at the mount point by stand-ins for mount and umount.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>

#include "core/confinement.h"
#include "core/root.h"
#include "create_fixture.h"
#include "creation/create_job.h"
#include "drives/drive_scan.h"
#include "drives/tools.h"
#include "fakes.h"

namespace velno::test {
namespace {

namespace fs = std::filesystem;

class RemountedDriveTest : public OtherAccountTest {
 protected:
  void SetUp() override {
    OtherAccountTest::SetUp();
    if (IsSkipped()) return;
    // Only the kernel's confinement tells a tool's write at the new mount
    // point from one anywhere else: without it the job would pass whatever
    // the places of its tools were.
    if (confinement::Abi() == 0)
      GTEST_SKIP() << "the kernel offers no confinement of the tools (Landlock): " << confinement::Missing();
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      GTEST_SKIP() << "no private mount namespace here";
    ASSERT_EQ(::mount("tmpfs", "/mnt", "tmpfs", 0, "size=8M,mode=0755"), 0);
    partition_ = Pf("partition");
    fs::create_directories(partition_);
    fs::create_directories("/mnt/VELNO");
    ASSERT_EQ(::mount(partition_.c_str(), "/mnt/VELNO", nullptr, MS_BIND, nullptr), 0);
    // The drive as the scan left it, the only device mount the job sees.
    WriteFile(Pf("mounts"), "/dev/sdz1 /mnt/VELNO vfat rw 0 0\n");
    SetMountTablePath(Pf("mounts"));
    WriteScript(Pf("bin/umount"), "echo \"$@\" >> \"" + Pf("calls") + "\"\nexec /bin/umount \"$@\"\n");
    WriteScript(Pf("bin/mount"), "echo mount \"$@\" >> \"" + Pf("calls") + "\"\nfor a in \"$@\"; do p=$a; done\n"
                                 "exec /bin/mount --bind \"" + partition_ + "\" \"$p\"\n");
    WriteScript(Pf("bin/dosfslabel"), "echo dosfslabel \"$@\" >> \"" + Pf("calls") + "\"\n");
    Tools().umount = Pf("bin/umount");
    Tools().mount = Pf("bin/mount");
    Tools().dosfslabel = Pf("bin/dosfslabel");
    // syslinux writes its loader onto the drive where it is mounted now.
    WriteScript(Pf("wrapper/syslinux_linux"), "mkdir -p /mnt/VELNO1/VELNO && echo loader > /mnt/VELNO1/VELNO/ldlinux.sys\n");
    ASSERT_NO_FATAL_FAILURE(AddToToolsArchive(Pf("wrapper"), "syslinux_linux"));
  }
  void TearDown() override {
    SetMountTablePath("/proc/self/mounts");
    ::umount2("/mnt", MNT_DETACH);
    OtherAccountTest::TearDown();
  }

  ToolsGuard tools_guard_;
  QueuedEventLoop loop_;
  std::string partition_;
};

// The job relabels the drive, mounts it at /mnt/VELNO1, and syslinux, a
// confined tool, writes its loader there: the new mount point is a place of
// the job's tools, so the drive is made bootable and the job is built.
TEST_F(RemountedDriveTest, TheRemountedDriveIsAPlaceOfTheJobsTools) {
  CreationJob job;
  job.Mode = "USB";
  job.TempFolder = Pf("Temp");
  job.Loop = &loop_;
  std::string report;
  job.OnReport.Bind([&report](const LogLine& t) { report += t.text() + "\n"; });
  job.MountPoint = "/mnt/VELNO";
  job.LabelUSB = "DATA";
  job.FileSystem = "FAT32";
  job.DeviceUSB = job.PartitionUSB = "/dev/sdz1";
  job.Execute();
  EXPECT_TRUE(job.Built) << job.Failure() << "\n" << report;
  EXPECT_EQ(job.MountPoint, "/mnt/VELNO1");
  EXPECT_EQ(ReadFile(Pf("calls")), "/mnt/VELNO\ndosfslabel /dev/sdz1 VELNO\nmount -o " + DriveMountOptions() +
                                       " /dev/sdz1 /mnt/VELNO1\n");
  EXPECT_EQ(ReadFile(partition_ + "/VELNO/ldlinux.sys"), "loader\n");
  EXPECT_EQ(ReadFile(partition_ + "/.disk/info"), "VELNO\n");  // written before the remount
  ::umount("/mnt/VELNO1");
}

}  // namespace
}  // namespace velno::test
