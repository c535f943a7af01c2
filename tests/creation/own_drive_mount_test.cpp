// The drive's place for Create USB: a drive mounted where the program did not
// mount it (a folder of the user's) is mounted again by its device at a free
// /mnt/VELNO<n> for the job alone; the job writes there, the user's mount
// stays as it is, and the job's own mount goes when the job ends.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <thread>

#include "core/globals.h"
#include "core/root.h"
#include "core/shown_path.h"
#include "create_fixture.h"
#include "creation/controller.h"
#include "creation/create_job.h"
#include "creation/uninstall.h"
#include "drives/controller.h"
#include "drives/drive_scan.h"
#include "drives/tools.h"
#include "fakes.h"
#include "recording_creation_view.h"
#include "recording_job_events.h"
#include "stand_in_mounts.h"
#include "world.h"

namespace velno::test {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

class OwnDriveMountTest : public CreationTest {
 protected:
  void TearDown() override {
    SetMountPointBase("/mnt/VELNO");
    SetMountTablePath("/proc/self/mounts");
    CreationTest::TearDown();
  }
};

// Only a folder of the program's name whose folders above no other account
// can change counts as the program's own mount point.
TEST_F(OwnDriveMountTest, ProgramMountPointsAreFoldersOnlyRootCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another account";
  fs::permissions(Pf(""), fs::perms(0755));
  const std::string mnt = Pf("mnt");
  SetMountPointBase(mnt + "/VELNO");
  fs::create_directories(mnt + "/VELNO");
  fs::create_directories(mnt + "/VELNO3");
  fs::create_directories(mnt + "/VELNOx");
  fs::create_directories(mnt + "/elsewhere");
  fs::create_directory_symlink(mnt + "/elsewhere", mnt + "/VELNO4");
  const struct {
    const char* name;
    mode_t mnt_mode;
    uid_t mnt_owner;
    std::string point;
    bool own;
  } cases[] = {
      {"the first point", 0755, 0, mnt + "/VELNO", true},
      {"a numbered point", 0755, 0, mnt + "/VELNO3", true},
      {"another name", 0755, 0, mnt + "/VELNOx", false},
      {"a link of the program's name", 0755, 0, mnt + "/VELNO4", false},
      {"a point not there", 0755, 0, mnt + "/VELNO5", false},
      {"below a folder others may write", 0777, 0, mnt + "/VELNO", false},
      {"below a sticky folder others may write", 01777, 0, mnt + "/VELNO", true},
      {"below another account's folder", 0755, kNobody, mnt + "/VELNO", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chmod(mnt.c_str(), c.mnt_mode), 0);
    ASSERT_EQ(::chown(mnt.c_str(), c.mnt_owner, 0), 0);
    EXPECT_EQ(IsProgramMountPoint(c.point), c.own);
  }
}

// Create USB up to its self-tests, with the drive at a folder of the test's
// (named in the test's mount table) and the program's mount points in
// another: a drive elsewhere is mounted again for the job and that mount
// goes when Create USB stops; a drive at a mount point of the program's is
// used there; a drive that cannot be mounted again stops Create USB with why.
TEST_F(OwnDriveMountTest, CreateUsbMountsADriveElsewhereForItselfAndLetsItGo) {
  fs::permissions(Pf(""), fs::perms(0755));
  MakeToolsArchive({{"menu.lst", "# menu\n"}});  // no syslinux_linux: the self-test stops Create USB
  const struct {
    const char* name;
    bool at_own_point;
    bool mount_fails;
  } cases[] = {
      {"a drive elsewhere", false, false},
      {"a drive at the program's mount point", true, false},
      {"a drive that cannot be mounted again", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string user_point = c.at_own_point ? Pf("mnt/VELNO") : Pf("drive");
    fs::create_directories(user_point);
    const std::string table = "/dev/sdz1 " + user_point + " vfat rw 0 0\n";
    WriteFile(Pf("mounts"), table);
    SetMountTablePath(Pf("mounts"));
    std::optional<StandInMounts> mounts(std::in_place, Pf("mnt"), Pf("mounts"));
    // The stand-in mount says where the job's own mount point was.
    WriteScript(Pf("mnt.mount"), c.mount_fails ? "echo 'mount: /dev/sdz1: busy' >&2\nexit 32\n"
                                               : "echo \"$4\" > '" + Pf("mounted") + "'\necho \"$3 $4 vfat rw 0 0\" >> '" +
                                                     Pf("mounts") + "'\n");
    fs::remove(Pf("mounted"));
    ScriptedUi ui;
    RecordingCreationView view;
    view.temp = Pf("Temp");
    view.box = view.device = "/dev/sdz1";
    RecordingJobEvents events;
    Catalogue catalogue;
    WorkerRegistry registry;
    USB_info drive;
    drive.MountPoint = user_point;
    drive.DeviceUSB = "/dev/sdz1";
    drive.FileSystem = "FAT32";
    drive.BusType = "usb";
    drive.SpazioLiberoUsb = 1e12;
    CreationServices services;
    services.chosen_drive = [&drive]() -> const USB_info* { return &drive; };
    ui.answers = {MsgAnswer::Yes};
    CreationController controller(view, events, catalogue, registry, services);
    EXPECT_FALSE(controller.CreateUSB());
    EXPECT_EQ(controller.Job(), nullptr);
    // The user's mount is as it was, and the job's own is gone.
    EXPECT_EQ(ReadFile(Pf("mounts")), table);
    EXPECT_EQ(view.calls.back(), "MenuUSB on");
    if (c.mount_fails) {
      ASSERT_FALSE(ui.shown.empty());
      const std::string why = "the drive /dev/sdz1 (mounted at " + user_point +
                              ") could not be mounted at a folder of the program's own: mount: /dev/sdz1: busy. "
                              "Unmount the drive (VELNO then mounts it itself) and try again";
      EXPECT_EQ(ui.shown.back().text, "Create USB: " + why);
      EXPECT_NE(events.Report().find(why), std::string::npos) << events.Report();
    } else {
      EXPECT_NE(events.Report().find("Test operation on Syslinux went wrong"), std::string::npos);
      EXPECT_EQ(Exists(Pf("mounted")), !c.at_own_point);
      if (!c.at_own_point) {
        EXPECT_EQ(ReadFile(Pf("mounted")), Pf("mnt/VELNO") + "\n");
      }
    }
    mounts.reset();
    fs::remove_all(Pf("mnt"));
    fs::remove_all(Pf("drive"));
  }
}

// In the drive world: the FAT32 drive "DATA" that nobody mounted at a folder
// of his. Create USB's job gets the drive's place as Create USB takes it, and
// writes onto the drive through a mount of its own under the world's /mnt;
// the drive is relabelled on the way (its own mount goes, another takes its
// place). At the end the job's mounts are gone, the user's is still there as
// it was (or, where nobody turned his mount point into a link to root's
// folder while the job ran, that folder got nothing), and the partition holds
// what the job wrote.
class SlowDriveWorldOwnMount : public CreationTest {
 protected:
  void SetUp() override {
    CreationTest::SetUp();
    std::string why;
    if (!WorldAvailable(&why)) GTEST_SKIP() << why;
    fs::copy_file(RealToolsArchive(), Pf("VELNO_1"));
    // syslinux writes onto the partition (into its folder, made there as
    // the stand-in mounts do not); its loader is copied to the device's
    // latest mount (which the work's own mount is, once taken), whose folder
    // is noted.
    WriteScript(Pf("wrapper/syslinux_linux"),
                "dir=VELNO prev=\n"
                "for a in \"$@\"; do [ \"$prev\" = -d ] && dir=${a#/}; prev=$a; dev=$a; done\n"
                "folder=$(awk -v d=\"$dev\" '$1 == d {print $2}' /proc/self/mounts | tail -n 1)\n"
                "[ -n \"$folder\" ] || exit 1\n"
                "echo \"$folder\" > '" + Pf("syslinux.folder") + "'\n"
                "MTOOLS_SKIP_CHECK=1 mmd -i \"$dev\" \"::/$dir\" 2>/dev/null\n"
                "/usr/bin/syslinux \"$@\" || exit 1\n"
                "MTOOLS_SKIP_CHECK=1 mcopy -o -i \"$dev\" \"::/$dir/ldlinux.sys\" \"$folder/$dir/ldlinux.sys\"\n");
    ASSERT_NO_FATAL_FAILURE(AddToToolsArchive(Pf("wrapper"), "syslinux_linux"));
  }


  ToolsGuard tools_guard_;
};

TEST_F(SlowDriveWorldOwnMount, TheJobWritesOntoTheDriveThroughItsOwnMountAndLeavesTheUsersAlone) {
  for (const bool swapped : {false, true}) {
    SCOPED_TRACE(swapped ? "nobody turns his mount point into a link" : "nobody's mount stays");
    fs::remove(Pf("memtest.7z"));
    fs::create_directories(Pf(swapped ? "world2" : "world1"));
    DriveWorld world({{"sdz", "label: dos\n,,c,*\n", 64, {{1, "DATA"}}, "usb-Velno_OwnMount_0001-0:0"}},
                     Pf(swapped ? "world2" : "world1"));
    ASSERT_TRUE(world.ok()) << world.error();
    // nobody's folder, his drive mounted there (as a desktop mounts it for him).
    const std::string user_point = "/mnt/media/nobody/DATA";
    fs::create_directories(user_point);
    ASSERT_EQ(::chown("/mnt/media/nobody", kNobody, kNobody), 0);
    ASSERT_EQ(::chown(user_point.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(RunRoot(Tools().mount, {"-o", "uid=65534,gid=65534", "/dev/sdz1", user_point}).exit_code, 0);
    WriteFile(user_point + "/his.txt", "nobody's");
    fs::create_directories("/mnt/rootonly");

    ScriptedUi ui;
    RecordingView panel;
    RecordingEvents events;
    DriveController drives(panel, events);
    drives.SearchDrives();
    const USB_info* scanned = drives.SelectedDrive();
    ASSERT_NE(scanned, nullptr);
    ASSERT_EQ(scanned->MountPoint, user_point);
    ASSERT_EQ(scanned->LabelUSB, "DATA");

    std::string why;
    std::shared_ptr<JobDriveMount> mount = JobDriveMount::Take(*scanned, &why);
    ASSERT_NE(mount, nullptr) << why;
    EXPECT_TRUE(mount->Own());
    EXPECT_EQ(mount->Point(), "/mnt/VELNO");
    EXPECT_EQ(mount->Shown(), user_point);
    struct stat st {};
    ASSERT_EQ(::lstat("/mnt", &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_TRUE(IsMountPoint("/mnt/VELNO"));
    // What the window reads names the drive as the user knows it.
    EXPECT_EQ(mount->ShownText("copied to /mnt/VELNO/VELNO/software.xml; /mnt/VELNO12 is another"),
              "copied to " + user_point + "/VELNO/software.xml; /mnt/VELNO12 is another");
    if (swapped) {
      // Between Create USB's checks and the job, nobody's path leads elsewhere.
      ASSERT_EQ(::umount2(user_point.c_str(), MNT_DETACH), 0);
      fs::rename(user_point, user_point + ".old");
      fs::create_directory_symlink("/mnt/rootonly", user_point);
      ASSERT_EQ(::lchown(user_point.c_str(), kNobody, kNobody), 0);
    }

    QueuedEventLoop loop;
    SoftwareList derived;
    std::vector<std::string> report;
    CreationJob job;
    job.Mode = "USB";
    job.TempFolder = Pf("Temp");
    job.Loop = &loop;
    job.Sources.der = &derived;
    job.OnReport.Bind([&report](const LogLine& t) { report.push_back(t.text()); });
    job.MountPoint = mount->Point();
    job.DriveMount = mount;
    job.LabelUSB = scanned->LabelUSB;
    job.FileSystem = scanned->FileSystem;
    job.DeviceUSB = job.PartitionUSB = scanned->DeviceUSB;
    job.Items.push_back(MemtestItem());
    // The drive data the job has read again while it works, as the window
    // has them read: on another thread than the job's (its GUI thread).
    std::vector<std::string> named_while_working;
    job.RefreshDrives = [&] {
      std::thread([&] { drives.LoadUSBInfo(); }).join();
      named_while_working.push_back(drives.SelectedDrive() ? drives.SelectedDrive()->MountPoint : "none");
    };
    mount.reset();
    job.Execute();
    EXPECT_TRUE(job.Built) << job.Failure();

    // The job's mounts (before and after the relabel) are gone; only they were unmounted.
    EXPECT_EQ(world.UmountCalls(), "/mnt/VELNO\n/mnt/VELNO1\n");
    EXPECT_FALSE(IsMountPoint("/mnt/VELNO"));
    EXPECT_FALSE(IsMountPoint("/mnt/VELNO1"));
    EXPECT_FALSE(job.DriveMount->Own());
    for (const std::string& line : report) EXPECT_EQ(line.find("/mnt/VELNO"), std::string::npos) << line;
    if (swapped) {
      EXPECT_TRUE(fs::is_empty("/mnt/rootonly"));
    } else {
      EXPECT_TRUE(IsMountPoint(user_point));
      EXPECT_EQ(ReadFile(user_point + "/his.txt"), "nobody's");
      EXPECT_FALSE(Exists(user_point + "/VELNO"));  // the world's stand-in: his mount is a copy of its own
    }
    // The partition holds what the job wrote, under its new label.
    EXPECT_EQ(Sh("blkid -c /dev/null -s LABEL -o value /dev/sdz1"), "VELNO\n");
    for (const char* path : {"::/VELNO/ldlinux.sys", "::/VELNO/software.xml", "::/memtest/memtest", "::/.disk/info"})
      EXPECT_EQ(Sh(std::string("MTOOLS_SKIP_CHECK=1 mdir -b -i /dev/sdz1 ") + path + " >/dev/null 2>&1 && echo found",
                   false),
                "found\n")
          << path;
    EXPECT_EQ(Sh("fsck.vfat -n /dev/sdz1 >/dev/null 2>&1 && echo clean", false), "clean\n");

    // The drive's record names the drive's mount as it stands without the
    // job: his while the job works and after it; once his mount is gone, the
    // job's only while it works, and the scan's own afterwards.
    EXPECT_EQ(named_while_working, std::vector<std::string>{swapped ? "/mnt/VELNO" : user_point});
    drives.LoadUSBInfo();
    ASSERT_NE(drives.SelectedDrive(), nullptr);
    EXPECT_EQ(drives.SelectedDrive()->MountPoint, swapped ? "/mnt/VELNO" : user_point);
    EXPECT_EQ(drives.SelectedDrive()->LabelUSB, "VELNO");
  }
}

// In the drive world, the FAT32 drive "DATA" that nobody mounted: the scan
// mounts it at /mnt/VELNO, and Create USB's job, which relabels it, mounts it
// anew at /mnt/VELNO1, where it stays. The drive data read while the job
// works name the mount the job works on, and those read after it name the
// remount's; with them, and no new scan, Update menu and the self-tests work
// on the drive there.
TEST_F(SlowDriveWorldOwnMount, AfterTheRelabelTheRecordNamesTheRemountAndTheDriveCommandsWork) {
  fs::create_directories(Pf("world"));
  DriveWorld world({{"sdz", "label: dos\n,,c,*\n", 64, {{1, "DATA"}}, "usb-Velno_OwnMount_0001-0:0"}}, Pf("world"));
  ASSERT_TRUE(world.ok()) << world.error();
  ScriptedUi ui;
  RecordingView panel;
  RecordingEvents events;
  RecordingServices services;
  DriveController drives(panel, events, services.services);
  drives.SearchDrives();
  ASSERT_NE(drives.SelectedDrive(), nullptr);
  ASSERT_EQ(drives.SelectedDrive()->MountPoint, "/mnt/VELNO");

  std::string why;
  std::shared_ptr<JobDriveMount> mount = JobDriveMount::Take(*drives.SelectedDrive(), &why);
  ASSERT_NE(mount, nullptr) << why;
  EXPECT_FALSE(mount->Own());
  QueuedEventLoop loop;
  SoftwareList derived;
  CreationJob job;
  job.Mode = "USB";
  job.TempFolder = Pf("Temp");
  job.Loop = &loop;
  job.Sources.der = &derived;
  job.MountPoint = mount->Point();
  job.DriveMount = mount;
  job.LabelUSB = drives.SelectedDrive()->LabelUSB;
  job.FileSystem = drives.SelectedDrive()->FileSystem;
  job.DeviceUSB = job.PartitionUSB = drives.SelectedDrive()->DeviceUSB;
  job.Items.push_back(MemtestItem());
  std::vector<std::string> named_while_working;
  job.RefreshDrives = [&] {
    std::thread([&] { drives.LoadUSBInfo(); }).join();
    named_while_working.push_back(drives.SelectedDrive() ? drives.SelectedDrive()->MountPoint : "none");
  };
  mount.reset();
  job.Execute();
  EXPECT_TRUE(job.Built) << job.Failure();
  EXPECT_EQ(named_while_working, std::vector<std::string>{"/mnt/VELNO"});
  EXPECT_EQ(world.UmountCalls(), "/mnt/VELNO\n");
  ASSERT_TRUE(IsMountPoint("/mnt/VELNO1"));

  // As the window's end of Create USB does (USBBuilt): the drive data, then the chosen drive.
  drives.LoadUSBInfo();
  drives.RefreshUSBDrive();
  ASSERT_NE(drives.SelectedDrive(), nullptr);
  EXPECT_EQ(drives.SelectedDrive()->MountPoint, "/mnt/VELNO1");
  EXPECT_EQ(drives.SelectedDrive()->LabelUSB, "VELNO");

  std::string list_seen;
  services.bootmenus.on_rebuild = [&](const MenuTarget& t) { list_seen = ReadFile(t.mount_point + "/VELNO/software.xml"); };
  drives.UpdateMenu();
  ASSERT_EQ(services.bootmenus.targets.size(), 1u);
  EXPECT_EQ(services.bootmenus.targets[0].mount_point, "/mnt/VELNO1");
  EXPECT_NE(list_seen.find("s-lnx-mt"), std::string::npos) << list_seen;
  EXPECT_EQ(events.panels[1], "Finish");

  RecordingCreationView view;
  view.temp = Pf("Temp");
  view.box = view.device = drives.SelectedDrive()->DeviceUSB;
  Catalogue catalogue;
  WorkerRegistry registry;
  CreationServices creation;
  creation.chosen_drive = [&drives] { return drives.SelectedDrive(); };
  CreationController controller(view, events, catalogue, registry, creation);
  fs::remove(Pf("syslinux.folder"));
  EXPECT_TRUE(controller.SelfTest(CreationSelfTest::CopyAndIni));
  EXPECT_TRUE(controller.SelfTest(CreationSelfTest::Syslinux));
  EXPECT_EQ(ReadFile(Pf("syslinux.folder")), "/mnt/VELNO1\n");
  // The remount is the drive's mount now: nothing more was unmounted.
  EXPECT_EQ(world.UmountCalls(), "/mnt/VELNO\n");
  EXPECT_EQ(drives.SelectedDrive()->MountPoint, "/mnt/VELNO1");
  EXPECT_TRUE(ui.shown.empty());
}

// In the drive world, the FAT32 drive "DATA" that nobody mounted at a folder
// of his, holding an item (its folder, its record, the software list). The
// removal of the item and the menu update take a mount of their own at
// /mnt/VELNO and work there (the world's stand-in mounts are copies, so what
// was done shows at the program's mount and not at nobody's), name the drive
// by nobody's mount point, and let their mount go; nobody's mount stays. The
// installed-list read makes no mount: it reads nobody's mount through a
// descriptor checked to be the drive's mount, and reads nothing once nobody's
// folder above his mount point leads to a folder of root's. Create USB's
// question whether the drive holds a software list reads it as the
// installed list does, and another file system put over nobody's mount point
// answers nothing. The self-tests run from the menu work on a mount of their
// own, each letting it go. The persistence file is opened on the program's
// mount and mke2fs gets that open file: nobody's turning its name into a
// link to root's file as mke2fs starts changes nothing of root's.
TEST_F(SlowDriveWorldOwnMount, RemovalMenuUpdateAndInstalledListWorkByThePlaceOnlyRootCanChange) {
  enum class Work { Removal, MenuUpdate, InstalledList, CreateUsbQuestion, MenuSelfTests, PersistenceFormat };
  const struct {
    const char* name;
    Work work;
    bool nobodys_folder_a_link;
    bool covered = false;  // another file system, holding a list, mounted over nobody's mount point
  } cases[] = {
      {"removing an item", Work::Removal, false},
      {"the menu update", Work::MenuUpdate, false},
      {"the installed-list read", Work::InstalledList, false},
      {"the installed-list read after nobody's folder became a link to root's", Work::InstalledList, true},
      {"Create USB's question", Work::CreateUsbQuestion, false},
      {"Create USB's question once another file system covers nobody's mount point", Work::CreateUsbQuestion, false,
       true},
      {"the self-tests run from the menu", Work::MenuSelfTests, false},
      {"the persistence file's format", Work::PersistenceFormat, false},
  };
  const std::string list = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ISOs>\n  <software ID=\"s-ut-a\" Der=\"\">\n"
                           "    <nameIso>a</nameIso>\n  </software>\n</ISOs>\n";
  WriteFile(Pf("files/VELNO/software.xml"), list);
  WriteFile(Pf("files/VELNO/_uninstall"), "[Folders]\n/alpha=1\n\n[s-ut-a]\n");
  WriteFile(Pf("files/alpha/f.bin"), "alpha");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string workdir = Pf("world" + std::to_string(++n));
    fs::create_directories(workdir);
    DriveWorld world({{"sdz", "label: dos\n,,c,*\n", 64, {{1, "DATA"}}, "usb-Velno_OwnMount_0001-0:0"}}, workdir);
    ASSERT_TRUE(world.ok()) << world.error();
    Sh("MTOOLS_SKIP_CHECK=1 mcopy -s -i /dev/sdz1 '" + Pf("files") + "/VELNO' '" + Pf("files") + "/alpha' ::/");
    if (c.work == Work::PersistenceFormat)
      Sh("truncate -s 2M '" + Pf("casper-rw.dat") + "' && MTOOLS_SKIP_CHECK=1 mcopy -o -i /dev/sdz1 '" +
         Pf("casper-rw.dat") + "' ::/");
    const std::string user_point = "/mnt/media/nobody/DATA";
    fs::create_directories(user_point);
    ASSERT_EQ(::chown("/mnt/media/nobody", kNobody, kNobody), 0);
    ASSERT_EQ(::chown(user_point.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(RunRoot(Tools().mount, {"-o", "uid=65534,gid=65534", "/dev/sdz1", user_point}).exit_code, 0);
    WriteFile(user_point + "/his.txt", "nobody's");
    const std::string mounted_before = world.MountCalls();

    ScriptedUi ui;
    RecordingView panel;
    RecordingEvents events;
    RecordingServices services;
    DriveController drives(panel, events, services.services);
    drives.SearchDrives();
    const USB_info* scanned = drives.SelectedDrive();
    ASSERT_NE(scanned, nullptr);
    ASSERT_EQ(scanned->MountPoint, user_point);

    // What the work saw of the drive while it ran.
    struct Seen {
      bool ran = false;
      std::string shown;
      bool at_own_point = false, own_has_alpha = true, his_has_alpha = false, list_names_item = true;
    } seen;
    auto look = [&](const std::string& root) {
      seen.ran = true;
      seen.shown = ShownPaths(root);
      std::error_code ec;
      seen.at_own_point = fs::equivalent(root, "/mnt/VELNO", ec);
      seen.own_has_alpha = Exists("/mnt/VELNO/alpha");
      seen.his_has_alpha = Exists(user_point + "/alpha");
      seen.list_names_item = ReadFile("/mnt/VELNO/VELNO/software.xml").find("s-ut-a") != std::string::npos;
    };
    const size_t log_before = TodaysLog().size();
    if (c.work == Work::Removal) {
      auto item = Item("s-ut-a", "Alpha", "ZAM_UTI.xml");
      AddRule(*item, "Uninstall", "/alpha");
      UninstallStart start;
      start.mount_point = scanned->MountPoint;
      start.device = scanned->DeviceUSB;
      UninstallHooks hooks;
      hooks.rebuild_menus = look;
      WorkerRegistry registry;
      ASSERT_TRUE(StartUninstall(item, start, events, hooks, registry));
      events.WhilePumping([&] { registry.JoinAll(); });
      EXPECT_TRUE(seen.ran);
      EXPECT_FALSE(seen.own_has_alpha);
      EXPECT_FALSE(seen.list_names_item);
      EXPECT_TRUE(seen.his_has_alpha);  // the world's stand-in: his mount is a copy of its own
      EXPECT_NE(std::find(events.report.begin(), events.report.end(), "Software Alpha uninstalled!"),
                events.report.end());
    } else if (c.work == Work::MenuUpdate) {
      services.bootmenus.on_rebuild = [&](const MenuTarget& t) { look(t.mount_point); };
      drives.UpdateMenu();
      ASSERT_EQ(services.bootmenus.targets.size(), 1u);
      EXPECT_TRUE(seen.own_has_alpha);
      EXPECT_EQ(events.panels[1], "Finish");
    } else if (c.work == Work::CreateUsbQuestion) {
      if (c.covered) {
        ASSERT_EQ(::mount("cover", user_point.c_str(), "tmpfs", 0, "mode=0755"), 0);
        WriteFile(user_point + "/VELNO/software.xml", list);
      }
      RecordingCreationView view;
      view.temp = Pf("Temp");
      view.box = view.device = scanned->DeviceUSB;
      Catalogue catalogue;
      WorkerRegistry registry;
      CreationServices creation;
      creation.chosen_drive = [scanned]() -> const USB_info* { return scanned; };
      CreationController controller(view, events, catalogue, registry, creation);
      ui.answers = {MsgAnswer::No};
      EXPECT_FALSE(controller.CreateUSB());
      ASSERT_EQ(ui.shown.size(), 1u);
      EXPECT_EQ(ui.shown[0].text.rfind(c.covered ? "Do you want to create USB pen bootable with VELNO?"
                                                 : "Do you want to overwrite an old version of VELNO?",
                                       0),
                0u)
          << ui.shown[0].text;
      if (c.covered) {
        const std::string log = TodaysLog().substr(log_before);
        EXPECT_NE(log.find("Software list not looked for on the drive: " + user_point + " is not where /dev/sdz1 is "
                           "mounted"),
                  std::string::npos)
            << log;
      }
      // A read: no mount of the program's own.
      EXPECT_EQ(world.MountCalls(), mounted_before);
      EXPECT_EQ(world.UmountCalls(), "");
      continue;
    } else if (c.work == Work::MenuSelfTests) {
      RecordingCreationView view;
      view.temp = Pf("Temp");
      view.box = view.device = scanned->DeviceUSB;
      Catalogue catalogue;
      WorkerRegistry registry;
      CreationServices creation;
      creation.chosen_drive = [scanned]() -> const USB_info* { return scanned; };
      CreationController controller(view, events, catalogue, registry, creation);
      fs::remove(Pf("syslinux.folder"));
      EXPECT_TRUE(controller.SelfTest(CreationSelfTest::CopyAndIni));
      EXPECT_TRUE(controller.SelfTest(CreationSelfTest::Syslinux));
      // Each test took the program's own mount and let it go; syslinux's
      // loader was looked for there, and nothing of the tests stays at nobody's.
      EXPECT_EQ(world.UmountCalls(), "/mnt/VELNO\n/mnt/VELNO\n");
      EXPECT_EQ(ReadFile(Pf("syslinux.folder")), "/mnt/VELNO\n");
      EXPECT_FALSE(Exists(user_point + "/efi"));
    } else if (c.work == Work::PersistenceFormat) {
      fs::create_directories("/mnt/rootonly");
      WriteFile("/mnt/rootonly/root.dat", "root's");
      // The stand-in mke2fs notes what it was given and what that leads to;
      // as it starts, nobody's name of the file becomes a link to root's.
      WriteScript(Pf("mke2fs"), "echo \"$4\" > '" + Pf("mke2fs.args") + "'\nreadlink \"$4\" >> '" +
                                    Pf("mke2fs.args") + "'\nrm -f '" + user_point + "/casper-rw.dat'\nln -s /mnt/rootonly/root.dat '" +
                                    user_point + "/casper-rw.dat'\nexec mke2fs \"$@\"\n");
      Tools().mke2fs = Pf("mke2fs");
      EXPECT_TRUE(drives.FormatPersistence(user_point + "/casper-rw.dat"));
      const std::string args = ReadFile(Pf("mke2fs.args"));
      EXPECT_TRUE(std::regex_match(args, std::regex("/proc/[0-9]+/fd/[0-9]+\n/mnt/VELNO/casper-rw\\.dat\n"))) << args;
      EXPECT_EQ(ReadFile("/mnt/rootonly/root.dat"), "root's");
      // What the program's mount held went back onto the partition as it was let go.
      EXPECT_EQ(world.UmountCalls(), "/mnt/VELNO\n");
      Sh("MTOOLS_SKIP_CHECK=1 mcopy -o -i /dev/sdz1 ::/casper-rw.dat '" + Pf("formatted.dat") + "'");
      for (const char* tag : {"TYPE", "LABEL"})
        EXPECT_EQ(Sh(std::string("blkid -c /dev/null -o value -s ") + tag + " '" + Pf("formatted.dat") + "'", false),
                  std::string(tag) == "TYPE" ? "ext2\n" : "casper-rw\n");
    } else {
      if (c.nobodys_folder_a_link) {
        // nobody's folder moves (his mount with it) and a link to a folder
        // of root's that holds a list takes its name.
        WriteFile("/mnt/rootonly/DATA/VELNO/software.xml", list);
        fs::rename("/mnt/media/nobody", "/mnt/media/nobody.old");
        fs::create_directory_symlink("/mnt/rootonly", "/mnt/media/nobody");
        ASSERT_EQ(::lchown("/mnt/media/nobody", kNobody, kNobody), 0);
      }
      RecordingCreationView view;
      view.box = view.device = scanned->DeviceUSB;
      Catalogue catalogue;
      WorkerRegistry registry;
      CreationServices creation;
      creation.chosen_drive = [scanned]() -> const USB_info* { return scanned; };
      CreationController controller(view, events, catalogue, registry, creation);
      controller.LoadInstalledItems();
      const std::string log = TodaysLog().substr(log_before);
      if (c.nobodys_folder_a_link) {
        EXPECT_EQ(log.find("Found 1 software"), std::string::npos) << log;
        EXPECT_NE(log.find("Installed items not read from the drive: " + user_point +
                           " is not where a file system is mounted"),
                  std::string::npos)
            << log;
      } else {
        EXPECT_NE(log.find("Found 1 software"), std::string::npos) << log;
      }
      EXPECT_TRUE(ui.shown.empty());
      // No mount of the program's own for a read.
      EXPECT_EQ(world.MountCalls(), mounted_before);
      EXPECT_EQ(world.UmountCalls(), "");
      continue;
    }
    // Only the program's own mount was made and let go; nobody's is as it was.
    if (c.work == Work::Removal || c.work == Work::MenuUpdate) {
      EXPECT_TRUE(seen.at_own_point);
      EXPECT_EQ(seen.shown, user_point);
      EXPECT_EQ(world.UmountCalls(), "/mnt/VELNO\n");
    }
    EXPECT_FALSE(IsMountPoint("/mnt/VELNO"));
    EXPECT_TRUE(IsMountPoint(user_point));
    EXPECT_EQ(ReadFile(user_point + "/his.txt"), "nobody's");
    EXPECT_TRUE(ui.shown.empty());
    for (const std::string& line : events.report) {
      EXPECT_EQ(line.find("/mnt/VELNO"), std::string::npos) << line;
      EXPECT_EQ(line.find("/proc/"), std::string::npos) << line;
    }
  }
}


// In the drive world, the FAT32 drive "DATA" that nobody mounted at a folder
// of his, holding an item, is scanned once and wired as the window wires it:
// the removal re-reads the drive data while it works on its own mount at
// /mnt/VELNO (which, being the shorter path, is the one df names first) and
// again when it ends. The drive's record keeps naming nobody's mount all the
// while; with that record, and no new scan, the installed list is read,
// Update menu finds the software list and rebuilds the menus, and the
// self-tests that work on the drive pass, each on a mount of its own that
// goes when it ends.
TEST_F(SlowDriveWorldOwnMount, AfterARemovalTheRecordNamesHisMountAndTheDriveCommandsWork) {
  WriteFile(Pf("files/VELNO/software.xml"),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ISOs>\n  <software ID=\"s-ut-a\" Der=\"\">\n"
            "    <nameIso>a</nameIso>\n  </software>\n  <software ID=\"s-ut-b\" Der=\"\">\n"
            "    <nameIso>b</nameIso>\n  </software>\n</ISOs>\n");
  WriteFile(Pf("files/VELNO/_uninstall"), "[Folders]\n/alpha=1\n/beta=1\n\n[s-ut-a]\n\n[s-ut-b]\n");
  WriteFile(Pf("files/alpha/f.bin"), "alpha");
  WriteFile(Pf("files/beta/f.bin"), "beta");
  fs::create_directories(Pf("world"));
  DriveWorld world({{"sdz", "label: dos\n,,c,*\n", 64, {{1, "DATA"}}, "usb-Velno_OwnMount_0001-0:0"}}, Pf("world"));
  ASSERT_TRUE(world.ok()) << world.error();
  Sh("MTOOLS_SKIP_CHECK=1 mcopy -s -i /dev/sdz1 '" + Pf("files") + "/VELNO' '" + Pf("files") + "/alpha' '" +
     Pf("files") + "/beta' ::/");
  const std::string user_point = "/mnt/media/nobody/DATA";
  fs::create_directories(user_point);
  ASSERT_EQ(::chown("/mnt/media/nobody", kNobody, kNobody), 0);
  ASSERT_EQ(::chown(user_point.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(RunRoot(Tools().mount, {"-o", "uid=65534,gid=65534", "/dev/sdz1", user_point}).exit_code, 0);

  ScriptedUi ui;
  RecordingView panel;
  RecordingEvents events;
  RecordingServices services;
  DriveController drives(panel, events, services.services);
  RecordingCreationView view;
  view.temp = Pf("Temp");
  Catalogue catalogue;
  WorkerRegistry registry;
  CreationServices creation;
  creation.chosen_drive = [&drives] { return drives.SelectedDrive(); };
  creation.refresh_chosen_drive = [&drives] { drives.RefreshUSBDrive(); };
  creation.load_usb_info = [&drives] { drives.LoadUSBInfo(); };
  CreationController controller(view, events, catalogue, registry, creation);
  // The drive panel's installed-list read is the creation controller's.
  struct Installed : NullCreationService {
    CreationController* controller = nullptr;
    void LoadInstalledItems() override { controller->LoadInstalledItems(); }
  } installed;
  installed.controller = &controller;
  services.services.creation = &installed;

  drives.SearchDrives();
  ASSERT_NE(drives.SelectedDrive(), nullptr);
  ASSERT_EQ(drives.SelectedDrive()->MountPoint, user_point);
  view.box = view.device = drives.SelectedDrive()->DeviceUSB;
  const size_t log_before = TodaysLog().size();

  // The records the removal re-read while its own mount was there.
  std::vector<std::string> named_while_working;
  auto item = Item("s-ut-a", "Alpha", "ZAM_UTI.xml");
  AddRule(*item, "Uninstall", "/alpha");
  UninstallStart start;
  start.mount_point = drives.SelectedDrive()->MountPoint;
  start.device = drives.SelectedDrive()->DeviceUSB;
  UninstallHooks hooks;
  hooks.rebuild_menus = [&](const std::string& root) {
    EXPECT_TRUE(IsMountPoint("/mnt/VELNO"));
    MenuTarget target;
    target.mount_point = root;
    services.services.bootmenus->Rebuild(target);
  };
  hooks.refresh_drive = [&] {
    drives.LoadUSBInfo();
    if (IsMountPoint("/mnt/VELNO")) named_while_working.push_back(drives.SelectedDrive()->MountPoint);
  };
  hooks.ended = [&controller](const std::string& text) { controller.UninstallEnded(text); };
  ASSERT_TRUE(StartUninstall(item, start, events, hooks, registry));
  events.WhilePumping([&] { registry.JoinAll(); });
  EXPECT_FALSE(IsMountPoint("/mnt/VELNO"));
  EXPECT_FALSE(named_while_working.empty());
  for (const std::string& named : named_while_working) EXPECT_EQ(named, user_point);
  ASSERT_NE(drives.SelectedDrive(), nullptr);
  EXPECT_EQ(drives.SelectedDrive()->MountPoint, user_point);
  EXPECT_EQ(events.panels[1], "Software Alpha uninstalled!");

  // Update menu, without a new scan: the list, without the item, is found on
  // the program's own mount, the menus are rebuilt there, and the mount goes.
  std::string list_seen;
  services.bootmenus.on_rebuild = [&](const MenuTarget& t) { list_seen = ReadFile(t.mount_point + "/VELNO/software.xml"); };
  const size_t rebuilt = services.bootmenus.targets.size();
  drives.UpdateMenu();
  EXPECT_EQ(services.bootmenus.targets.size(), rebuilt + 1);
  EXPECT_NE(list_seen.find("s-ut-b"), std::string::npos) << list_seen;
  EXPECT_EQ(list_seen.find("s-ut-a"), std::string::npos) << list_seen;
  EXPECT_EQ(events.panels[1], "Finish");

  // The self-tests on the drive, without a new scan.
  fs::remove(Pf("syslinux.folder"));
  EXPECT_TRUE(controller.SelfTest(CreationSelfTest::CopyAndIni));
  EXPECT_TRUE(controller.SelfTest(CreationSelfTest::Syslinux));
  EXPECT_EQ(ReadFile(Pf("syslinux.folder")), "/mnt/VELNO\n");
  EXPECT_EQ(world.UmountCalls(), "/mnt/VELNO\n/mnt/VELNO\n/mnt/VELNO\n/mnt/VELNO\n");

  ASSERT_NE(drives.SelectedDrive(), nullptr);
  EXPECT_EQ(drives.SelectedDrive()->MountPoint, user_point);
  EXPECT_TRUE(IsMountPoint(user_point));
  EXPECT_FALSE(IsMountPoint("/mnt/VELNO"));
  EXPECT_TRUE(ui.shown.empty());
  const std::string log = TodaysLog().substr(log_before);
  for (const char* wrong : {"Installed items not read from the drive", "File list to update software not found",
                            "The drive is not tested", "is not mounted"})
    EXPECT_EQ(log.find(wrong), std::string::npos) << wrong << "\n" << log;
  for (const std::string& line : events.report) EXPECT_EQ(line.find("/mnt/VELNO"), std::string::npos) << line;
}

}  // namespace
}  // namespace velno::test
