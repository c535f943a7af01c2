// A script line run on a worker thread reaches the window only through the
// job road: every event hops to the GUI thread and runs there.
#include <filesystem>

#include "creation/job_context.h"
#include "creation/script_interpreter.h"
#include "recording_job_events.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace velno;

namespace {

class ScriptEventsTest : public velno::test::ProgramFolderTest {};

TEST_F(ScriptEventsTest, FolderCopyOnAWorkerGoesThroughTheJobRoad) {
  fs::create_directories(Pf("usb/src/sub"));
  velno::test::WriteFile(Pf("usb/src/a"), std::string(70000, 'a'));
  velno::test::WriteFile(Pf("usb/src/sub/b"), "b");
  velno::test::RecordingJobEvents rec;
  CreateJob job;
  job.MountPoint = Pf("usb");
  job.DirectExtraction = true;
  job.UseJobEvents(rec);
  Software item;
  bool ok = false;
  // WhilePumping runs the line on a helper thread while this thread serves the events.
  rec.WhilePumping([&] { ok = RunScriptCommand(job, item, "DirMove", "src|dst"); });
  EXPECT_TRUE(ok);
  EXPECT_EQ(velno::test::ReadFile(Pf("usb/dst/a")).size(), 70000u);
  EXPECT_EQ(rec.panel_log, (std::vector<std::string>{"1: ...Copy files in progress... "}));
  EXPECT_EQ(rec.status, (std::vector<std::string>{"  ...[ 0/2 ] Copying file a", "  ...[ 1/2 ] Copying file b"}));
  EXPECT_EQ(rec.progress, (std::vector<int32_t>{0, 65536, 70000, 0, 1}));
  EXPECT_GT(rec.hops.load(), 0);
  EXPECT_EQ(rec.off_gui.load(), 0);
}

}  // namespace
