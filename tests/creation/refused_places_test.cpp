// What Create USB and Create ISO say when a place they need is refused: a
// program folder that another account can change (no root job starts), a
// system temporary folder that the link rule refuses, and a self-test that
// failed, each with its reason in the box.
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/globals.h"
#include "core/housekeeping.h"
#include "core/messages.h"
#include "core/program_folder_check.h"
#include "core/root.h"
#include "create_fixture.h"
#include "creation/controller.h"
#include "recording_creation_view.h"
#include "stand_in_mounts.h"
#include "recording_job_events.h"

namespace velno::test {
namespace {

namespace fs = std::filesystem;

class RefusedPlacesTest : public CreationTest {
 protected:
  void SetUp() override {
    CreationTest::SetUp();
    view_.temp = Pf("Temp");
    view_.box = "/dev/sdz1";
    drive_.MountPoint = Pf("drive");
    drive_.DeviceUSB = "/dev/sdz1";
    drive_.FileSystem = "FAT32";
    drive_.BusType = "usb";
    drive_.SpazioLiberoUsb = 1e12;
    fs::create_directories(drive_.MountPoint);
    WriteFile(Pf("mounts"), "/dev/sdz1 " + drive_.MountPoint + " vfat rw 0 0\n");
    SetMountTablePath(Pf("mounts"));
    // The drive is not at a mount point of the program's: Create USB mounts it again there.
    mounts_.emplace(Pf("mnt"), Pf("mounts"));
    services_.chosen_drive = [this]() -> const USB_info* { return &drive_; };
    saved_direct_ = DirectExtract;
    DirectExtract = true;
  }
  void TearDown() override {
    SetProgramFolderProblem(std::nullopt);
    mounts_.reset();
    SetMountTablePath("/proc/self/mounts");
    DirectExtract = saved_direct_;
    CreationTest::TearDown();
  }

  std::optional<StandInMounts> mounts_;
  ScriptedUi ui_;
  RecordingCreationView view_;
  RecordingJobEvents events_;
  Catalogue catalogue_;
  WorkerRegistry registry_;
  USB_info drive_;
  CreationServices services_;
  bool saved_direct_ = false;
};

// Neither command runs anything, nor asks anything, from a program folder
// that another account can change: the one box says why. Everything either
// needs to go on is there (the answer to its question, the image's name,
// tools whose self-tests pass, a drive to mount again), so a command that
// went on would mount the drive, run its self-tests or start its job, and
// write into the test's folder.
TEST_F(RefusedPlacesTest, NoCreationStartsFromAProgramFolderAnotherAccountCanChange) {
  MakeToolsArchive(WithNeededBootFiles(
      {{"menu.lst", "# menu\n"}, {"syslinux_linux", "#!/bin/sh\ntouch '" + Pf("syslinux ran") + "'\n"}}));
  fs::create_directories(Pf("out"));
  // What the test's folder holds, but the log: each name with its length.
  auto tree = [this] {
    std::string out;
    for (auto e = fs::recursive_directory_iterator(Pf("")); e != fs::recursive_directory_iterator(); ++e) {
      const std::string name = fs::relative(e->path(), Pf("")).string();
      if (name == "log") {
        e.disable_recursion_pending();
        continue;
      }
      std::error_code ec;
      out += name + " " + std::to_string(e->is_regular_file() ? fs::file_size(e->path(), ec) : 0) + "\n";
    }
    return out;
  };
  const std::string before = tree();
  const ProgramFolderProblem problem{"/opt/velno", UnsafeReason::kGroupWrites, "staff (gid 50)"};
  SetProgramFolderProblem(problem);
  CreationController c(view_, events_, catalogue_, registry_, services_);
  int jobs = 0;
  c.before_start = [&jobs](CreationJob&) { ++jobs; };
  for (const std::string command : {"Create USB", "Create ISO"}) {
    SCOPED_TRACE(command);
    ui_.shown.clear();
    ui_.answers = {MsgAnswer::Yes, MsgAnswer::Yes};
    ui_.texts = {Pf("out/velno.iso")};
    EXPECT_FALSE(command == "Create USB" ? c.CreateUSB() : c.CreateISO());
    c.WaitForJob();
    EXPECT_EQ(jobs, 0);
    EXPECT_FALSE(c.JobRunning());
    EXPECT_EQ(tree(), before);
    ASSERT_EQ(ui_.shown.size(), 1u);
    EXPECT_EQ(ui_.shown[0].text, command + " is not started.\n\n" + ProgramFolderProblemText(problem).text());
    EXPECT_NE(TodaysLog().find(command + " is not started."), std::string::npos);
    EXPECT_TRUE(view_.calls.empty());
  }
}

// TMPDIR is another account's link to root's folder that he may not write
// into: both commands stop before any self-test or job, and the box, the
// report and the log say which folder, why and what to do.
TEST_F(RefusedPlacesTest, ATemporaryFolderTheLinkRuleRefusesIsSaidBeforeTheJob) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to lay a link as another account";
  fs::permissions(Pf(""), fs::perms(0755));
  fs::create_directories(Pf("rootonly"));
  fs::create_directories(Pf("users"));
  fs::create_directory_symlink(Pf("rootonly"), Pf("users/tmp"));
  ASSERT_EQ(::lchown(Pf("users/tmp").c_str(), 65534, 65534), 0);
  EnvVar tmpdir("TMPDIR", Pf("users/tmp").c_str());
  const std::string head = "The system's temporary folder " + Pf("users/tmp") + " is refused: it is a link to " +
                           Pf("rootonly");
  const std::string todo =
      ".\n\nStart VELNO with TMPDIR naming a folder itself, not a link to it, or without TMPDIR (then /tmp is used).";
  CreationController c(view_, events_, catalogue_, registry_, services_);
  for (const std::string command : {"Create USB", "Create ISO"}) {
    SCOPED_TRACE(command);
    ui_.shown.clear();
    events_.report.clear();
    ui_.answers = {MsgAnswer::Yes};  // Create USB's question
    EXPECT_FALSE(command == "Create USB" ? c.CreateUSB() : c.CreateISO());
    EXPECT_FALSE(c.JobRunning());
    ASSERT_FALSE(ui_.shown.empty());
    const std::string& text = ui_.shown.back().text;
    EXPECT_EQ(ui_.shown.back().title, "Attention please!");
    EXPECT_EQ(text.rfind(head, 0), 0u) << text;
    ASSERT_GT(text.size(), todo.size());
    EXPECT_EQ(text.substr(text.size() - todo.size()), todo);
    EXPECT_NE(events_.Report().find(text), std::string::npos) << events_.Report();
    EXPECT_NE(TodaysLog().find(text), std::string::npos);
    EXPECT_FALSE(view_.Called("DisableControls"));
    EXPECT_TRUE(fs::is_empty(Pf("rootonly")));
  }
  EXPECT_EQ(view_.calls.back(), "MenuUSB on") << "Create USB gives its menu back";
}

// Create USB's self-tests fail (a temporary folder above the image folder,
// which is never emptied): the box names what they found, as Create ISO's do.
TEST_F(RefusedPlacesTest, CreateUsbsFailedSelfTestBoxGivesTheReason) {
  MakeToolsArchive({{"menu.lst", "# menu\n"},
                    {"syslinux_linux", "#!/bin/sh\nmkdir -p \"" + Pf("mnt/VELNO") +
                                           "/efi\"\ntouch \"" + Pf("mnt/VELNO") + "/efi/ldlinux.sys\"\n"}});
  const std::string saved_iso_folder = IsoFolder;
  IsoFolder = Pf("user/ISO");
  fs::create_directories(IsoFolder);
  view_.temp = Pf("user");
  SudoPassword = "pw";
  ui_.answers = {MsgAnswer::Yes};
  CreationController c(view_, events_, catalogue_, registry_, services_);
  const bool started = c.CreateUSB();
  SudoPassword.clear();
  IsoFolder = saved_iso_folder;
  EXPECT_FALSE(started);
  ASSERT_FALSE(ui_.shown.empty());
  const std::string reason = "Temporary folder " + Pf("user") + " not emptied: it is a folder above the image folder";
  EXPECT_NE(events_.Report().find(reason), std::string::npos) << events_.Report();
  const std::string& text = ui_.shown.back().text;
  EXPECT_EQ(text.rfind(Msg("rswarningcmc") + "\n\n", 0), 0u) << text;
  EXPECT_NE(text.find(reason), std::string::npos) << text;
  EXPECT_FALSE(view_.Called("DisableControls"));
}

}  // namespace
}  // namespace velno::test
