// What the user reads names the places he chose, and the unpacked hybrid
// image lies on the disk of its image. A job holds its folders and hands its
// tools /proc names of them; none of those reaches the report, a panel, the
// status line or the daily log, the tools' own lines included. The hybrid
// image is unpacked in a folder of the job's own beside it (gone with the
// job, whether it is built or fails, or with the next job when one was
// killed), in the job's temporary
// folder only when the image's folder takes none, and a selection whose
// unpack does not fit on that disk is refused before the job starts.
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/globals.h"
#include "core/held_place.h"
#include "core/helpers.h"
#include "core/job_folder.h"
#include "core/root.h"
#include "core/shown_path.h"
#include "create_fixture.h"
#include "creation/controller.h"
#include "creation/create_job.h"
#include "creation/own_folder.h"
#include "recording_creation_view.h"
#include "recording_job_events.h"

namespace velno::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMark = "the-users-own-file-5b2e";

std::vector<std::string> NamesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> UnpackFolders(const std::string& folder) {
  std::vector<std::string> out;
  for (const std::string& n : NamesIn(folder))
    if (n.rfind(create::kHybridFolderPrefix, 0) == 0) out.push_back(n);
  return out;
}

// Every file below folder (links not followed) named name.
int FilesNamed(const std::string& folder, const std::string& name) {
  int n = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.path().filename() == name && !e.is_symlink()) ++n;
  return n;
}

class ShownPlacesTest : public CreationTest {
 protected:
  void SetUp() override {
    CreationTest::SetUp();
    fs::copy_file(RealToolsArchive(), Pf("VELNO_1"));
    images_ = Pf("my images");
    fs::create_directories(images_);
    jobtmp_ = Pf("jobtmp");
    fs::create_directories(jobtmp_);
  }

  void Prepare(CreationJob& job, bool usb) {
    job.Mode = usb ? "USB" : "ISO";
    job.TempFolder = Pf("Temp");
    job.ISOFileName = usb ? "" : Pf("out/velno.iso");
    fs::create_directories(Pf("out"));
    job.Loop = &loop_;
    job.Sources.der = &derived_;
    job.OnReport.Bind([this](const LogLine& t) { report_ += t.text() + "\n"; });
    job.OnStatus.Bind([this](const std::string& t) { shown_ += "status: " + t + "\n"; });
    job.OnPanel.Bind([this](const std::string& t, int32_t p) { shown_ += std::to_string(p) + ": " + t + "\n"; });
    if (usb) {
      job.MountPoint = drive_;
      job.LabelUSB = "VELNO";
      job.FileSystem = "FAT32";
      job.PartitionUSB = disk_ + "1";
    }
  }

  // A hybrid image in images_; its derived entry extracts it into "road".
  SoftwarePtr HybridItem() { return CreationTest::HybridItem(images_, kMark, derived_); }

  // A plain item: quokka.7z, extracted into "plain".
  SoftwarePtr PlainItem() {
    if (!Exists(images_ + "/quokka.7z")) {
      WriteFile(Pf("qstage/quokka.txt"), "quokka\n");
      Pack(Pf("qstage"), "quokka.txt", images_ + "/quokka.7z");
    }
    auto item = Item("s-lnx-quokka", "Quokka", "ZAM_LNX.xml");
    item->SetPathIso(images_ + "/");
    item->SetIsoFile("quokka.7z");
    AddRule(*item, "Extract", "x|*|plain");
    return item;
  }

  // An Extra image, copied whole.
  SoftwarePtr ExtraItem() {
    WriteFile(images_ + "/extra.iso", "an extra image");
    auto item = Item("s-ex-ISO-0-1", "Extra one", "ZAM_EXT.xml");
    item->SetPathIso(images_ + "/");
    item->SetIsoFile("extra.iso");
    return item;
  }

  QueuedEventLoop loop_;
  SoftwareList derived_;
  std::string images_, jobtmp_, report_, shown_;
  std::string drive_ = Pf("drive"), disk_ = Pf("usbdisk");
};

// Create ISO and Create USB (through a working tree) with a hybrid item, a
// plain item and an Extra image: neither the report, nor a panel or the
// status line, nor the daily log names a /proc path; they name the user's
// images and folders, the archiver's own lines too.
TEST_F(ShownPlacesTest, NoJobLineNamesAProcPath) {
  ASSERT_NO_FATAL_FAILURE(MakeStandInDrive(drive_, disk_));
  EnvVar tmpdir("TMPDIR", jobtmp_.c_str());
  for (const bool usb : {false, true}) {
    SCOPED_TRACE(usb ? "Create USB" : "Create ISO");
    report_.clear();
    shown_.clear();
    fs::remove_all(Pf("Temp"));
    CreationJob job;
    Prepare(job, usb);
    job.DirectExtraction = false;
    job.Items = {HybridItem(), PlainItem()};
    job.ExtraItems = {ExtraItem()};
    job.Execute();
    EXPECT_TRUE(job.Built) << job.Failure() << "\n" << report_;
    EXPECT_EQ(ProcLines(report_), "") << report_;
    EXPECT_EQ(ProcLines(shown_), "");
    // The archiver's lines name the image the user chose.
    EXPECT_NE(report_.find("Extracting archive: " + images_ + "/quokka.7z"), std::string::npos) << report_;
    EXPECT_NE(report_.find(images_ + "/" + create::kHybridFolderPrefix), std::string::npos) << report_;
    EXPECT_NE(shown_.find(images_ + "/hybrid.img"), std::string::npos) << shown_;
  }
  const std::string log = TodaysLog();
  EXPECT_EQ(ProcLines(log), "");
  EXPECT_NE(log.find("Copy file in " + Pf("Temp") + "/Extra"), std::string::npos) << log;
}

// The hybrid image is unpacked on its own disk: in a folder of the job's
// own (0700) beside the image while the job works, none of it in the
// system's temporary folder, and the folder goes with the job. One that a
// killed job left there goes with the next job; a running job's and another
// account's folder of that name stay. An image folder that takes no folder (a read-only disk):
// the job's temporary folder takes the unpack, and the report says so.
TEST_F(ShownPlacesTest, TheHybridImageIsUnpackedBesideItAndTheFolderGoesWithTheJob) {
  EnvVar tmpdir("TMPDIR", jobtmp_.c_str());
  const std::string left = images_ + "/" + create::kHybridFolderPrefix + "Killed";
  WriteFile(left + "/inner.iso", "what a killed job left");
  ASSERT_EQ(::chmod(left.c_str(), 0700), 0);
  {
    // As the killed job made it: noted in the program's record.
    const HeldFolder in = HeldFolder::Walk(images_);
    ASSERT_TRUE(RecordOwnFolder(create::kHybridFolderPrefix, in.Sub(fs::path(left).filename()), in));
  }
  // A running job's (locked) stays.
  const std::string running = images_ + "/" + create::kHybridFolderPrefix + "Runnin";
  fs::create_directories(running);
  ASSERT_EQ(::chmod(running.c_str(), 0700), 0);
  const int lock = ::open(running.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  const std::string others = images_ + "/" + create::kHybridFolderPrefix + "Others";
  fs::create_directories(others);
  ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
  std::vector<std::string> during;
  int in_temp = -1;
  mode_t mode = 0;
  {
    CreationJob job;
    Prepare(job, false);
    job.Items = {HybridItem()};
    job.AtStep = [&](const std::string& at) {
      if (at != "extracted s-lnx-hybrid") return;
      during = UnpackFolders(images_);
      for (const std::string& n : during)
        if (n != fs::path(others).filename() && n != fs::path(running).filename() && FilesNamed(images_ + "/" + n, "inner.iso") == 1) {
          struct stat st {};
          ::lstat((images_ + "/" + n).c_str(), &st);
          mode = st.st_mode & 07777;
        }
      in_temp = FilesNamed(jobtmp_, "inner.iso");
    };
    job.Execute();
    EXPECT_TRUE(job.Built) << job.Failure() << "\n" << report_;
  }
  EXPECT_EQ(std::count(during.begin(), during.end(), fs::path(left).filename()), 0) << "the killed job's folder went";
  ASSERT_EQ(during.size(), 3u) << "the job's own folder is there, beside another account's and a running job's";
  EXPECT_EQ(mode, 0700u) << "the unpacked image lies in the job's own folder";
  EXPECT_EQ(in_temp, 0) << "the system's temporary folder holds no unpacked image";
  EXPECT_EQ(UnpackFolders(images_),
            (std::vector<std::string>{fs::path(others).filename(), fs::path(running).filename()}));
  // A job that fails after the unpack (an empty image of a later item) leaves none there either.
  {
    WriteFile(images_ + "/empty.7z", "");
    auto broken = Item("s-lnx-broken", "Broken", "ZAM_LNX.xml");
    broken->SetPathIso(images_ + "/");
    broken->SetIsoFile("empty.7z");
    AddRule(*broken, "Extract", "x|*|broken");
    CreationJob job;
    Prepare(job, false);
    job.Items = {HybridItem(), broken};
    job.Execute();
    EXPECT_FALSE(job.Built);
  }
  EXPECT_EQ(UnpackFolders(images_),
            (std::vector<std::string>{fs::path(others).filename(), fs::path(running).filename()}));
  ::close(lock);
  EXPECT_TRUE(Holds(Pf("out/velno.iso"), kMark));

  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no private mount namespace here";
  ASSERT_EQ(::mount(images_.c_str(), images_.c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::mount(nullptr, images_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  report_.clear();
  fs::remove(Pf("out/velno.iso"));
  in_temp = -1;
  {
    CreationJob job;
    Prepare(job, false);
    job.Items = {HybridItem()};
    job.AtStep = [&](const std::string& at) {
      if (at == "extracted s-lnx-hybrid") in_temp = FilesNamed(jobtmp_, "inner.iso");
    };
    job.Execute();
    EXPECT_TRUE(job.Built) << job.Failure() << "\n" << report_;
  }
  ::umount(images_.c_str());
  EXPECT_EQ(in_temp, 1);
  EXPECT_NE(report_.find("IsoHybrid: " + images_ + "/hybrid.img is unpacked in the temporary folder " + jobtmp_ +
                         "/velno-job-"),
            std::string::npos)
      << report_;
  EXPECT_TRUE(Holds(Pf("out/velno.iso"), kMark));
  EXPECT_TRUE(fs::is_empty(jobtmp_));
}

// The image's folder on a small disk (a tmpfs of 1 MiB): Create ISO and
// Create USB refuse a selection whose unpacked hybrid image does not fit
// there, with the place and the sizes in the box, before anything is asked;
// counted with the working tree when that lies on the same disk.
TEST_F(ShownPlacesTest, AnUnpackThatDoesNotFitOnTheImagesDiskStopsTheJobBeforeItStarts) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no private mount namespace here";
  const std::string small = Pf("small");
  fs::create_directories(small);
  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1M"), 0);
  WriteFile(Pf("mounts"), "/dev/sdz1 " + drive_ + " vfat rw 0 0\n");
  SetMountTablePath(Pf("mounts"));
  fs::create_directories(drive_);
  fs::create_directories(Pf("Temp"));
  const bool saved_direct = DirectExtract;
  const struct {
    const char* name;
    int64_t image;      // bytes of the hybrid image on the small disk
    bool tree_there;    // the working tree on the small disk too
    int64_t selection;  // what the selection needs in the tree
    bool refused;
  } cases[] = {
      {"an image larger than the disk's free space", 600 * 1024, false, 0, true},
      {"an image that fits", 300 * 1024, false, 0, false},
      {"an image that fits, beside the tree on the same disk", 300 * 1024, true, 500 * 1024, true},
  };
  for (const bool usb : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(usb ? "Create USB, " : "Create ISO, ") + c.name);
      fs::remove_all(small + "/img");
      WriteFile(small + "/img/hybrid.img", std::string(static_cast<size_t>(c.image), 'h'));
      ScriptedUi ui;
      RecordingCreationView view;
      view.box = "/dev/sdz1";
      view.companion = false;
      view.temp = c.tree_there ? small + "/Temp" : Pf("Temp");
      RecordingJobEvents events;
      Catalogue catalogue;
      WorkerRegistry registry;
      USB_info drive;
      drive.MountPoint = drive_;
      drive.FileSystem = "FAT32";
      drive.BusType = "usb";
      drive.SpazioLiberoUsb = 1e12;
      CreationServices services;
      services.chosen_drive = [&drive]() -> const USB_info* { return &drive; };
      auto item = Item("s-lnx-hybrid", "Hybrid", "ZAM_LNX.xml");
      item->SetPathIso(small + "/img/");
      item->SetIsoFile("hybrid.img");
      AddRule(*item, "IsoHybrid", "x|*");
      catalogue.Selection = {item};
      catalogue.SelectionSize = c.selection;
      catalogue.MissingSize = 0;
      DirectExtract = false;
      CreationController controller(view, events, catalogue, registry, services);
      EXPECT_FALSE(usb ? controller.CreateUSB() : controller.CreateISO());  // asked nothing, or refused
      const auto box = std::find_if(ui.shown.begin(), ui.shown.end(), [](const auto& s) { return s.title == "no space"; });
      ASSERT_EQ(box != ui.shown.end(), c.refused) << (ui.shown.empty() ? "" : ui.shown.front().text);
      if (!c.refused) continue;
      EXPECT_NE(box->text.find(small + "/img/hybrid.img"), std::string::npos) << box->text;
      EXPECT_NE(box->text.find("is unpacked in " + small + "/img/"), std::string::npos) << box->text;
      EXPECT_NE(box->text.find("needs " + FormatByteSize(static_cast<double>(c.image)) + " (" +
                               std::to_string(c.image) + " bytes)"),
                std::string::npos)
          << box->text;
      EXPECT_EQ(box->text.find("beside") != std::string::npos, c.tree_there) << box->text;
      EXPECT_NE(box->text.find("free"), std::string::npos) << box->text;
      EXPECT_EQ(box, ui.shown.begin()) << "the refusal comes before anything is asked";
      EXPECT_EQ(controller.Job(), nullptr);
    }
  }
  DirectExtract = saved_direct;
  SetMountTablePath("/proc/self/mounts");
  ::umount(small.c_str());
}

// A held folder's /proc names read as its path while it is held, a path
// below it too; a name that only begins the same, or one no longer held,
// is left alone.
TEST_F(ShownPlacesTest, AHeldPlacesProcNamesReadAsItsPath) {
  const std::string pid = std::to_string(::getpid());
  // Descriptors this process has not opened: no path of theirs is looked up.
  const std::string held = "/proc/" + pid + "/fd/999999";
  {
    ShownAs a(held, "/home/u/Temp");
    ShownAs b(held + "/quokka.7z", "/home/u/images/quokka.7z");
    EXPECT_EQ(ShownPaths("Copy file in " + held + "//Extra"), "Copy file in /home/u/Temp/Extra");
    EXPECT_EQ(ShownPaths("Path = " + held + "/quokka.7z"), "Path = /home/u/images/quokka.7z");
    // as a tool that inherits the descriptor names it
    EXPECT_EQ(ShownPaths("Path = /proc/self/fd/999999/quokka.7z"), "Path = /home/u/images/quokka.7z");
    EXPECT_EQ(ShownPaths(held + "0/x"), held + "0/x");
  }
  EXPECT_EQ(ShownPaths("Path = " + held + "/quokka.7z"), "Path = " + held + "/quokka.7z");
  // A descriptor held but not named: the path it leads to.
  const int fd = ::open(Pf("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ShownPaths("in /proc/self/fd/" + std::to_string(fd) + "/x"), "in " + fs::canonical(Pf("")).string() + "/x");
  ::close(fd);
}

}  // namespace
}  // namespace velno::test
