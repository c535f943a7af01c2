// A drive that the creation job wrote, with two items sharing a folder, loses
// one of them again: the records the job left are the ones the removal reads.
#include <gtest/gtest.h>

#include <filesystem>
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

namespace velno::test {
namespace {

namespace fs = std::filesystem;

class NullJobEvents final : public JobEvents {
 public:
  void Synchronize(const std::function<void()>& fn) override { fn(); }
  void AddReportLine(const std::string& t) override { reports.push_back(t); }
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
  MakeToolsArchive({{"menu.lst", "menu"}});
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

}  // namespace
}  // namespace velno::test
