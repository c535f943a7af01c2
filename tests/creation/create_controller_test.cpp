#include "creation/controller.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "core/globals.h"
#include "core/helpers.h"
#include "core/housekeeping.h"
#include "core/messages.h"
#include "core/root.h"
#include "core/settings.h"
#include "creation/uninstall.h"
#include "creation/uninstall_record.h"
#include "create_fixture.h"
#include "recording_creation_view.h"
#include "stand_in_mounts.h"
#include "recording_job_events.h"

namespace velno::test {
namespace {

namespace fs = std::filesystem;

class ControllerTest : public CreationTest {
 protected:
  void SetUp() override {
    CreationTest::SetUp();
    view_.temp = Pf("Temp");
    drive_.MountPoint = Pf("drive");
    drive_.DeviceUSB = "/dev/sdz1";
    drive_.FileSystem = "FAT32";
    drive_.BusType = "usb";
    fs::create_directories(drive_.MountPoint);
    WriteFile(Pf("mounts"), "/dev/sdz1 " + drive_.MountPoint + " vfat rw 0 0\n");
    SetMountTablePath(Pf("mounts"));
    // The drive is not at a mount point of the program's: Create USB mounts it again there.
    mounts_.emplace(Pf("mnt"), Pf("mounts"));
    services_.chosen_drive = [this]() -> const USB_info* { return &drive_; };
    saved_direct_ = DirectExtract;
  }
  void TearDown() override {
    mounts_.reset();
    SetMountTablePath("/proc/self/mounts");
    DirectExtract = saved_direct_;
    CreationTest::TearDown();
  }
  bool Shown(const std::string& text) const {
    for (const auto& s : ui_.shown)
      if (s.text.find(text) != std::string::npos || s.title.find(text) != std::string::npos) return true;
    return false;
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

TEST_F(ControllerTest, CreateUsbWithoutAReadyDriveResetsThePanel) {
  CreationController c(view_, events_, catalogue_, registry_, services_);
  EXPECT_FALSE(c.CreateUSB());  // box shows "USB"
  EXPECT_TRUE(Shown("No USB ready!"));
  EXPECT_TRUE(view_.Called("ClearDrivePanel"));
  EXPECT_EQ(events_.panels[0], " Ready");
  // The drive-search button turns red for the box, then white again.
  EXPECT_EQ(view_.calls, (std::vector<std::string>{"SearchUSB 255", "SearchUSB 16777215", "ClearDrivePanel"}));

  view_.box = "/dev/sdz1";
  SetMountTablePath(Pf("no-mounts"));
  ui_.shown.clear();
  EXPECT_FALSE(c.CreateUSB());
  EXPECT_TRUE(Shown("No USB ready!")) << "a mount point that is not mounted";
  EXPECT_FALSE(c.JobRunning());
}

TEST_F(ControllerTest, DriveSpaceEqualToTheNeedPassesOneByteLessIsRefused) {
  view_.box = "/dev/sdz1";
  DirectExtract = true;
  catalogue_.MissingSize = 5000;
  drive_.SpazioLiberoUsb = 4999;
  CreationController c(view_, events_, catalogue_, registry_, services_);
  EXPECT_FALSE(c.CreateUSB());
  EXPECT_TRUE(Shown("insufficient space"));
  EXPECT_FALSE(Shown("Create USB"));

  ui_.shown.clear();
  drive_.SpazioLiberoUsb = 5000;
  drive_.BusType = "ata";
  ui_.answers.push_back(MsgAnswer::No);
  EXPECT_FALSE(c.CreateUSB());
  ASSERT_FALSE(ui_.shown.empty());
  EXPECT_EQ(ui_.shown.back().title, "Create USB");
  EXPECT_EQ(ui_.shown.back().text,
            "Do you want to create USB pen bootable with VELNO?\nWARNING: Do you want write VELNO to a hard disk?");
  EXPECT_FALSE(view_.Called("MenuUSB off")) << "No stops before anything is written";

  // The question's title is a text of the message table, in the interface language.
  SetMsgTranslation("rscreateusb", "Crea USB");
  ui_.answers.push_back(MsgAnswer::No);
  EXPECT_FALSE(c.CreateUSB());
  ResetTranslations();
  EXPECT_EQ(ui_.shown.back().title, "Crea USB");
}

TEST_F(ControllerTest, CreateIsoBuildsTheImageAndSkipsItemsThatCannotGoIntoOne) {
  fs::copy_file(RealToolsArchive(), Pf("VELNO_1"));
  auto a = Item("s-ut-a", "Alpha", "ZAM_UTI.xml");
  auto b = Item("s-ut-b", "Beta", "ZAM_UTI.xml");
  catalogue_.Selection = {a, b};
  WriteFile(Pf("CFG/ISO.ini"), "[NotISO]\ns-ut-b=u\n");
  const std::string iso = Pf("out dir") + "/velno.iso";
  fs::create_directories(Pf("out dir"));
  ui_.texts.push_back(iso);
  CreationController c(view_, events_, catalogue_, registry_, services_);
  std::string image_in_job;
  c.before_start = [&](CreationJob& job) { image_in_job = job.ISOFileName + " " + std::to_string(job.Items.size()); };
  ASSERT_TRUE(c.CreateISO());
  EXPECT_EQ(WorkMode, "ISO");
  EXPECT_EQ(image_in_job, iso + " 1");
  EXPECT_TRUE(Shown("Beta\nThis product is not compatible with the creation of a ISO and will not be considered"));
  EXPECT_EQ(view_.caption, "0% VELNO");
  ASSERT_TRUE(events_.PumpUntil([&] { return view_.Called("EnableControls"); }, 120000));
  c.WaitForJob();
  EXPECT_EQ(view_.caption, "VELNO");
  EXPECT_NE(events_.Report().find("ISO Built!\n\n" + iso + "\n"), std::string::npos) << events_.Report();
  EXPECT_EQ(events_.timer_stops, std::vector<bool>{true});
  EXPECT_TRUE(Exists(iso));
  EXPECT_EQ(ReadSettingString("ISO", "ISO_VELNO"), Pf("out dir") + "/");
  EXPECT_EQ(events_.off_gui, 0);
}

// The window reloads its lists (as File > Refresh and a language switch do:
// new lists of new items) and switches the message table's language, over
// and over, while a Create ISO job extracts a derived item whose script is a
// long entry of the derived list: the job works on its own copies and reads
// whole texts. Under the sanitizers a list or text freed under the job is
// reported at once.
TEST_F(ControllerTest, AJobKeepsItsListsAndTextsWhileTheWindowReloadsAndSwitchesLanguage) {
  fs::copy_file(RealToolsArchive(), Pf("VELNO_1"));
  auto derived_list = [] {
    SoftwareList list;
    for (int i = 0; i < 2000; ++i) {
      auto other = Item("", "Other_" + std::to_string(i) + "_DER", "ZAM_DER.xml");
      AddRule(*other, "DirCreate", "other");
      list.push_back(other);
    }
    auto big = Item("", "Big_DER", "ZAM_DER.xml");
    for (int k = 0; k < 400; ++k) AddRule(*big, "DirCreate", "DirEstrazione/d" + std::to_string(k));
    list.push_back(big);
    return list;
  };
  auto item = Item("s-lnx-der", "Derived", "ZAM_LNX.xml");
  item->SetDerived(true);
  item->SetDerivata("Big_DER");
  item->SetDirEstrazione("der");
  catalogue_.ListaSoftDER = derived_list();
  catalogue_.ListaSoftLNX = {CloneSoftware(*item)};
  catalogue_.Selection = {CloneSoftware(*item)};
  // Another language: every text longer, its placeholders kept.
  std::vector<std::pair<std::string, std::string>> language;
  ForEachMessage([&](std::string_view name, const std::string&, const std::string& def) {
    language.emplace_back(std::string(name), def + " (in a language whose words run longer than these)");
  });
  const std::string iso = Pf("out") + "/velno.iso";
  fs::create_directories(Pf("out"));
  ui_.texts.push_back(iso);
  CreationController c(view_, events_, catalogue_, registry_, services_);
  ASSERT_TRUE(c.CreateISO());
  int rounds = 0;
  bool translated = false;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (!view_.Called("EnableControls") && std::chrono::steady_clock::now() < limit) {
    catalogue_.ListaSoftDER = derived_list();
    catalogue_.ListaSoftLNX = {CloneSoftware(*item)};
    if (translated) {
      ResetTranslations();
    } else {
      for (const auto& [name, text] : language) SetMsgTranslation(name, text);
    }
    translated = !translated;
    events_.Pump();
    ++rounds;
  }
  ResetTranslations();
  ASSERT_TRUE(view_.Called("EnableControls"));
  c.WaitForJob();
  EXPECT_GT(rounds, 2);
  ASSERT_NE(c.Job(), nullptr);
  EXPECT_TRUE(c.Job()->Built) << c.Job()->Failure();
  EXPECT_TRUE(Exists(Pf("Temp/der/d399"))) << "the whole script of the derived entry ran";
  EXPECT_TRUE(Exists(iso));
}

// Two different Extra images that would become one file of the image: the
// second item is left out with a message that names both; the same image
// chosen by two items, and names that only look alike, go in.
TEST_F(ControllerTest, ExtraImagesThatWouldShareOneFileLeaveTheSecondOut) {
  fs::copy_file(RealToolsArchive(), Pf("VELNO_1"));
  auto extra = [&](const std::string& id, const std::string& folder, const std::string& image) {
    WriteFile(Pf(folder + "/" + image), id);
    auto s = Item(id, "Item " + id, "ZAM_EXT.xml");
    s->SetPathIso(Pf(folder + "/"));
    s->SetIsoFile(image);
    return s;
  };
  catalogue_.Selection = {extra("s-ex-ISO-0-1", "one", "a b.iso"), extra("s-ex-ISO-1-2", "two", "a b.iso"),
                          extra("s-ex-ISO-2-3", "one", "a_b.iso"), extra("s-ex-ISO-3-4", "one", "A B.ISO")};
  catalogue_.Selection.push_back(CloneSoftware(*catalogue_.Selection[0]));
  catalogue_.Selection.back()->SetID("s-ex-ISO-4-5");
  const std::string iso = Pf("out") + "/velno.iso";
  fs::create_directories(Pf("out"));
  ui_.texts.push_back(iso);
  CreationController c(view_, events_, catalogue_, registry_, services_);
  std::vector<std::string> ids;
  c.before_start = [&](CreationJob& job) {
    for (const auto& e : job.ExtraItems) ids.push_back(e->GetID());
  };
  ASSERT_TRUE(c.CreateISO());
  EXPECT_EQ(ids, (std::vector<std::string>{"s-ex-ISO-0-1", "s-ex-ISO-2-3", "s-ex-ISO-3-4", "s-ex-ISO-4-5"}));
  EXPECT_TRUE(Shown("Item s-ex-ISO-1-2\nIts image " + Pf("two/a b.iso") + " would be copied as Extra/" +
                    ExtraImageTargetName("a b.iso") + ", which the image of Item s-ex-ISO-0-1 (" + Pf("one/a b.iso") +
                    ") becomes already."));
  ASSERT_TRUE(events_.PumpUntil([&] { return view_.Called("EnableControls"); }, 120000));
  c.WaitForJob();
  EXPECT_TRUE(Exists(iso));
}

// Create ISO with the temporary folder set to the image folder's parent (as
// an older choice may have left it), or to a folder of the user's own (a
// settings file edited by hand): nothing of it is emptied or written, the
// report and the box say which folder and why, and no job starts, whether the
// parent carries VELNO's mark or not; every image keeps every byte.
TEST_F(ControllerTest, CreateIsoWithTheTemporaryFolderAboveTheImagesKeepsEveryImage) {
  fs::copy_file(RealToolsArchive(), Pf("VELNO_1"));
  test::TempDir user;
  const std::string images = user / "ISO";
  fs::create_directories(images);
  fs::copy_file("/boot/memtest86+x64.bin", images + "/memtest.iso");
  WriteFile(images + "/velno.iso", "an image built before");
  WriteFile(user / "menu.lst", "the user's own menu\n");
  WriteFile(user / "docs/notes.txt", "the user's own notes\n");
  const std::string saved_iso_folder = IsoFolder;
  IsoFolder = images;
  catalogue_.Selection = {Item("s-ut-a", "Alpha", "ZAM_UTI.xml")};
  const struct {
    std::string folder, why;
    bool marked;
  } cases[] = {
      {user.path(), "a folder above the image folder", false},
      {user.path(), "a folder above the image folder", true},
      {user / "docs", "not a temporary folder of VELNO", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    view_.temp = c.folder;
    if (c.marked) WriteFile(c.folder + "/" + kTempMarkerName, "");
    const std::string before = TreeDigest(user.path());
    ui_.answers = {MsgAnswer::Yes, MsgAnswer::Yes};
    ui_.texts = {images + "/velno.iso"};
    ui_.shown.clear();
    CreationController controller(view_, events_, catalogue_, registry_, services_);
    EXPECT_FALSE(controller.CreateISO());
    EXPECT_FALSE(controller.JobRunning());
    EXPECT_FALSE(view_.Called("DisableControls"));
    const std::string reason = "Temporary folder " + c.folder + " not emptied: it is " + c.why;
    EXPECT_NE(events_.Report().find(reason), std::string::npos) << events_.Report();
    ASSERT_FALSE(ui_.shown.empty());
    EXPECT_EQ(ui_.shown.back().text,
              "ERROR: Something is preventing VELNO to create ISO. Maybe is the antivirus or a firewall!\n\n" + reason);
    EXPECT_EQ(TreeDigest(user.path()), before);
  }
  IsoFolder = saved_iso_folder;
}

// The image's folder chosen is another account's link to root's folder, one
// only root may use or one the account may read but not write: Create ISO
// stops before anything is written, the box and the report say why, and
// root's image of the name keeps its bytes.
TEST_F(ControllerTest, CreateIsoIntoALinkThatTheRuleRefusesStopsWithTheReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to lay a link as another account";
  fs::copy_file(RealToolsArchive(), Pf("VELNO_1"));
  fs::permissions(Pf(""), fs::perms(0755));
  WriteFile(Pf("rootonly/velno.iso"), "root's own image");
  fs::create_directories(Pf("users"));
  fs::create_directory_symlink(Pf("rootonly"), Pf("users/ISO"));
  ASSERT_EQ(::lchown(Pf("users/ISO").c_str(), 65534, 65534), 0);
  for (const fs::perms mode : {fs::perms::owner_all, fs::perms(0755)}) {
    SCOPED_TRACE(mode == fs::perms::owner_all ? "root's folder of mode 0700" : "root's folder of mode 0755");
    events_.report.clear();  // each case's reason is its own
    ui_.shown.clear();
    fs::permissions(Pf("rootonly"), mode);
    fs::permissions(Pf("rootonly/velno.iso"), mode == fs::perms::owner_all ? fs::perms(0600) : fs::perms(0644));
    catalogue_.Selection = {Item("s-ut-a", "Alpha", "ZAM_UTI.xml")};
    ui_.answers = {MsgAnswer::Yes, MsgAnswer::Yes};
    ui_.texts = {Pf("users/ISO/velno.iso")};
    CreationController controller(view_, events_, catalogue_, registry_, services_);
    EXPECT_FALSE(controller.CreateISO());
    EXPECT_FALSE(controller.JobRunning());
    if (controller.JobRunning()) {
      events_.PumpUntil([&] { return view_.Called("EnableControls"); }, 120000);
      controller.WaitForJob();
    }
    const std::string reason = "The folder of the image " + Pf("users/ISO/velno.iso") + " is refused: it is a link to " +
                               Pf("rootonly") + ", which the account nobody may not write into";
    EXPECT_NE(events_.Report().find(reason), std::string::npos) << events_.Report();
    ASSERT_FALSE(ui_.shown.empty());
    EXPECT_NE(ui_.shown.back().text.find(reason), std::string::npos) << ui_.shown.back().text;
    EXPECT_TRUE(ReadFile(Pf("rootonly/velno.iso")) == "root's own image") << "root's image was changed";
    EXPECT_EQ(std::distance(fs::directory_iterator(Pf("rootonly")), fs::directory_iterator()), 1);
  }
}

TEST_F(ControllerTest, UnbootableDriveGetsNoBuiltBox) {
  // The drive's data are read again before the chosen drive is shown: a relabelled drive is mounted elsewhere.
  std::vector<std::string> order;
  services_.load_usb_info = [&] { order.push_back("read drives"); };
  services_.refresh_chosen_drive = [&] { order.push_back("show chosen drive"); };
  CreationController c(view_, events_, catalogue_, registry_, services_);
  c.USBBuilt(true);
  EXPECT_EQ(order, (std::vector<std::string>{"read drives", "show chosen drive"}));
  EXPECT_FALSE(Shown("USB Built!"));
  EXPECT_TRUE(view_.Called("EnableControls"));
  EXPECT_TRUE(view_.Called("MenuUSB on"));
  EXPECT_EQ(events_.panels[1], "USB not bootable!");

  c.ExtractErrorFAT32();
  EXPECT_NE(events_.Report().find("Error during extraction of file with size greater than 4GB to fs FAT32."),
            std::string::npos);
}


TEST_F(ControllerTest, FailedSyslinuxTestStopsBeforeAnythingIsWritten) {
  MakeToolsArchive({{"menu.lst", "# menu\n"}});  // no syslinux_linux
  view_.box = "/dev/sdz1";
  DirectExtract = true;
  drive_.SpazioLiberoUsb = 1e12;
  ui_.answers.push_back(MsgAnswer::Yes);
  CreationController c(view_, events_, catalogue_, registry_, services_);
  EXPECT_FALSE(c.CreateUSB());
  EXPECT_TRUE(Shown("syslinux_linux missed!"));
  EXPECT_TRUE(Shown("ERROR: Something is preventing VELNO to create USB. Maybe is the antivirus or a firewall!"));
  EXPECT_NE(events_.Report().find("Test operation on Syslinux went wrong"), std::string::npos);
  EXPECT_TRUE(view_.Called("MenuUSB off"));
  EXPECT_EQ(view_.calls.back(), "MenuUSB on");
  EXPECT_FALSE(view_.Called("DisableControls"));
  EXPECT_FALSE(Exists(drive_.MountPoint + "/VELNO"));
}

// A removal started as the tabs start it ends in the controller, once: the
// bars back to 0 of 100, the status emptied, the controls back, the caption
// restored, the chosen drive re-read and the end text in panel 1.
TEST_F(ControllerTest, RemovalEndsOnceWithTheControlsBackAndTheDriveReread) {
  const std::string root = drive_.MountPoint + "/";
  auto item = Item("s-ut-a", "Alpha", "ZAM_UTI.xml");
  AddRule(*item, "Uninstall", "/alpha");
  ASSERT_TRUE(RecordUninstallFolder(root, "/alpha", "s-ut-a", ""));
  WriteFile(root + "alpha/f.bin", "x");
  WriteFile(root + "VELNO/software.xml",
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ISOs>\n  <software ID=\"s-ut-a\" Der=\"\">\n"
            "    <nameIso>a</nameIso>\n  </software>\n</ISOs>\n");
  int refreshed = 0;
  services_.refresh_chosen_drive = [&] { ++refreshed; };
  // The removal works on its own mount of the drive, which shows the drive's files.
  mounts_.reset();
  mounts_.emplace(Pf("mnt"), Pf("mounts"), drive_.MountPoint);
  CreationController c(view_, events_, catalogue_, registry_, services_);
  UninstallStart start;
  start.mount_point = drive_.MountPoint;
  start.device = drive_.DeviceUSB;
  start.disable_controls = [&] { view_.DisableControls(); };
  UninstallHooks hooks;
  hooks.ended = [&c](const std::string& t) { c.UninstallEnded(t); };
  view_.caption = "40% VELNO";
  ASSERT_TRUE(StartUninstall(item, start, events_, hooks, registry_));
  events_.WhilePumping([&] { registry_.JoinAll(); });

  EXPECT_FALSE(Exists(Pf("mnt/VELNO/alpha")));
  EXPECT_EQ(ReadFile(Pf("mounts")), "/dev/sdz1 " + drive_.MountPoint + " vfat rw 0 0\n");  // its own mount went
  EXPECT_EQ(view_.Count("DisableControls"), 1);
  EXPECT_EQ(view_.Count("EnableControls"), 1);
  EXPECT_EQ(view_.calls.back(), "EnableControls");
  EXPECT_EQ(refreshed, 1);
  EXPECT_EQ(view_.caption, "VELNO");
  EXPECT_EQ(events_.panels[1], "Software Alpha uninstalled!");
  EXPECT_EQ(events_.panel_log.back(), "1:Software Alpha uninstalled!");
  EXPECT_EQ(events_.progress.back(), 0);
  EXPECT_EQ(events_.file_progress.back(), 0);
  EXPECT_EQ(events_.progress_max, 100);
  EXPECT_EQ(events_.file_progress_max, 100);
  EXPECT_EQ(view_.status_captions, (std::vector<std::string>{"", ""}));
  EXPECT_EQ(std::count(events_.report.begin(), events_.report.end(), "Software Alpha uninstalled!"), 1);
  EXPECT_NE(TodaysLog().find("Uninstall ended: Software Alpha uninstalled!"), std::string::npos);
  EXPECT_EQ(events_.off_gui, 0);
}

}  // namespace
}  // namespace velno::test
