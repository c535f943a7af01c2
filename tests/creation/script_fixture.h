// A creation job over a throw-away program folder for the install-script tests:
// a drive folder (mount point), a working tree, an image folder, the events
// recorded on a loop run by the test's own thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/events.h"
#include "core/software.h"
#include "creation/job_context.h"
#include "creation/script_interpreter.h"
#include "test_support.h"

namespace velno::test {

class ScriptTest : public ProgramFolderTest {
 protected:
  void SetUp() override {
    ProgramFolderTest::SetUp();
    std::filesystem::create_directories(Pf("usb"));
    std::filesystem::create_directories(Pf("tmp"));
    std::filesystem::create_directories(Pf("img"));
    job.MountPoint = Pf("usb");
    job.TempFolder = Pf("tmp");
    job.DirectExtraction = true;
    job.Mode = "USB";
    job.FileSystem = "FAT32";
    job.Loop = &loop;
    job.OnReport.Bind([this](const LogLine& t) { reports.push_back(t.text()); });
    job.OnStatus.Bind([this](const std::string& t) { statuses.push_back(t); });
    job.OnPanel.Bind([this](const std::string& t, int32_t p) { panels.push_back(std::to_string(p) + ":" + t); });
    job.OnProgressMain.Bind([this](int32_t v) { main_progress.push_back(v); });
    job.OnUsedSpace.Bind([this](int64_t v) { used.push_back(v); });
    item = std::make_shared<Software>();
    item->SetName("Live Linux");
    item->SetPathIso(Pf("img") + "/");
    item->SetIsoFile("live.iso");
  }
  bool Run(const std::string& name, const std::string& text) { return RunScriptCommand(job, *item, name, text); }
  std::string Root() const { return job.TargetRoot(); }
  std::string Read(const std::string& rel) const { return ReadFile(Root() + rel); }
  void Put(const std::string& rel, const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(Root() + rel).parent_path());
    WriteFile(Root() + rel, text);
  }
  std::string ErrorLog() const { return Exists(Root() + "error.log") ? ReadFile(Root() + "error.log") : ""; }
  // The program folder's 7z: the real archiver (it needs its codec library beside it).
  void InstallArchiver() const {
    std::filesystem::copy_file("/usr/lib/p7zip/7z", Pf("7z"), std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file("/usr/lib/p7zip/7z.so", Pf("7z.so"), std::filesystem::copy_options::overwrite_existing);
  }

  QueuedEventLoop loop;
  CreateJob job;
  SoftwarePtr item;
  std::vector<std::string> reports, statuses, panels;
  std::vector<int32_t> main_progress;
  std::vector<int64_t> used;
};

}  // namespace velno::test
