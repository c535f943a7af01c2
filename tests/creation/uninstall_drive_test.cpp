// A drive that the creation job wrote, with two items sharing a folder, loses
// one of them again: the records the job left are the ones the removal reads,
// also after jobs killed between the first record and the inventory.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/events.h"
#include "core/globals.h"
#include "core/ini.h"
#include "create_fixture.h"
#include "creation/create_job.h"
#include "creation/inventory.h"
#include "creation/uninstall.h"
#include "creation/uninstall_record.h"

namespace velno::test {
namespace {

namespace fs = std::filesystem;

class NullJobEvents final : public JobEvents {
 public:
  void Synchronize(const std::function<void()>& fn) override { fn(); }
  void AddReportLine(const LogLine& t_line) override {
    const std::string& t = t_line.text();
    reports.push_back(t);
  }
  void SetStatusText(const std::string&) override {}
  void SetPanelText(const std::string&, int) override {}
  void SetProgressMain(int32_t) override {}
  void SetProgressMainMax(int32_t) override {}
  void SetProgressFile(int32_t) override {}
  void SetProgressFileMax(int32_t) override {}
  void StartTimer() override {}
  void StopTimer(bool) override {}
  void AddUsedSpace(int64_t) override {}
  std::vector<std::string> reports;
};

class UninstallDriveTest : public CreationTest {
 protected:
  // An item whose image is a 7z archive of its own folder and the shared one.
  SoftwarePtr ArchiveItem(const std::string& id, const std::string& folder, const std::string& image) {
    const std::string stage = Pf("stage-" + id);
    WriteFile(stage + "/" + folder + "/" + folder + ".txt", folder);
    WriteFile(stage + "/shared/" + id + ".txt", id);
    ProcessOptions o;
    o.workdir = stage;
    EXPECT_TRUE(RunProcess(Pf("7z"), {"a", "-t7z", "-bd", "-y", Pf("images/" + image), folder, "shared"}, o).Ok());
    fs::remove_all(stage);
    auto item = Item(id, "Item " + id, "ZAM_LNX.xml");
    item->SetPathIso(Pf("images/"));
    item->SetIsoFile(image);
    AddRule(*item, "Extract", "x|" + folder);
    AddRule(*item, "Extract", "x|shared");
    AddRule(*item, "Uninstall", "/" + folder + " /shared");
    return item;
  }
};

TEST_F(UninstallDriveTest, CreatedDriveLosesOneItemAndKeepsTheSharedFolder) {
  MakeToolsArchive(WithNeededBootFiles({{"menu.lst", "menu"}}));
  fs::create_directories(Pf("images"));
  QueuedEventLoop loop;
  CreationJob job;
  job.Mode = "USB";
  job.MountPoint = Pf("drive");
  job.TempFolder = Pf("Temp");
  job.DirectExtraction = true;
  job.Loop = &loop;
  fs::create_directories(job.MountPoint);
  fs::create_directories(job.TempFolder);
  job.Items.push_back(ArchiveItem("s-lnx-a", "alpha", "alpha image.7z"));
  job.Items.push_back(ArchiveItem("s-lnx-b", "beta", "beta.7z"));
  const std::string root = job.MountPoint + "/";
  job.ExtractSoftware();
  UpdateSoftwareXml(root, job.TempFolder, job.Items, {});
  ASSERT_TRUE(Exists(root + "alpha/alpha.txt"));
  ASSERT_TRUE(Exists(root + "shared/s-lnx-b.txt"));
  EXPECT_EQ(IniFile(root + "VELNO/_uninstall").ReadInteger("Folders", "/shared", 0), 2);
  EXPECT_EQ(IniFile(root + "VELNO/_uninstall").ReadString("s-lnx-a", "NomeFileISO"), "alpha image.7z");

  NullJobEvents events;
  int ended = 0;
  UninstallHooks hooks;
  hooks.ended = [&](const std::string&) { ++ended; };
  TUninstall removal(*job.Items[0], job.MountPoint, UninstallFolderList(*job.Items[0]), events, hooks);
  removal.Execute();
  EXPECT_EQ(ended, 1);
  EXPECT_FALSE(Exists(root + "alpha"));
  EXPECT_TRUE(Exists(root + "beta/beta.txt"));
  EXPECT_TRUE(Exists(root + "shared"));
  EXPECT_EQ(IniFile(root + "VELNO/_uninstall").ReadInteger("Folders", "/shared", 0), 1);
  EXPECT_EQ(LoadDriveSoftwareList(root), std::vector<std::string>{"s-lnx-b"});
  EXPECT_EQ(ReadFile(root + "VELNO/software.xml.back"), ReadFile(root + "VELNO/software.xml"));
}

// Jobs that install two items sharing a folder and a plain Extra image are
// killed (SIGKILL, in a child process) at every point between the first
// uninstall record and the records settled against the inventory, once each
// on a fresh drive and all in a row on one drive. The next whole job counts
// each item once, and removing the items takes every folder away.
class RecordKillTest : public UninstallDriveTest {
 protected:
  void SetUp() override {
    UninstallDriveTest::SetUp();
    MakeToolsArchive(WithNeededBootFiles({{"menu.lst", "menu"}}));
    fs::create_directories(Pf("images"));
    items_ = {ArchiveItem("s-lnx-a", "alpha", "alpha.7z"), ArchiveItem("s-lnx-b", "beta", "beta.7z")};
    WriteFile(Pf("images/x.iso"), "extra image");
    extra_ = Item("s-ex-x", "Extra x", "ZAM_EXT.xml");
    extra_->SetPathIso(Pf("images/"));
    extra_->SetIsoFile("x.iso");
    AddRule(*extra_, "Uninstall", "/Extra/NomeFileISO");
    // The temporary folders that the killed jobs leave stay in the test's own folder.
    fs::create_directories(Pf("tmp"));
    tmpdir_ = std::make_unique<EnvVar>("TMPDIR", Pf("tmp").c_str());
  }

  void Prepare(CreationJob& job, QueuedEventLoop& loop, bool direct) {
    job.Mode = "USB";
    job.MountPoint = Pf("drive");
    job.LabelUSB = "VELNO";
    job.FileSystem = "FAT32";
    job.TempFolder = Pf("Temp");
    job.DirectExtraction = direct;
    job.Loop = &loop;
    fs::create_directories(job.MountPoint);
    for (const auto& item : items_) job.Items.push_back(CloneSoftware(*item));
    job.ExtraItems.push_back(CloneSoftware(*extra_));
  }

  // A job in a child process, killed once it reaches point; false when it never does.
  bool KillAt(const std::string& point, bool direct) {
    int ready[2];
    if (::pipe(ready) != 0) return false;
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      QueuedEventLoop loop;
      CreationJob job;
      Prepare(job, loop, direct);
      job.AtStep = [&](const std::string& at) {
        if (at != point) return;
        char c = 1;
        (void)!::write(ready[1], &c, 1);
        for (;;) ::pause();
      };
      job.Execute();
      ::_exit(0);
    }
    ::close(ready[1]);
    pollfd wait_for{ready[0], POLLIN, 0};
    char c = 0;
    const bool reached = ::poll(&wait_for, 1, 60000) == 1 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return reached;
  }

  void RunWhole(bool direct) {
    QueuedEventLoop loop;
    CreationJob job;
    Prepare(job, loop, direct);
    job.Execute();
  }

  // Each item counted once, no mark left; the removals take every folder away.
  void ExpectCountedOnceAndRemovable() {
    const std::string root = Pf("drive/");
    IniFile record(root + "VELNO/_uninstall");
    const std::map<std::string, int> expected = {{"/alpha", 1}, {"/beta", 1}, {"/shared", 2}, {"/Extra/x.iso", 1}};
    std::map<std::string, int> counts;
    for (const auto& [key, value] : record.ReadSectionValues("Folders")) counts[key] = std::stoi(value);
    EXPECT_EQ(counts, expected);
    for (const std::string& section : record.ReadSections())
      for (const std::string& key : record.ReadSection(section))
        EXPECT_NE(key.rfind("Pending:", 0), 0u) << section << ": " << key;
    EXPECT_EQ(LoadDriveSoftwareList(root), (std::vector<std::string>{"s-lnx-a", "s-lnx-b", "s-ex-x"}));

    NullJobEvents events;
    for (const SoftwarePtr& item : {items_[0], items_[1], extra_}) {
      TUninstall removal(*item, Pf("drive"), UninstallFolderList(*item), events, {});
      removal.Execute();
    }
    for (const char* gone : {"alpha", "beta", "shared", "Extra/x.iso"}) EXPECT_FALSE(Exists(root + gone)) << gone;
    EXPECT_TRUE(IniFile(root + "VELNO/_uninstall").ReadSection("Folders").empty());
    EXPECT_TRUE(LoadDriveSoftwareList(root).empty());
  }

  SoftwareList items_;
  SoftwarePtr extra_;
  std::unique_ptr<EnvVar> tmpdir_;
};

// The last point comes after the records settled: the rerun is a second job
// onto a drive that holds every item already.
const char* const kStopPoints[] = {"records s-ex-x",  "records s-lnx-a",   "extracted s-lnx-a", "records s-lnx-b",
                                   "extracted s-lnx-b", "useful software", "personal files",    "drive inventory",
                                   "inventory written", "boot menus"};

TEST_F(RecordKillTest, ARerunAfterAnyKillCountsEachItemOnce) {
  for (const char* point : kStopPoints) {
    SCOPED_TRACE(point);
    fs::remove_all(Pf("drive"));
    ASSERT_TRUE(KillAt(point, true));
    RunWhole(true);
    ExpectCountedOnceAndRemovable();
  }
  SCOPED_TRACE("every kill in a row");
  fs::remove_all(Pf("drive"));
  for (const char* point : kStopPoints) ASSERT_TRUE(KillAt(point, true)) << point;
  RunWhole(true);
  ExpectCountedOnceAndRemovable();
}

// Through the working tree, which holds a copy of the record that its copy
// onto the drive brings back after the inventory.
TEST_F(RecordKillTest, ARerunThroughTheWorkingTreeCountsEachItemOnce) {
  for (const char* point : {"records s-lnx-b", "drive inventory", "inventory written", "copy onto the drive"}) {
    SCOPED_TRACE(point);
    fs::remove_all(Pf("drive"));
    ASSERT_TRUE(KillAt(point, false));
    RunWhole(false);
    ExpectCountedOnceAndRemovable();
  }
}

}  // namespace
}  // namespace velno::test
