#include "creation/create_job.h"

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <unistd.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "core/globals.h"
#include "core/helpers.h"
#include "core/housekeeping.h"
#include "core/ini.h"
#include "boot_harness.h"
#include "core/root.h"
#include "create_fixture.h"
#include "recording_creation_view.h"
#include "creation/controller.h"
#include "drives/controller.h"
#include "drives/drive_scan.h"
#include "drives/hash.h"
#include "drives/tools.h"
#include "fakes.h"
#include "world.h"

namespace velno::test {
namespace {

// Runs command (program, then its arguments) as the user would, from a
// thread of its own: on the job's thread it would be one of the job's tools,
// confined to the job's places.
int AsTheUser(const std::vector<std::string>& command) {
  int code = -1;
  std::thread([&] {
    code = RunProcess(command[0], std::vector<std::string>(command.begin() + 1, command.end())).exit_code;
  }).join();
  return code;
}

namespace fs = std::filesystem;

// Runs QEMU (always under a time limit) until its serial file holds needle
// or limit_s passes; returns the serial output.
std::string BootUntil(std::vector<std::string> args, const std::string& serial, const std::string& needle,
                      int limit_s) {
  args.insert(args.begin(), {std::to_string(limit_s), "qemu-system-x86_64", "-accel", "tcg", "-display", "none",
                             "-no-reboot", "-serial", "file:" + serial});
  ProcessOptions o;
  o.out = Stream::Discard;
  Process qemu = Process::Start("timeout", args, o);
  for (int i = 0; i < limit_s * 2 && qemu.Running(); ++i) {
    if (ReadFile(serial).find(needle) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  qemu.Terminate();
  qemu.Wait();
  return ReadFile(serial);
}

std::string Output(const std::string& program, const std::vector<std::string>& args) {
  ProcessOptions o;
  o.err = Stream::ToStdout;
  return RunProcess(program, args, o).output;
}

class CreateJobTest : public CreationTest {
 protected:
  void SetUp() override {
    CreationTest::SetUp();
    fs::copy_file(RealToolsArchive(), Pf("VELNO_1"));
    images_ = Pf("my images");
    fs::create_directories(images_);
  }

  // An ISO job of the given items, bound to a recorder.
  void PrepareIso(CreationJob& job, const std::string& iso) {
    job.Mode = "ISO";
    job.TempFolder = Pf("Temp");
    job.ISOFileName = iso;
    job.Loop = &loop_;
    job.Sources.der = &derived_;
    job.OnStatus.Bind([this](const std::string& t) { status_.push_back(t); });
    job.OnReport.Bind([this](const LogLine& t) { report_.push_back(t.text()); });
    job.OnISOBuilt.Bind([this](const std::string& p) { ended_ = "ISOBuilt " + p; });
    job.OnUSBBuilt.Bind([this](bool) { ended_ = "USBBuilt"; });
    job.OnExtractError.Bind([this] { ended_ = "ExtractError"; });
    job.OnStopTimer.Bind([this](bool ok) { timer_ok_ = ok; });
  }


  QueuedEventLoop loop_;
  SoftwareList derived_;
  std::string images_;
  std::vector<std::string> status_, report_;
  std::string ended_;
  bool timer_ok_ = false;
};

TEST_F(CreateJobTest, IsoOfOneItemIsBuiltUnderItsChosenName) {
  const std::string iso = images_ + "/velno test.iso";
  WriteFile(images_ + "/.velno test.iso.part-Ab12Cd", "left by a build the program's end cut short");
  // An earlier build kept its partial image in a private folder of this name.
  fs::create_directory(images_ + "/.velno test.iso.part-Ef34Gh");
  WriteFile(images_ + "/.velno test.iso.part-Ef34Gh/image", "left by an older build");
  CreationJob job;
  PrepareIso(job, iso);
  job.Items.push_back(MemtestItem());
  job.Execute();
  EXPECT_EQ(job.Failure(), "");
  EXPECT_TRUE(job.Built);
  EXPECT_TRUE(timer_ok_);
  EXPECT_EQ(ended_, "ISOBuilt " + iso);
  ASSERT_FALSE(status_.empty());
  EXPECT_EQ(status_.back(), " Finish");
  EXPECT_EQ(ReadFile(Pf("Temp/.disk/info")), "VELNO\n");
  EXPECT_TRUE(Exists(Pf("Temp/memtest/memtest")));
  EXPECT_TRUE(Exists(Pf("Temp/isolinux.cfg")));
  EXPECT_FALSE(Exists(Pf("Temp/VELNO/software.xml"))) << "an image has no inventory";

  struct stat st {};
  ASSERT_EQ(::stat(iso.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  const std::string info = Output("isoinfo", {"-d", "-i", iso});
  EXPECT_NE(info.find("Volume id: velno"), std::string::npos) << info;
  EXPECT_NE(info.find("El Torito"), std::string::npos) << info;
  EXPECT_TRUE(Exists(Pf("Temp/") + kTempMarkerName)) << "the working tree the job made is marked as its own";
  const std::string listing = Output("isoinfo", {"-R", "-f", "-i", iso});
  EXPECT_NE(listing.find("/memtest/memtest"), std::string::npos) << listing;
  EXPECT_EQ(listing.find(kTempMarkerName), std::string::npos) << "the mark stays out of the image";
  EXPECT_FALSE(Exists(Pf("Temp/") + create::kJobTreeMarkerName)) << "the job's own mark goes at its end";
  EXPECT_EQ(listing.find(create::kJobTreeMarkerName), std::string::npos) << "and never reaches the image";
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(images_)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"velno test.iso"}) << "no partial file left, also none of before";
}

// The settings a job reads are those of its start: the UEFI boot manager, the
// menus' time-out and site address, the user's personal file, folder and menu
// entries changed or added while it works wait for the next job, in the tree
// and the image.
TEST_F(CreateJobTest, SettingsChangedWhileTheJobWorksWaitForTheNextJob) {
  const std::string iso = images_ + "/velno.iso";
  WriteFile(Pf("CFG/VELNO.ini"), "[Settings]\nUEFI=GRUB2\n[ISO]\nTimeoutUseISO=1\nTimeoutISO=100\n"
                                 "[Web]\nSite=http://www.velno.example/start-site\n");
  const std::string late = Pf("late folder");
  WriteFile(late + "/inside.txt", "added while the job worked");
  WriteFile(Pf("late.txt"), "added while the job worked");
  // An image's own GRUB2 menu, turned into a syslinux menu by an install script's line.
  const std::string stage = Pf("grub img");
  WriteFile(stage + "/boot/grub/image.cfg", "menuentry \"Live\" {\n  linux /live/vmlinuz\n}\n");
  ProcessOptions o;
  o.workdir = stage;
  ASSERT_EQ(RunProcess(Pf("7z"), {"a", "-t7z", "-bd", "-y", Pf("grub.7z"), "boot"}, o).exit_code, 0);
  auto converted = Item("s-lnx-grub", "Grub", "ZAM_LNX.xml");
  converted->SetPathIso(Pf(""));
  converted->SetIsoFile("grub.7z");
  AddRule(*converted, "Extract", "x|boot");
  AddRule(*converted, "MenuGrub2ToSyslinux", "boot/grub/image.cfg|VELNO/from-grub.cfg");
  CreationJob job;
  PrepareIso(job, iso);
  job.UEFIEnabled = true;
  job.Items.push_back(MemtestItem());
  job.Items.push_back(converted);
  bool changed = false;
  job.AtStep = [&](const std::string& point) {
    if (point != "extraction") return;
    WriteFile(Pf("CFG/VELNO.ini"), "[Settings]\nUEFI=REFIND\n[ISO]\nTimeoutUseISO=1\nTimeoutISO=900\n"
                                   "[Web]\nSite=http://www.velno.example/late-site\n");
    WriteFile(Pf("CFG/extra.ini"), "[Extra]\nPersonal_folder=" + late + "\npersonal_files=" + Pf("late.txt") +
                                       "\n[Item_Menu_0]\nitem_name=Late\nitem_kernel=/late\n");
    changed = true;
  };
  job.Execute();
  ASSERT_TRUE(changed);
  ASSERT_TRUE(job.Built) << job.Failure();
  EXPECT_TRUE(Exists(Pf("Temp/efi/boot/GRUB_UEFI")));
  EXPECT_FALSE(Exists(Pf("Temp/efi/boot/REFIND_UEFI")));
  const std::string menu = ReadFile(Pf("Temp/isolinux.cfg"));
  EXPECT_NE(menu.find("timeout 100\n"), std::string::npos) << menu;
  EXPECT_EQ(menu.find("Extra"), std::string::npos) << menu;
  for (const char* file : {"isolinux.cfg", "VELNO/tools.cfg", "boot/grub/grub.cfg", "VELNO/from-grub.cfg"}) {
    const std::string text = ReadFile(Pf("Temp/") + file);
    EXPECT_NE(text.find("/start-site"), std::string::npos) << file << "\n" << text;
    EXPECT_EQ(text.find("/late-site"), std::string::npos) << file;
  }
  const std::string listing = Output("isoinfo", {"-R", "-f", "-i", iso});
  EXPECT_NE(listing.find("/efi/boot/GRUB_UEFI"), std::string::npos) << listing;
  for (const char* absent : {"REFIND_UEFI", "late", "inside.txt", "extra.cfg"})
    EXPECT_EQ(listing.find(absent), std::string::npos) << absent << "\n" << listing;
}

TEST_F(CreateJobTest, FailedImageKeepsTheOlderOne) {
  const std::string iso = images_ + "/old.iso";
  WriteFile(iso, "an older image");
  // A tools archive without the isolinux boot file: genisoimage fails.
  fs::rename(Pf("VELNO_1"), Pf("tools.7z"));
  ASSERT_EQ(RunProcess(Pf("7z"), {"d", Pf("tools.7z"), "ISO/isolinux/VELNO/isolinux.bin"}).exit_code, 0);
  fs::rename(Pf("tools.7z"), Pf("VELNO_1"));
  CreationJob job;
  PrepareIso(job, iso);
  job.Execute();
  EXPECT_FALSE(job.Built);
  EXPECT_FALSE(timer_ok_);
  EXPECT_EQ(status_.back(), "ISO not created!");
  EXPECT_EQ(ended_, "ISOBuilt " + iso);
  EXPECT_TRUE(ReadFile(iso) == "an older image");
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(images_)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"old.iso"});
}

TEST_F(CreateJobTest, AnErrorNoStepHandlesEndsAsAFailedBuild) {
  const std::string iso = images_ + "/x.iso";
  CreationJob job;
  PrepareIso(job, iso);
  job.TempFolder = Pf("no/such/parent/Temp");  // the tree cannot be made
  job.Execute();
  EXPECT_FALSE(job.Built);
  EXPECT_NE(job.Failure().find("extraction: "), std::string::npos) << job.Failure();
  EXPECT_EQ(status_.back(), "ISO not created!");
  EXPECT_EQ(ended_, "ISOBuilt " + iso);
  EXPECT_FALSE(Exists(iso));
  bool reported = false;
  for (auto& l : report_) reported = reported || l.find("Error at extraction") != std::string::npos;
  EXPECT_TRUE(reported);
}

// A working tree that is not VELNO's own ends the job as failed before it
// writes anything: a folder of the user's that holds the image folder keeps
// every byte, whether it carries no mark or was marked before the images came.
TEST_F(CreateJobTest, ATemporaryFolderThatIsNotVelnosOwnEndsTheJobBeforeAnyWrite) {
  test::TempDir user;
  const std::string images = user / "images";
  fs::create_directories(images);
  fs::copy_file("/boot/memtest86+x64.bin", images + "/tool.iso");
  WriteFile(images + "/old.iso", "an older image");
  WriteFile(user / "VELNO/notes.txt", "the user's own");
  auto item = MemtestItem();
  item->SetPathIso(images + "/");
  fs::rename(Pf("memtest.7z"), images + "/memtest.7z");
  const struct {
    std::string folder, why;
    bool marked;
  } cases[] = {
      {user / "VELNO", "not a temporary folder of VELNO", false},
      {user.path(), "a folder above the image folder", false},
      {user.path(), "a folder above the image folder", true},
  };
  for (const auto& c : cases) {
    if (c.marked) WriteFile(c.folder + "/" + kTempMarkerName, "");
    const std::string before = TreeDigest(user.path());
    CreationJob job;
    PrepareIso(job, images + "/old.iso");
    job.TempFolder = c.folder;
    job.ImageFolder = images;
    job.Items.push_back(item);
    report_.clear();
    job.Execute();
    EXPECT_FALSE(job.Built);
    EXPECT_EQ(job.Failure(), "temporary folder: the temporary folder " + c.folder + " is " + c.why +
                                 "; nothing was written");
    EXPECT_EQ(ended_, "ISOBuilt " + images + "/old.iso");
    EXPECT_NE(std::find(report_.begin(), report_.end(), "Error at " + job.Failure()), report_.end());
    EXPECT_EQ(TreeDigest(user.path()), before);
  }
}

// An item whose image 7z cannot extract (a CRC error: status 2) ends the job
// unbuilt at that item: its line, naming it, in the report and error.log, no image
// written over the older one, no later item extracted.
TEST_F(CreateJobTest, ADamagedImageEndsTheJobUnbuilt) {
  const std::string stage = Pf("damaged");
  WriteFile(stage + "/live/data", std::string(100000, 'd'));
  ProcessOptions o;
  o.workdir = stage;
  ASSERT_EQ(RunProcess(Pf("7z"), {"a", "-t7z", "-mx0", "-bd", "-y", Pf("damaged.7z"), "live"}, o).exit_code, 0);
  std::string bytes = ReadFile(Pf("damaged.7z"));
  const size_t at = bytes.find(std::string(1000, 'd'));
  ASSERT_NE(at, std::string::npos);
  bytes[at + 500] = 'X';
  WriteFile(Pf("damaged.7z"), bytes);
  auto damaged = Item("s-lnx-bad", "Damaged Live", "ZAM_LNX.xml");
  damaged->SetPathIso(Pf(""));
  damaged->SetIsoFile("damaged.7z");
  AddRule(*damaged, "Extract", "x|live");
  AddRule(*damaged, "DirCreate", "after");

  const std::string iso = images_ + "/old.iso";
  WriteFile(iso, "an older image");
  CreationJob job;
  PrepareIso(job, iso);
  job.Items = {damaged, MemtestItem()};
  job.Execute();
  EXPECT_FALSE(job.Built);
  EXPECT_EQ(job.Failure(), "extraction: Damaged Live not installed: its image could not be extracted");
  EXPECT_EQ(status_.back(), "ISO not created!");
  EXPECT_EQ(ReadFile(iso), "an older image");
  const std::string line = "Damaged Live: Extract: " + Pf("damaged.7z") + " not extracted: 7z exit status 2";
  EXPECT_EQ(ReadFile(Pf("Temp/error.log")), line + "\n");
  EXPECT_NE(std::find(report_.begin(), report_.end(), line), report_.end());
  EXPECT_NE(std::find(report_.begin(), report_.end(), "Error at " + job.Failure()), report_.end());
  EXPECT_FALSE(Exists(Pf("Temp/after"))) << "the item's script ends at the failed extraction";
  EXPECT_FALSE(Exists(Pf("Temp/memtest"))) << "no later item";
}

// An image that cannot be taken fails its item as an image that cannot be
// extracted does: the job ends unbuilt before the inventory and the menus,
// its line names the item in error.log and the report, and the older image
// stays. Extra images that are empty or a FIFO; run as root, images (Extra,
// catalogue and useful software) that are links of another user (nobody) to
// a file only root may read, whose content never reaches the tree.
TEST_F(CreateJobTest, ImagesThatCannotBeTakenEndTheJobUnbuilt) {
  const bool root = ::geteuid() == 0;
  const struct passwd* nobody = ::getpwnam("nobody");
  const std::string secret = Pf("secret/shadow");
  WriteFile(secret, "root:$6$hash");
  ::chmod(secret.c_str(), 0600);
  WriteFile(images_ + "/empty.iso", "");
  ASSERT_EQ(::mkfifo((images_ + "/fifo.iso").c_str(), 0644), 0);
  if (root && nobody) {
    for (const char* name : {"extra.iso", "item.iso", "tool.exe"}) {
      const std::string link = images_ + "/linked-" + name;
      ASSERT_EQ(::symlink(secret.c_str(), link.c_str()), 0);
      ASSERT_EQ(::lchown(link.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
  }
  const std::string linked = "it is a link to " + secret + ", which the account nobody may not read";
  enum Kind { kExtra, kCatalogue, kUseful };
  const struct {
    Kind kind;
    std::string file, line, failure;
    bool needs_root;
  } cases[] = {
      {kExtra, "empty.iso", "Rescue: Copy extra: " + images_ + "/empty.iso not copied: it is an empty file",
       "Rescue not installed: its image could not be copied", false},
      {kExtra, "fifo.iso", "Rescue: Copy extra: " + images_ + "/fifo.iso not copied: it is no regular file",
       "Rescue not installed: its image could not be copied", false},
      {kExtra, "linked-extra.iso", "Rescue: Copy extra: " + images_ + "/linked-extra.iso not copied: " + linked,
       "Rescue not installed: its image could not be copied", true},
      {kCatalogue, "linked-item.iso", "Boot CD: Image " + images_ + "/linked-item.iso not taken: " + linked,
       "Boot CD not installed: its image could not be extracted", true},
      {kUseful, "linked-tool.exe",
       "Tool: Copy useful software: " + images_ + "/linked-tool.exe not copied: " + linked,
       "Tool not copied: its image may not be taken", true},
  };
  const std::string iso = images_ + "/old.iso";
  WriteFile(iso, "an older image");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    if (c.needs_root && !(root && nobody)) continue;
    CreationJob job;
    PrepareIso(job, iso);
    report_.clear();
    SoftwarePtr item;
    if (c.kind == kExtra) {
      item = Item("s-ex-rescue", "Rescue", "ZAM_EXT.xml");
      job.ExtraItems.push_back(item);
    } else if (c.kind == kCatalogue) {
      item = Item("s-ut-cd", "Boot CD", "ZAM_UTI.xml");
      AddRule(*item, "CopyFilesDaCartellaISO", "NomeFileISO|images/");
      job.Items.push_back(item);
    } else {
      item = Item("s-sof-tool", "Tool", "ZAM_SOF.xml");
      job.UsefulItems.push_back(item);
    }
    item->SetPathIso(images_ + "/");
    item->SetIsoFile(c.file);
    job.Execute();
    EXPECT_FALSE(job.Built);
    EXPECT_EQ(job.Failure(), std::string(c.kind == kUseful ? "useful software: " : "extraction: ") + c.failure);
    EXPECT_EQ(status_.back(), "ISO not created!");
    EXPECT_EQ(ended_, "ISOBuilt " + iso);
    EXPECT_EQ(ReadFile(iso), "an older image");
    EXPECT_EQ(ReadFile(Pf("Temp/error.log")), c.line + "\n");
    EXPECT_NE(std::find(report_.begin(), report_.end(), c.line), report_.end());
    EXPECT_EQ(TreeDigest(Pf("Temp")).find("root:$6$hash"), std::string::npos) << "the secret reached the tree";
    EXPECT_FALSE(Exists(Pf("Temp/.disk"))) << "the job went on after the item";
  }
}

// A damaged tools archive (7z's status 2: a flipped byte, a cut archive) or
// one without a file the job needs ends the job with the reason before
// anything is written to the image: the older image stays, the tree holds no
// boot file. The boot files kept from the sound archive stay as they were,
// and boot files kept under the damaged archive's digest that lack a needed
// file are not used.
TEST_F(CreateJobTest, ADamagedToolsArchiveEndsTheJobBeforeTheImage) {
  const std::string good = ReadFile(Pf("VELNO_1"));
  const std::string iso = images_ + "/old.iso";
  WriteFile(iso, "an older image");
  {
    CreationJob job;  // keeps the sound archive's boot files
    PrepareIso(job, images_ + "/first.iso");
    job.Items.push_back(MemtestItem());
    job.Execute();
    ASSERT_TRUE(job.Built) << job.Failure();
  }
  const std::vector<std::string> kept = TreeLines(Pf("cache"));
  auto job_fails_with = [&](const std::string& why) {
    CreationJob job;
    PrepareIso(job, iso);
    job.Items.push_back(MemtestItem());
    job.Execute();
    EXPECT_FALSE(job.Built);
    EXPECT_EQ(job.Failure().rfind("extraction: the tools archive " + Pf("VELNO_1") + why, 0), 0u) << job.Failure();
    EXPECT_EQ(status_.back(), "ISO not created!");
    EXPECT_EQ(ReadFile(iso), "an older image");
    EXPECT_FALSE(Exists(Pf("Temp/vesamenu.c32")));
    EXPECT_FALSE(Exists(Pf("Temp/VELNO/isolinux.bin")));
  };
  std::string flipped = good;
  for (size_t at = 200000; at < 200016; ++at) flipped[at] = static_cast<char>(~flipped[at]);
  const struct {
    std::string name, archive, why;
  } cases[] = {
      {"bytes flipped", flipped, " could not be extracted (7z exit status 2"},
      {"cut in half", good.substr(0, good.size() / 2), " could not be extracted (7z exit status 2"},
      {"without the menu's loader", "", " lacks ISO/isolinux/vesamenu.c32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.archive.empty()) {
      WriteFile(Pf("VELNO_1"), good);
      fs::rename(Pf("VELNO_1"), Pf("tools.7z"));
      ASSERT_EQ(RunProcess(Pf("7z"), {"d", "-bd", "-y", Pf("tools.7z"), "ISO/isolinux/vesamenu.c32"}).exit_code, 0);
      fs::rename(Pf("tools.7z"), Pf("VELNO_1"));
    } else {
      WriteFile(Pf("VELNO_1"), c.archive);
    }
    job_fails_with(c.why);
    EXPECT_EQ(TreeChange(kept, TreeLines(Pf("cache"))), "") << "the kept boot files changed";
  }

  // Boot files kept under the flipped archive's digest that lack the menu's
  // loader (as a damaged archive may leave them) are not used.
  WriteFile(Pf("VELNO_1"), flipped);
  const std::string sha1 = ComputeFileDigests(Pf("VELNO_1"))->sha1;
  fs::remove(Pf("cache/boot-files/ISO/isolinux/vesamenu.c32"));
  WriteFile(Pf("cache/boot-files/.archive-sha1"), sha1 + "\nanother file\n");
  job_fails_with(" could not be extracted (7z exit status 2");
}

// Images of 3 GiB and 5 GiB (sparse files): the item bar's maximum is 100,
// the job bar's the total in thousands of bytes.
TEST_F(CreateJobTest, BarsOfLargeImagesStayInRange) {
  constexpr int64_t kGiB = 1024ll * 1024 * 1024;
  for (int64_t size : {3 * kGiB, 5 * kGiB}) {
    fs::remove_all(Pf("Temp"));
    const std::string image = Pf("large.iso");
    ASSERT_EQ(RunProcess("truncate", {"-s", std::to_string(size), image}).exit_code, 0);
    auto item = Item("s-ut-large", "Large", "ZAM_UTI.xml");
    item->SetPathIso(Pf(""));
    item->SetIsoFile("large.iso");
    AddRule(*item, "DirCreate", "large");
    std::vector<int32_t> main_max, file_max, file;
    CreationJob job;
    PrepareIso(job, images_ + "/large.iso");
    job.OnProgressMainMax.Bind([&](int32_t v) { main_max.push_back(v); });
    job.OnProgressFileMax.Bind([&](int32_t v) { file_max.push_back(v); });
    job.OnProgressFile.Bind([&](int32_t v) { file.push_back(v); });
    job.Items.push_back(item);
    job.Execute();
    ASSERT_TRUE(job.Built) << job.Failure();
    ASSERT_FALSE(main_max.empty());
    EXPECT_EQ(main_max.front(), 100) << size;
    ASSERT_FALSE(file_max.empty());
    EXPECT_EQ(file_max.front(), size / 1000) << size;
    EXPECT_NE(std::find(file.begin(), file.end(), size / 1000), file.end()) << "the item done: the job bar full";
    fs::remove(image);
  }
}

// A Windows item's two batch lines are told apart by name in any letter
// case, as the command table finds them: in an image (no Windows entries on
// a drive) only the first runs.
TEST_F(CreateJobTest, WindowsBatchLinesAreChosenInAnyLetterCase) {
  auto item = Item("s-win-x", "Win", "ZAM_WIN.xml");
  item->SetDerived(true);
  item->SetDerivata("Win_DER");
  auto entry = Item("", "Win_DER", "");
  AddRule(*entry, "eseguibatch1", "boot|one.exe|one.exe a|out");
  AddRule(*entry, "ESEGUIBATCH2", "boot|two.exe|two.exe b|out");
  derived_.push_back(entry);
  CreationJob job;
  PrepareIso(job, images_ + "/win.iso");
  job.Items.push_back(item);
  job.Execute();
  EXPECT_TRUE(job.Built) << job.Failure();
  EXPECT_EQ(ReadFile(Pf("Temp/error.log")), "EseguiBatch: tool refused: one.exe one.exe a\n");
}

TEST_F(CreateJobTest, SlowIsoBootsUnderSeaBios) {
  const std::string iso = images_ + "/boot test.iso";
  CreationJob job;
  PrepareIso(job, iso);
  job.Items.push_back(MemtestItem());
  job.Execute();
  ASSERT_TRUE(job.Built) << job.Failure();
  WriteFile(Pf("sercon"), std::string("\xf8\x03", 2));
  const std::string serial = Pf("serial.txt");
  const std::string out = BootUntil({"-m", "256", "-cdrom", iso, "-vga", "none", "-fw_cfg",
                                     "name=etc/sercon-port,file=" + Pf("sercon")},
                                    serial, "ISOLINUX 6.04", 120);
  EXPECT_NE(out.find("ISOLINUX 6.04"), std::string::npos) << out.substr(0, 2000);
}


TEST_F(CreateJobTest, ExitDuringTheImageBuildEndsTheChildAndDropsThePartialImage) {
  // A genisoimage that writes part of its image and then hangs.
  WriteScript(Pf("fake/genisoimage"),
              "while [ $# -gt 2 ]; do [ \"$1\" = -o ] && out=$2; shift; done\n"
              "echo partial > \"$out\"\nexec sleep 60\n");
  ASSERT_NO_FATAL_FAILURE(AddToToolsArchive(Pf("fake"), "genisoimage"));
  const std::string iso = images_ + "/velno.iso";
  WriteFile(iso, "an older image");
  CreationJob job;
  PrepareIso(job, iso);
  std::atomic<bool> done{false};
  std::thread worker([&] {
    job.Execute();
    done = true;
  });
  auto partial = [&] {
    for (auto& e : fs::directory_iterator(images_))
      if (e.path().filename() != "velno.iso") return true;
    return false;
  };
  ASSERT_TRUE(loop_.RunUntil(partial, 60000));
  const auto t0 = std::chrono::steady_clock::now();
  job.Abort();
  EXPECT_TRUE(loop_.RunUntil([&] { return done.load(); }, 30000));
  worker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20)) << "the child was ended";
  EXPECT_FALSE(job.Built);
  EXPECT_FALSE(partial());
  EXPECT_TRUE(ReadFile(iso) == "an older image");
}

// The tools a job starts keep their temporary files in the job's own folder,
// never in the TMPDIR the program was started with: a genisoimage that first
// makes a temporary file where TMPDIR says (and fails when it cannot) leaves
// nothing in that TMPDIR, and the job builds.
TEST_F(CreateJobTest, ToolsKeepTheirTemporaryFilesInTheJobsOwnFolder) {
  const std::string tmpdir = Pf("systemp");
  fs::create_directories(tmpdir);
  EnvVar env("TMPDIR", tmpdir.c_str());
  WriteScript(Pf("fake/genisoimage"),
              "mktemp --tmpdir tool-temp.XXXXXX >/dev/null || exit 7\nexec /usr/bin/genisoimage \"$@\"\n");
  ASSERT_NO_FATAL_FAILURE(AddToToolsArchive(Pf("fake"), "genisoimage"));
  const std::string iso = images_ + "/velno.iso";
  {
    CreationJob job;
    PrepareIso(job, iso);
    job.Items.push_back(MemtestItem());
    job.Execute();
    EXPECT_TRUE(job.Built) << job.Failure();
  }
  EXPECT_TRUE(Exists(iso));
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(tmpdir)) left.push_back(e.path().string());
  EXPECT_EQ(left, std::vector<std::string>{});
}

// A tool of the job that follows a link out of the places the job gave it
// (here one it lays itself in its temporary folder, as an image's own link
// would lie in the tree) is refused by the kernel: root's folder stays as it
// was and the job fails, its log naming the tool.
TEST_F(CreateJobTest, AToolThatWritesThroughALinkOutOfTheJobsPlacesIsRefused) {
  const std::string secret = Pf("rootonly");
  fs::create_directories(secret);
  ASSERT_EQ(::chmod(secret.c_str(), 0700), 0);
  WriteScript(Pf("fake/genisoimage"), "ln -s '" + secret + "' \"$TMPDIR/escape\" || exit 8\n"
                                      "echo owned > \"$TMPDIR/escape/owned\" || exit 9\n"
                                      "exec /usr/bin/genisoimage \"$@\"\n");
  ASSERT_NO_FATAL_FAILURE(AddToToolsArchive(Pf("fake"), "genisoimage"));
  const std::string iso = images_ + "/velno.iso";
  {
    CreationJob job;
    PrepareIso(job, iso);
    job.Items.push_back(MemtestItem());
    job.Execute();
    EXPECT_FALSE(job.Built);
  }
  EXPECT_FALSE(Exists(iso));
  EXPECT_TRUE(fs::is_empty(secret));
  EXPECT_NE(TodaysLog().find("genisoimage ended with 9"), std::string::npos) << TodaysLog();
}

// A drive without a USB drive: the job writes into a folder standing for the
// mounted partition; the archive's syslinux_linux is a wrapper that copies
// that folder into the FAT32 partition of a disk image with mtools, runs the
// real syslinux there and copies ldlinux.sys back, so the image is the drive
// as the program wrote it.
class CreateUsbTest : public CreateJobTest {
 protected:
  void SetUp() override {
    CreateJobTest::SetUp();
    drive_ = Pf("drive");
    disk_ = Pf("usbdisk");
    ASSERT_NO_FATAL_FAILURE(MakeStandInDrive(drive_, disk_));
  }

  void PrepareUsb(CreationJob& job) {
    PrepareIso(job, "");
    job.Mode = "USB";
    job.MountPoint = drive_;
    job.LabelUSB = "VELNO";
    job.FileSystem = "FAT32";
    job.PartitionUSB = disk_ + "1";  // the disk image stands for the drive
  }

  // Create USB with the UEFI menus on and `manager` as the UEFI boot manager.
  void MakeUefiDrive(const std::string& manager) {
    WriteFile(Pf("CFG/VELNO.ini"), "[Settings]\nUEFI=" + manager + "\n");
    CreationJob job;
    PrepareUsb(job);
    job.UEFIEnabled = true;
    job.Items.push_back(MemtestItem());
    job.Execute();
    ASSERT_TRUE(job.Built) << job.Failure();
  }

  // rEFInd draws its menu as pictures; "textonly" in the drive's copy of its
  // settings draws the same entries as text, which the serial line carries.
  void ShowRefindMenuAsText() {
    WriteFile(Pf("refind.conf"), ReadFile(drive_ + "/efi/boot/refind.conf") + "textonly\n");
    ProcessOptions mt;
    mt.env = {"MTOOLS_SKIP_CHECK=1", "MTOOLSRC=" + Pf("mtoolsrc")};
    ASSERT_EQ(RunProcess("mcopy", {"-o", Pf("refind.conf"), "u:/efi/boot/refind.conf"}, mt).exit_code, 0);
  }

  // Starts the drive's disk image under OVMF (the 32-bit firmware with ia32)
  // in vm_, its serial line written to serial_.
  void BootUnderOvmf(bool ia32) {
    fs::create_directories(Pf("vm"));
    vm_ = std::make_unique<QemuMachine>(Pf("vm"));
    std::vector<std::string> args = OvmfArgs(ia32, disk_, Pf("vars.fd"));
    args.insert(args.end(), {"-serial", "file:" + serial_});
    std::string error;
    ASSERT_TRUE(vm_->Start(args, 280, error)) << error;
  }

  // Waits until the serial line holds needle after position from; the
  // position after it, or npos after limit_s.
  size_t WaitForSerial(const std::string& needle, size_t from, int limit_s) {
    for (int i = 0; i < limit_s * 2; ++i) {
      const size_t at = ReadFile(serial_).find(needle, from);
      if (at != std::string::npos) return at + needle.size();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return std::string::npos;
  }
  std::string SerialTail() {
    const std::string out = ReadFile(serial_);
    return out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
  }

  std::string drive_, disk_;
  std::string serial_ = Pf("serial.txt");
  std::unique_ptr<QemuMachine> vm_;
};

TEST_F(CreateUsbTest, SlowDriveBootsToItsMenuAndASecondJobAddsOnlyNewItems) {
  {
    CreationJob job;
    PrepareUsb(job);
    job.Items.push_back(MemtestItem());
    job.Execute();
    ASSERT_TRUE(job.Built) << job.Failure();
    EXPECT_EQ(ended_, "USBBuilt");
    EXPECT_EQ(ReadFile(drive_ + "/.disk/info"), "VELNO\n");
    EXPECT_FALSE(Exists(drive_ + "/ldlinux.c32")) << "the tree copy skips ldlinux files";
  }
  // The boot record got syslinux's boot code and the active mark; the table stayed.
  const std::string mbr = ReadFile(disk_).substr(0, 512);
  EXPECT_EQ(mbr.substr(0, 440), ReadFile("/usr/lib/syslinux/mbr/mbr.bin").substr(0, 440));
  EXPECT_EQ(static_cast<unsigned char>(mbr[446]), 0x80);
  EXPECT_EQ(static_cast<unsigned char>(mbr[446 + 4]), 0x0c);

  ProcessOptions quiet;
  quiet.err = Stream::ToStdout;
  ASSERT_EQ(RunProcess("dd", {"if=" + disk_, "of=" + Pf("part"), "bs=1M", "skip=1", "status=none"}).exit_code, 0);
  ProcessResult fsck = RunProcess("fsck.vfat", {"-n", Pf("part")}, quiet);
  EXPECT_EQ(fsck.exit_code, 0) << fsck.output;

  WriteFile(Pf("sercon"), std::string("\xf8\x03", 2));
  const std::string serial = Pf("serial.txt");
  const std::string out = BootUntil({"-m", "256", "-drive", "format=raw,file=" + disk_, "-vga", "none", "-fw_cfg",
                                     "name=etc/sercon-port,file=" + Pf("sercon")},
                                    serial, "SYSLINUX 6.04", 120);
  EXPECT_NE(out.find("SYSLINUX 6.04"), std::string::npos) << out.substr(0, 2000);

  // A second job: the item on the drive is skipped, the new one appended.
  status_.clear();
  report_.clear();
  CreationJob second;
  PrepareUsb(second);
  second.Items.push_back(MemtestItem());
  auto extra = Item("s-ut-new", "New tool", "ZAM_UTI.xml");
  second.Items.push_back(extra);
  second.Execute();
  ASSERT_TRUE(second.Built) << second.Failure();
  bool skipped = false;
  for (auto& l : report_) skipped = skipped || l == "Memtest is already present in USB pen " + drive_ + "/";
  EXPECT_TRUE(skipped);
  const std::string inventory = ReadFile(drive_ + "/VELNO/software.xml");
  EXPECT_LT(inventory.find("s-lnx-mt"), inventory.find("s-ut-new"));
  EXPECT_EQ(inventory.find("s-lnx-mt"), inventory.rfind("s-lnx-mt"));
}


TEST_F(CreateUsbTest, SlowUefiDriveStartsGrubUnderOvmf) {
  ASSERT_NO_FATAL_FAILURE(MakeUefiDrive("GRUB2"));
  EXPECT_TRUE(Exists(drive_ + "/efi/boot/GRUB_UEFI"));
  EXPECT_TRUE(Exists(drive_ + "/shellx64.efi"));
  EXPECT_FALSE(Exists(drive_ + "/efi/boot/shellx64.efi"));
  ASSERT_TRUE(Exists(drive_ + "/boot/grub/grub.cfg"));
  EXPECT_EQ(ReadFile(drive_ + "/efi/boot/bootx64.efi"), ReadFile(drive_ + "/efi/GRUB2/bootx64.efi"));

  ASSERT_NO_FATAL_FAILURE(BootUnderOvmf(false));
  // GRUB's own greeting: its menu draws on the graphic terminal, which the serial line does not mirror.
  EXPECT_NE(WaitForSerial("Welcome to GRUB!", 0, 180), std::string::npos) << SerialTail();
}


// rEFInd starts from the drive and opens both 64-bit loaders its menu offers:
// the UEFI Shell first (whose "exit" returns to rEFInd), then the drive's
// GRUB2 menu. Its menu offers no 32-bit loader.
TEST_F(CreateUsbTest, SlowRefindDriveOpensTheShellAndGrub) {
  ASSERT_NO_FATAL_FAILURE(MakeUefiDrive("REFIND"));
  const std::string boot = drive_ + "/efi/boot/";
  EXPECT_TRUE(Exists(boot + "REFIND_UEFI"));
  EXPECT_FALSE(Exists(boot + "GRUB_UEFI"));
  EXPECT_FALSE(Exists(boot + "grubx64.efi"));
  EXPECT_EQ(ReadFile(boot + "bootx64.efi"), ReadFile(boot + "Volume_x64.efi"));
  ASSERT_NO_FATAL_FAILURE(ShowRefindMenuAsText());
  ASSERT_NO_FATAL_FAILURE(BootUnderOvmf(false));

  size_t at = WaitForSerial("Start EFI Shell", 0, 120);
  ASSERT_NE(at, std::string::npos) << "rEFInd's menu: " << SerialTail();
  const std::string menu = ReadFile(serial_);
  EXPECT_NE(menu.find("GRUB2\\bootx64.efi"), std::string::npos) << SerialTail();
  EXPECT_EQ(menu.find("bootia32.efi"), std::string::npos) << SerialTail();
  EXPECT_EQ(menu.find("grubx64.efi"), std::string::npos) << SerialTail();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  vm_->SendKey("down");
  vm_->SendKey("ret");
  at = WaitForSerial("Shell>", at, 90);
  ASSERT_NE(at, std::string::npos) << "the UEFI Shell: " << SerialTail();
  for (const char* key : {"e", "x", "i", "t", "ret"}) vm_->SendKey(key);
  at = WaitForSerial("GRUB2\\bootx64.efi", at, 60);
  ASSERT_NE(at, std::string::npos) << "back in rEFInd: " << SerialTail();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  vm_->SendKey("home");
  vm_->SendKey("ret");
  at = WaitForSerial("Welcome to GRUB!", at, 90);  // its menu then draws on the graphic terminal only
  EXPECT_NE(at, std::string::npos) << "GRUB2: " << SerialTail();
  vm_->Stop();
}

// The same drive on 32-bit UEFI: the firmware starts rEFInd's 32-bit loader,
// whose menu offers the drive's 32-bit GRUB2 and no 64-bit loader, and opens it.
TEST_F(CreateUsbTest, SlowRefindDriveStartsUnder32BitUefi) {
  ASSERT_NO_FATAL_FAILURE(MakeUefiDrive("REFIND"));
  EXPECT_EQ(ReadFile(drive_ + "/efi/boot/bootia32.efi"), ReadFile(drive_ + "/efi/boot/refind_ia32.efi"));
  ASSERT_NO_FATAL_FAILURE(ShowRefindMenuAsText());
  ASSERT_NO_FATAL_FAILURE(BootUnderOvmf(true));

  size_t at = WaitForSerial("Start EFI Shell", 0, 150);
  ASSERT_NE(at, std::string::npos) << "rEFInd's menu: " << SerialTail();
  const std::string menu = ReadFile(serial_);
  EXPECT_NE(menu.find("GRUB2\\bootia32.efi"), std::string::npos) << SerialTail();
  EXPECT_EQ(menu.find("bootx64.efi"), std::string::npos) << SerialTail();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  vm_->SendKey("home");
  vm_->SendKey("ret");
  at = WaitForSerial("Welcome to GRUB!", at, 90);
  EXPECT_NE(at, std::string::npos) << "GRUB2: " << SerialTail();
  vm_->Stop();
}

// Every file that the written menus name, and the boot record's code, is in
// the tools archive before the job writes: an archive without one ends the
// job before anything is laid. A kept copy of the boot files that is not as
// it was made (a file gone, bytes changed) is taken out of the archive anew,
// and the drive gets the archive's files.
TEST_F(CreateUsbTest, EveryBootFileTheMenusNameIsCheckedBeforeTheJobWrites) {
  const std::string good = ReadFile(Pf("VELNO_1"));
  const std::string want = Pf("want");
  ASSERT_EQ(RunProcess(Pf("7z"), {"x", Pf("VELNO_1"), "-y", "ISO/isolinux/memdisk", "ISO/isolinux/vesamenu.c32",
                                  "syslinux/mbr.bin", "-o" + want})
                .exit_code,
            0);
  auto flip = [](const std::string& path) {
    std::string bytes = ReadFile(path);
    ASSERT_GT(bytes.size(), 100u);
    for (size_t at = 40; at < 56; ++at) bytes[at] = static_cast<char>(~bytes[at]);
    WriteFile(path, bytes);
  };
  auto run_job = [&](std::string* failure) {
    fs::remove_all(Pf("Temp"));
    for (const auto& e : fs::directory_iterator(drive_)) fs::remove_all(e.path());
    std::string disk = ReadFile(disk_);
    std::fill(disk.begin(), disk.begin() + 440, '\0');  // no boot code yet
    WriteFile(disk_, disk);
    CreationJob job;
    PrepareUsb(job);
    job.Items.push_back(MemtestItem());
    job.Execute();
    *failure = job.Failure();
    return job.Built;
  };
  std::string failure;
  for (const char* member : {"ISO/isolinux/memdisk", "syslinux/mbr.bin"}) {
    SCOPED_TRACE(std::string("archive without ") + member);
    WriteFile(Pf("tools.7z"), good);
    ASSERT_EQ(RunProcess(Pf("7z"), {"d", "-bd", "-y", Pf("tools.7z"), member}).exit_code, 0);
    fs::rename(Pf("tools.7z"), Pf("VELNO_1"));
    EXPECT_FALSE(run_job(&failure));
    EXPECT_EQ(failure, "extraction: the tools archive " + Pf("VELNO_1") + " lacks " + member);
    EXPECT_TRUE(fs::is_empty(drive_));
    EXPECT_FALSE(Exists(Pf("Temp/vesamenu.c32")));
    EXPECT_EQ(ReadFile(disk_).substr(0, 440), std::string(440, '\0'));
  }

  WriteFile(Pf("VELNO_1"), good);
  ASSERT_TRUE(run_job(&failure)) << failure;
  const std::string cache = Pf("cache/boot-files/");
  const struct {
    std::string name;
    std::function<void()> damage;
  } cases[] = {
      {"memdisk removed from the kept copy", [&] { fs::remove(cache + "ISO/isolinux/memdisk"); }},
      {"vesamenu.c32 of the kept copy changed", [&] { flip(cache + "ISO/isolinux/vesamenu.c32"); }},
      {"mbr.bin of the kept copy changed", [&] { flip(cache + "syslinux/mbr.bin"); }},
      // In place, at the same size, its times set back: only its change time tells.
      {"memdisk of the kept copy changed in place, its times set back",
       [&] {
         const std::string path = cache + "ISO/isolinux/memdisk";
         struct stat before {};
         ASSERT_EQ(::stat(path.c_str(), &before), 0);
         std::string bytes = ReadFile(path);
         ASSERT_GT(bytes.size(), 100u);
         for (size_t at = 40; at < 56; ++at) bytes[at] = static_cast<char>(~bytes[at]);
         std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
         out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
         out.close();
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
         struct stat after {};
         ASSERT_EQ(::stat(path.c_str(), &after), 0);
         ASSERT_EQ(after.st_ino, before.st_ino);
         ASSERT_EQ(after.st_size, before.st_size);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    EXPECT_TRUE(run_job(&failure)) << failure;
    // Compared as wholes (a failure names the file, not its bytes).
    EXPECT_TRUE(ReadFile(drive_ + "/memdisk") == ReadFile(want + "/ISO/isolinux/memdisk")) << "the drive's memdisk";
    EXPECT_TRUE(ReadFile(drive_ + "/vesamenu.c32") == ReadFile(want + "/ISO/isolinux/vesamenu.c32"))
        << "the drive's vesamenu.c32";
    EXPECT_TRUE(ReadFile(disk_).substr(0, 440) == ReadFile(want + "/syslinux/mbr.bin")) << "the drive's boot code";
    EXPECT_TRUE(ReadFile(cache + "syslinux/mbr.bin") == ReadFile(want + "/syslinux/mbr.bin")) << "the kept mbr.bin";
  }
}

TEST_F(CreateUsbTest, GptDriveKeepsItsProtectiveBootRecord) {
  // The stand-in disk with a GPT in place of the MBR table, and a fresh FAT32 in its one partition.
  ProcessOptions table;
  table.input = "label: gpt\nstart=2048, size=120000, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n";
  table.err = Stream::ToStdout;
  ProcessResult r = RunProcess("sfdisk", {"-q", "--wipe", "always", disk_}, table);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  ASSERT_EQ(RunProcess("mkfs.vfat", {"-F", "32", "-n", "VELNO", "--offset", "2048", disk_, "60000"}).exit_code, 0);
  const std::string before = ReadFile(disk_).substr(0, 512);
  ASSERT_EQ(static_cast<unsigned char>(before[446 + 4]), 0xee);

  CreationJob job;
  PrepareUsb(job);
  job.Items.push_back(MemtestItem());
  job.Execute();
  EXPECT_TRUE(job.Built) << job.Failure();
  EXPECT_EQ(ended_, "USBBuilt");
  EXPECT_EQ(ReadFile(disk_).substr(0, 512), before) << "no boot code, no active mark on the protective entry";
  int gpt_lines = 0;
  for (const std::string& l : report_) gpt_lines += l.find("GPT") != std::string::npos;
  EXPECT_EQ(gpt_lines, 1);
}

// A drive that does not take what the job wrote: an ext4 file system on a loop
// device whose backing file lies on a tmpfs too small for the job's files. The
// writes sit in the page cache until the job's flush, which must fail the job.
TEST_F(CreateUsbTest, SlowAWriteBackErrorEndsTheJobAsFailed) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no private mount namespace here";
  const std::string back = Pf("back");
  fs::create_directories(back);
  ASSERT_EQ(::mount("tmpfs", back.c_str(), "tmpfs", 0, "size=1M"), 0);
  ASSERT_EQ(RunProcess("truncate", {"-s", "64M", back + "/disk.img"}).exit_code, 0);
  ASSERT_EQ(RunProcess("mkfs.ext4", {"-q", "-F", "-O", "^has_journal", back + "/disk.img"}).exit_code, 0);
  ProcessResult loop = RunProcess("losetup", {"-f", "--show", back + "/disk.img"});
  ASSERT_EQ(loop.exit_code, 0);
  const std::string device = Trim(loop.output);
  ASSERT_EQ(RunProcess("mount", {device, drive_}).exit_code, 0);
  CreationJob job;
  PrepareUsb(job);
  job.Items.push_back(MemtestItem());
  job.Execute();
  RunProcess("umount", {drive_});
  RunProcess("losetup", {"-d", device});
  ::umount(back.c_str());
  EXPECT_FALSE(job.Built);
  EXPECT_NE(job.Failure().find("the drive did not take the written data"), std::string::npos) << job.Failure();
  EXPECT_EQ(ended_, "USBBuilt");
  ASSERT_FALSE(status_.empty());
  EXPECT_EQ(status_.back(), "USB not bootable!");
  EXPECT_NE(TodaysLog().find("Drive not flushed: " + drive_ + ": "), std::string::npos) << TodaysLog();
}

TEST_F(CreateUsbTest, ReadOnlyDriveEndsAsAFailedBuild) {
  // A read-only drive in a private mount namespace of this test process (root ignores file modes).
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no private mount namespace here";
  ASSERT_EQ(::mount(drive_.c_str(), drive_.c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::mount(nullptr, drive_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  CreationJob job;
  PrepareUsb(job);
  job.DirectExtraction = true;
  job.Items.push_back(MemtestItem());
  job.Execute();
  ::umount(drive_.c_str());
  EXPECT_FALSE(job.Built);
  EXPECT_FALSE(job.Failure().empty());
  EXPECT_FALSE(timer_ok_);
  EXPECT_EQ(ended_, "USBBuilt");
  ASSERT_FALSE(status_.empty());
  EXPECT_EQ(status_.back(), "USB not bootable!");
}

// The temporary tree emptied ("Delete temporary files") while the job works
// in it, after the first of two items: the job stops as failed with the
// reason, and neither the drive nor the image is built from what is left.
TEST_F(CreateUsbTest, AWorkingTreeEmptiedUnderTheJobEndsItAsFailed) {
  for (const bool usb : {true, false}) {
    SCOPED_TRACE(usb ? "Create USB without direct extraction" : "Create ISO");
    report_.clear();
    ended_.clear();
    const std::string iso = images_ + "/velno.iso";
    CreationJob job;
    if (usb) PrepareUsb(job);
    else PrepareIso(job, iso);
    job.DirectExtraction = false;
    job.Items.push_back(MemtestItem());
    job.Items.push_back(Item("s-ut-second", "Second", "ZAM_UTI.xml"));
    job.AtStep = [this](const std::string& point) {
      if (point == "extracted s-lnx-mt") DeleteTempFiles(Pf("Temp"));
    };
    job.Execute();
    EXPECT_FALSE(job.Built);
    EXPECT_NE(job.Failure().find("the temporary folder " + Pf("Temp") + " was emptied while the job ran"),
              std::string::npos)
        << job.Failure();
    EXPECT_NE(std::find(report_.begin(), report_.end(), "Error at " + job.Failure()), report_.end());
    EXPECT_FALSE(timer_ok_);
    EXPECT_EQ(ended_, usb ? "USBBuilt" : "ISOBuilt " + iso);
    if (usb) {
      EXPECT_FALSE(Exists(drive_ + "/VELNO/software.xml")) << "no inventory of items the drive lacks";
      EXPECT_FALSE(Exists(drive_ + "/syslinux.cfg"));
    } else {
      EXPECT_FALSE(Exists(iso));
    }
  }
}

// The shell's "rm -rf <temp>/*" leaves dot files, the job's marker among
// them: the files the job laid in its tree tell that the tree changed. The
// tree emptied so after the first item's extraction, or one boot file gone
// once the drive's inventory is written: the job ends failed, naming a file it
// had put there, and the drive's inventory and uninstall record stay as they
// were before the job (no entry of an item whose files are not on the drive).
TEST_F(CreateUsbTest, AWorkingTreeChangedUnderTheJobFailsItNamingAMissingFile) {
  const std::string inventory_before = "<?xml version=\"1.0\"?>\n<ISOs>\n\t<software ID=\"s-old\" />\n</ISOs>\n";
  const struct {
    const char* point;
    std::vector<std::string> command;  // program, then its arguments
    const char* named;                 // the file the failure names ("" for any)
  } cases[] = {
      {"extracted s-lnx-mt", {"sh", "-c", "rm -rf -- \"$1\"/*", "sh", Pf("Temp")}, ""},
      {"boot menus", {"rm", "--", Pf("Temp/vesamenu.c32")}, "vesamenu.c32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    fs::remove_all(drive_ + "/VELNO");
    WriteFile(drive_ + "/VELNO/software.xml", inventory_before);
    report_.clear();
    status_.clear();
    ended_.clear();
    CreationJob job;
    PrepareUsb(job);
    job.DirectExtraction = false;
    auto item = MemtestItem();
    AddRule(*item, "Uninstall", "memtest");
    job.Items.push_back(item);
    job.Items.push_back(Item("s-ut-second", "Second", "ZAM_UTI.xml"));
    bool changed = false;
    job.AtStep = [&](const std::string& point) {
      if (point != c.point) return;
      EXPECT_EQ(AsTheUser(c.command), 0);
      changed = true;
    };
    job.Execute();
    ASSERT_TRUE(changed);
    EXPECT_FALSE(job.Built);
    const std::string prefix = "the temporary folder " + Pf("Temp") + " changed while the job ran: ";
    const size_t at = job.Failure().find(prefix);
    ASSERT_NE(at, std::string::npos) << job.Failure();
    const std::string rest = job.Failure().substr(at + prefix.size());
    const size_t end = rest.find(", which the job had put there, is gone");
    ASSERT_NE(end, std::string::npos) << job.Failure();
    const std::string named = rest.substr(0, end);
    if (*c.named) {
      EXPECT_EQ(named, c.named);
    }
    EXPECT_FALSE(named.empty());
    EXPECT_FALSE(Exists(Pf("Temp/") + named)) << named;
    EXPECT_EQ(ended_, "USBBuilt");
    ASSERT_FALSE(status_.empty());
    EXPECT_EQ(status_.back(), "USB not bootable!");
    EXPECT_FALSE(timer_ok_);
    EXPECT_EQ(ReadFile(drive_ + "/VELNO/software.xml"), inventory_before);
    EXPECT_FALSE(Exists(drive_ + "/VELNO/software.xml.back"));
    EXPECT_FALSE(Exists(drive_ + "/syslinux.cfg"));
    bool pending = false;
    for (const std::string& key : IniFile(drive_ + "/VELNO/_uninstall").ReadSection("s-lnx-mt"))
      pending = pending || key.rfind("Pending:", 0) == 0;
    EXPECT_TRUE(pending) << "the item's folders stay counted ahead of an inventory that does not list it";
  }
}

// What the job outputs is what it put in its tree. An item's file removed,
// its folder renamed or its file replaced by a link out of the tree once it
// is extracted stops the job there, naming it; the second item's script
// renaming and removing the first item's files is the job's own doing, and
// the drive or image holds the new names only.
TEST_F(CreateUsbTest, TheOutputIsWhatTheJobPutInItsTree) {
  WriteFile(Pf("outside.txt"), "not the job's");
  const struct {
    const char* name;
    std::vector<std::string> command;  // run at "extracted s-lnx-mt" (none: the second item's script acts)
    const char* failure;               // "" : built
  } cases[] = {
      {"file removed", {"rm", "--", Pf("Temp/memtest/memtest")}, "memtest/memtest, which the job had put there, is gone"},
      {"folder renamed", {"mv", "--", Pf("Temp/memtest"), Pf("Temp/memtest2")}, "memtest, which the job had put there, is gone"},
      {"file linked out", {"ln", "-sfn", Pf("outside.txt"), Pf("Temp/memtest/memtest")},
       "memtest/memtest, which the job had put there, is now a link"},
      {"script renames and removes", {}, ""},
  };
  for (const bool usb : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(usb ? "Create USB, " : "Create ISO, ") + c.name);
      fs::remove_all(drive_ + "/memtest");
      fs::remove_all(drive_ + "/memtest2");
      fs::remove_all(drive_ + "/syslinux.cfg");
      report_.clear();
      const std::string iso = images_ + "/velno.iso";
      fs::remove(iso);
      CreationJob job;
      if (usb) PrepareUsb(job);
      else PrepareIso(job, iso);
      job.DirectExtraction = false;
      job.Items.push_back(MemtestItem());
      auto second = Item("s-ut-second", "Second", "ZAM_UTI.xml");
      if (c.command.empty()) {
        AddRule(*second, "FileRename", "memtest/memtest|memtest/renamed");
        AddRule(*second, "FileCopy", "memtest/renamed|memtest/gone");
        AddRule(*second, "FileRemove", "memtest/gone");
      }
      job.Items.push_back(second);
      job.AtStep = [&](const std::string& point) {
        if (point != "extracted s-lnx-mt" || c.command.empty()) return;
        EXPECT_EQ(AsTheUser(c.command), 0);
      };
      job.Execute();
      const std::string out = usb ? drive_ : Pf("iso");
      if (!usb && Exists(iso)) {
        fs::remove_all(out);
        RunProcess("7z", {"x", "-y", "-bd", "-o" + out, iso});
      }
      if (!*c.failure) {
        EXPECT_TRUE(job.Built) << job.Failure();
        EXPECT_TRUE(Exists(out + "/memtest/renamed"));
        EXPECT_FALSE(Exists(out + "/memtest/memtest"));
        EXPECT_FALSE(Exists(out + "/memtest/gone"));
        continue;
      }
      EXPECT_FALSE(job.Built);
      EXPECT_EQ(job.Failure(), "extraction: the temporary folder " + Pf("Temp") + " changed while the job ran: " +
                                   c.failure);
      EXPECT_FALSE(Exists(usb ? drive_ + "/syslinux.cfg" : iso));
      EXPECT_FALSE(Exists(drive_ + "/memtest2"));
      for (const std::string& line : report_) EXPECT_EQ(line.find("Link skipped"), std::string::npos) << line;
    }
  }
}

// A mount made in the working tree while the job runs (a tmpfs after the
// first item's extraction or at the boot menus, or a bind mount of a folder
// of the same disk) stops the job with its reason: nothing of it reaches the
// drive or the image.
TEST_F(CreateUsbTest, AMountMadeInTheWorkingTreeDuringTheJobStopsIt) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no private mount namespace here";
  const std::string m1 = Pf("Temp/m1"), other = Pf("other");
  WriteFile(other + "/other.txt", "not the job's");
  const struct {
    const char* point;
    bool bind;
  } cases[] = {{"extracted s-lnx-mt", false}, {"boot menus", false}, {"boot menus", true}};
  for (const bool usb : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(usb ? "Create USB, " : "Create ISO, ") + c.point + (c.bind ? ", bind mount" : ""));
      fs::remove_all(drive_ + "/m1");
      const std::string iso = images_ + "/velno.iso";
      fs::remove(iso);
      CreationJob job;
      if (usb) PrepareUsb(job);
      else PrepareIso(job, iso);
      job.DirectExtraction = false;
      job.Items.push_back(MemtestItem());
      job.Items.push_back(Item("s-ut-second", "Second", "ZAM_UTI.xml"));
      bool mounted = false;
      job.AtStep = [&](const std::string& point) {
        if (point != c.point) return;
        fs::create_directories(m1);
        if (c.bind) {
          mounted = ::mount(other.c_str(), m1.c_str(), nullptr, MS_BIND, nullptr) == 0;
        } else {
          mounted = ::mount("tmpfs", m1.c_str(), "tmpfs", 0, "size=1M") == 0;
          WriteFile(m1 + "/other.txt", "not the job's");
        }
      };
      job.Execute();
      ::umount(m1.c_str());
      ASSERT_TRUE(mounted);
      EXPECT_FALSE(job.Built);
      EXPECT_NE(job.Failure().find("the temporary folder " + Pf("Temp") + " holds the mount point " + m1),
                std::string::npos)
          << job.Failure();
      EXPECT_FALSE(Exists(drive_ + "/m1"));
      EXPECT_FALSE(Exists(iso));
    }
  }
}

// Each check of the tree catches what the others cannot: a boot file removed
// once the image build started (its step's look is done) is found by the
// image build's own check; an item's file removed once the copy onto the drive
// started, by the copy's own.
TEST_F(CreateUsbTest, AFileRemovedWhereTheOutputIsBuiltFailsTheJob) {
  const struct {
    bool usb;
    const char* point;
    const char* removed;
  } cases[] = {{false, "image build", "vesamenu.c32"}, {true, "copy onto the drive", "memtest/memtest"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    const std::string iso = images_ + "/velno.iso";
    fs::remove(iso);
    CreationJob job;
    if (c.usb) PrepareUsb(job);
    else PrepareIso(job, iso);
    job.DirectExtraction = false;
    job.Items.push_back(MemtestItem());
    job.AtStep = [&](const std::string& point) {
      if (point == c.point) fs::remove(Pf("Temp/") + c.removed);
    };
    job.Execute();
    EXPECT_FALSE(job.Built);
    EXPECT_EQ(job.Failure(), std::string(c.point) + ": the temporary folder " + Pf("Temp") +
                                 " changed while the job ran: " + c.removed + ", which the job had put there, is gone");
    EXPECT_FALSE(Exists(c.usb ? drive_ + "/syslinux.cfg" : iso));
  }
}

// An item's folder of the tree made a link to another folder once the copy
// onto the drive started: the copy's own look finds it before a byte goes;
// the files behind the link (the same names) never reach the drive.
TEST_F(CreateUsbTest, AFolderMadeALinkWhereTheDriveCopyStartsFailsTheJob) {
  WriteFile(Pf("elsewhere/memtest"), "root-only bytes");
  ::chmod(Pf("elsewhere/memtest").c_str(), 0600);
  CreationJob job;
  PrepareUsb(job);
  job.DirectExtraction = false;
  job.Items.push_back(MemtestItem());
  bool swapped = false;
  job.AtStep = [&](const std::string& point) {
    if (point != "copy onto the drive") return;
    fs::rename(Pf("Temp/memtest"), Pf("moved-away"));
    fs::create_directory_symlink(Pf("elsewhere"), Pf("Temp/memtest"));
    swapped = true;
  };
  job.Execute();
  ASSERT_TRUE(swapped);
  EXPECT_FALSE(job.Built);
  EXPECT_EQ(job.Failure(), "copy onto the drive: the temporary folder " + Pf("Temp") +
                               " changed while the job ran: memtest, which the job had put there, is now a link");
  EXPECT_FALSE(Exists(drive_ + "/memtest/memtest"));
  EXPECT_FALSE(Exists(drive_ + "/syslinux.cfg"));
}

// What stands in the tree but came after the job's last step is not the
// job's: the copy onto the drive leaves it out (the look where output is
// built reads the record again and adds nothing to it).
TEST_F(CreateUsbTest, EntriesLaidInTheTreeAfterTheLastStepStayOffTheDrive) {
  CreationJob job;
  PrepareUsb(job);
  job.DirectExtraction = false;
  job.Items.push_back(MemtestItem());
  bool laid = false;
  job.AtStep = [&](const std::string& point) {
    if (point != "copy onto the drive") return;
    WriteFile(Pf("Temp/memtest/laid.txt"), "not the job's");
    WriteFile(Pf("Temp/laid/inside.txt"), "not the job's");
    laid = true;
  };
  job.Execute();
  ASSERT_TRUE(laid);
  ASSERT_TRUE(job.Built) << job.Failure();
  EXPECT_EQ(ReadFile(drive_ + "/memtest/memtest"), ReadFile("/boot/memtest86+x64.bin"));
  EXPECT_FALSE(Exists(drive_ + "/memtest/laid.txt"));
  EXPECT_FALSE(Exists(drive_ + "/laid"));
}

// A tmpfs inside the temporary folder, there when the job starts (the folder
// is refused) or mounted while the job empties it (it stays): the job stops
// with the reason before it extracts anything, and neither the drive nor the
// image gets the tmpfs's files.
TEST_F(CreateUsbTest, ATemporaryFolderThatCannotBeEmptiedStopsTheJob) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no private mount namespace here";
  const std::string temp = Pf("Temp"), m1 = Pf("Temp/m1");
  ASSERT_TRUE(MakeTempFolder(temp));
  for (const bool usb : {true, false}) {
    for (const bool during : {false, true}) {
      SCOPED_TRACE(std::string(usb ? "Create USB" : "Create ISO") + (during ? ", mounted during the emptying" : ""));
      report_.clear();
      ended_.clear();
      fs::create_directories(m1);
      auto mount_m1 = [&] {
        if (::mount("tmpfs", m1.c_str(), "tmpfs", 0, "size=1M") != 0) return false;
        WriteFile(m1 + "/secret.txt", "not the job's");
        return true;
      };
      bool mounted = false;
      if (during) {
        SetEmptyFolderProbe([&](const std::string& path) {
          if (path == m1 && !mounted) mounted = mount_m1();
        });
      } else {
        mounted = mount_m1();
      }
      const std::string iso = images_ + "/velno.iso";
      CreationJob job;
      if (usb) PrepareUsb(job);
      else PrepareIso(job, iso);
      job.DirectExtraction = false;
      job.Items.push_back(MemtestItem());
      job.Execute();
      SetEmptyFolderProbe(nullptr);
      ASSERT_TRUE(mounted);
      EXPECT_FALSE(job.Built);
      const std::string why = during ? "the temporary folder " + temp + " could not be emptied: " + m1 + " stayed"
                                     : "a folder that holds the mount point " + m1;
      EXPECT_NE(job.Failure().find(why), std::string::npos) << job.Failure();
      EXPECT_NE(std::find(report_.begin(), report_.end(), "Error at " + job.Failure()), report_.end());
      EXPECT_EQ(ReadFile(m1 + "/secret.txt"), "not the job's");
      if (usb) {
        EXPECT_FALSE(Exists(drive_ + "/m1"));
        EXPECT_FALSE(Exists(drive_ + "/VELNO/software.xml"));
      } else {
        EXPECT_FALSE(Exists(iso));
      }
      ::umount2(m1.c_str(), MNT_DETACH);
    }
  }
}

// A FAT32 drive whose label is not "VELNO", in the drive world: the job
// relabels it and mounts it afresh through the drive tools' programs (the
// world's stand-ins for mount and umount, the real dosfslabel), and nothing it
// wrote before is lost. syslinux_linux in the archive is a wrapper that runs
// the real syslinux on the partition and shows its ldlinux.sys through the
// stand-in mount.
class SlowDriveWorldRelabel : public CreateJobTest {
 protected:
  void SetUp() override {
    CreateJobTest::SetUp();
    std::string why;
    if (!WorldAvailable(&why)) GTEST_SKIP() << why;
    world_ = std::make_unique<DriveWorld>(
        std::vector<WorldDisk>{{"sdz", "label: dos\n,,c,*\n", 64, {{1, "DATA"}}, "usb-Velno_Relabel_0001-0:0"}},
        dir_.path());
    ASSERT_TRUE(world_->ok()) << world_->error();
    WriteScript(Pf("wrapper/syslinux_linux"),
                "for a in \"$@\"; do dev=$a; done\n"
                "folder=$(awk -v d=\"$dev\" '$1 == d {print $2}' /proc/self/mounts | tail -n 1)\n"
                "[ -n \"$folder\" ] || exit 1\n"
                "/usr/bin/syslinux \"$@\" || exit 1\n"
                "MTOOLS_SKIP_CHECK=1 mcopy -o -i \"$dev\" ::/VELNO/ldlinux.sys \"$folder/VELNO/ldlinux.sys\"\n");
    ASSERT_NO_FATAL_FAILURE(AddToToolsArchive(Pf("wrapper"), "syslinux_linux"));
  }
  void TearDown() override {
    world_.reset();
    CreateJobTest::TearDown();
  }

  ToolsGuard tools_guard_;
  std::unique_ptr<DriveWorld> world_;
};

TEST_F(SlowDriveWorldRelabel, TheDriveIsRelabelledRemountedAndKeepsWhatWasWritten) {
  // The drive as the scan leaves it: mounted at /mnt/VELNO under its label "DATA".
  fs::create_directories("/mnt/VELNO");
  ASSERT_EQ(RunRoot(Tools().mount, {"-o", DriveMountOptions(), "/dev/sdz1", "/mnt/VELNO"}).exit_code, 0);
  CreationJob job;
  PrepareIso(job, "");
  job.Mode = "USB";
  job.MountPoint = "/mnt/VELNO";
  job.LabelUSB = "DATA";
  job.FileSystem = "FAT32";
  job.DeviceUSB = job.PartitionUSB = "/dev/sdz1";
  job.Items.push_back(MemtestItem());
  job.Execute();
  EXPECT_TRUE(job.Built) << job.Failure();
  EXPECT_EQ(ended_, "USBBuilt");
  ASSERT_FALSE(status_.empty());
  EXPECT_EQ(status_.back(), " Finish");

  // Unmounted from where the scan put it, relabelled, mounted at the next free folder.
  EXPECT_EQ(job.MountPoint, "/mnt/VELNO1");
  EXPECT_EQ(world_->UmountCalls(), "/mnt/VELNO\n");
  EXPECT_EQ(world_->MountCalls().substr(world_->MountCalls().find('\n') + 1),
            "-o " + DriveMountOptions() + " /dev/sdz1 /mnt/VELNO1\n");
  EXPECT_EQ(Sh("blkid -c /dev/null -s LABEL -o value /dev/sdz1"), "VELNO\n");
  // What the job wrote before the remount is still there, and syslinux's loader beside it.
  EXPECT_EQ(ReadFile("/mnt/VELNO1/.disk/info"), "VELNO\n");
  EXPECT_TRUE(Exists("/mnt/VELNO1/memtest/memtest"));
  EXPECT_TRUE(Exists("/mnt/VELNO1/VELNO/software.xml"));
  EXPECT_TRUE(Exists("/mnt/VELNO1/VELNO/ldlinux.sys"));

  // Unmounted, the partition itself holds it all in a sound FAT32.
  ASSERT_EQ(RunRoot(Tools().umount, {"/mnt/VELNO1"}).exit_code, 0);
  for (const char* path : {"::/VELNO/ldlinux.sys", "::/memtest/memtest", "::/syslinux.cfg"})
    EXPECT_EQ(
        Sh(std::string("MTOOLS_SKIP_CHECK=1 mdir -b -i /dev/sdz1 ") + path + " >/dev/null 2>&1 && echo found", false),
        "found\n")
        << path;
  const std::string fsck = Sh("fsck.vfat -n /dev/sdz1 >/dev/null 2>&1 && echo clean", false);
  EXPECT_EQ(fsck, "clean\n");
}

// The drive as the scan shows it ("DATA" at /mnt/VELNO) goes through the job,
// which relabels it and mounts it again; the job's end reads the drives again
// and the drive panel shows the drive as the job left it.
TEST_F(SlowDriveWorldRelabel, TheJobsEndShowsTheRelabelledDrive) {
  ScriptedUi ui;
  RecordingView panel;
  RecordingEvents events;
  DriveController drives(panel, events);
  drives.SearchDrives();
  ASSERT_EQ(panel.fields.label, "DATA");
  const USB_info* scanned = drives.SelectedDrive();
  ASSERT_NE(scanned, nullptr);
  ASSERT_EQ(scanned->MountPoint, "/mnt/VELNO");

  CreationJob job;
  PrepareIso(job, "");
  job.Mode = "USB";
  job.MountPoint = scanned->MountPoint;
  job.LabelUSB = scanned->LabelUSB;
  job.FileSystem = scanned->FileSystem;
  job.DeviceUSB = job.PartitionUSB = scanned->DeviceUSB;
  job.Items.push_back(MemtestItem());
  job.Execute();
  ASSERT_TRUE(job.Built) << job.Failure();

  RecordingCreationView view;  // the window's side of the job's end, for the drive panel
  view.box = view.device = "/dev/sdz1";
  view.companion = false;
  Catalogue catalogue;
  WorkerRegistry registry;
  CreationServices services;
  services.chosen_drive = [&drives] { return drives.SelectedDrive(); };
  services.load_usb_info = [&drives] { drives.LoadUSBInfo(); };
  services.refresh_chosen_drive = [&drives] { drives.RefreshUSBDrive(); };
  CreationController creation(view, events, catalogue, registry, services);
  creation.USBBuilt(true);
  EXPECT_EQ(panel.fields.label, "VELNO");
  ASSERT_NE(drives.SelectedDrive(), nullptr);
  EXPECT_EQ(drives.SelectedDrive()->MountPoint, "/mnt/VELNO1");
}

// An image whose own menu holds "endtext" inside a word and a stray ENDTEXT:
// its GRUB2 menu is converted and the drive is built.
// An empty image, or one that is no regular file (a FIFO, which would keep 7z
// waiting), is no image: the drive does not end as "USB Built!".
TEST_F(CreateUsbTest, EmptyOrSpecialImagesEndUnbuilt) {
  WriteFile(Pf("empty.iso"), "");
  ASSERT_EQ(::mkfifo(Pf("fifo.iso").c_str(), 0644), 0);
  for (const auto& [file, why] : {std::pair<std::string, std::string>{"empty.iso", "it is an empty file"},
                                  {"fifo.iso", "it is no regular file"}}) {
    report_.clear();
    fs::remove(drive_ + "/error.log");
    auto item = Item("s-lnx-x", "Broken", "ZAM_LNX.xml");
    item->SetPathIso(Pf(""));
    item->SetIsoFile(file);
    AddRule(*item, "Extract", "x|live");
    CreationJob job;
    PrepareUsb(job);
    job.DirectExtraction = true;
    job.Items.push_back(item);
    job.Execute();
    EXPECT_FALSE(job.Built) << file;
    EXPECT_EQ(ended_, "USBBuilt");
    EXPECT_EQ(status_.back(), "USB not bootable!");
    EXPECT_EQ(job.Failure(), "extraction: Broken not installed: its image could not be extracted");
    const std::string line = "Broken: Extract: " + Pf(file) + " not extracted: " + why;
    EXPECT_EQ(ReadFile(drive_ + "/error.log"), line + "\n");
    EXPECT_NE(std::find(report_.begin(), report_.end(), line), report_.end()) << file;
    EXPECT_FALSE(Exists(drive_ + "/VELNO/software.xml")) << "the item is not listed as installed";
  }
}

// An Extra image gone when its copy starts fails its item as an empty one
// does: the job ends unbuilt, and neither the drive's inventory nor its
// menus list the item.
TEST_F(CreateUsbTest, AnExtraImageGoneWhenItsCopyStartsEndsTheJobUnbuilt) {
  auto extra = Item("s-ex-ISO-0-1", "Gone Tool", "ZAM_EXT.xml");
  extra->SetPathIso(Pf("gone/"));
  extra->SetIsoFile("tool.iso");
  AddRule(*extra, "PathMenuUSB", "name_software - memdisk|LINUX memdisk|INITRD /Extra/name_iso|iso");
  AddRule(*extra, "Uninstall", "/Extra/name_iso");
  CreationJob job;
  PrepareUsb(job);
  job.DirectExtraction = true;
  job.Items.push_back(MemtestItem());
  job.ExtraItems.push_back(extra);
  job.Execute();
  EXPECT_FALSE(job.Built);
  EXPECT_EQ(job.Failure(), "extraction: Gone Tool not installed: its image could not be copied");
  const std::string line = "Gone Tool: Copy extra: " + Pf("gone/tool.iso") + " not copied: it is missing";
  EXPECT_EQ(ReadFile(drive_ + "/error.log"), line + "\n");
  EXPECT_NE(std::find(report_.begin(), report_.end(), line), report_.end());
  EXPECT_FALSE(Exists(drive_ + "/VELNO/software.xml")) << "the item is not listed as installed";
}

// A drive built with one Extra item keeps its image: a later job whose Extra
// item's image (another file of the same name) would become the same file
// ends before the copy, with the other item named, and the drive's image and
// record stay as they were. The item the drive holds is built again as before.
TEST_F(CreateUsbTest, AnExtraImageNeverReplacesAnotherItemsImageOnTheDrive) {
  auto extra = [&](const std::string& id, const std::string& name, const std::string& folder) {
    WriteFile(Pf(folder + "/A.iso"), "image of " + name);
    auto s = Item(id, name, "ZAM_EXT.xml");
    s->SetPathIso(Pf(folder + "/"));
    s->SetIsoFile("A.iso");
    AddRule(*s, "PathMenuUSB", "name_software - memdisk|LINUX memdisk|INITRD /Extra/name_iso|iso");
    AddRule(*s, "Uninstall", "/Extra/name_iso");
    return s;
  };
  auto upper = extra("s-ex-ISO-0-1", "Coll A upper", "images");
  auto other = extra("s-ex-ISO-1-2", "Coll other A", "images/z");
  auto build = [&](const SoftwarePtr& item, std::string* failure) {
    CreationJob job;
    PrepareUsb(job);
    job.DirectExtraction = true;
    job.ExtraItems.push_back(item);
    job.Execute();
    *failure = job.Failure();
    return job.Built;
  };
  std::string failure;
  ASSERT_TRUE(build(upper, &failure)) << failure;
  const std::string record = ReadFile(drive_ + "/VELNO/_uninstall");
  EXPECT_FALSE(build(other, &failure));
  EXPECT_EQ(failure, "extraction: Coll other A not installed: its image could not be copied");
  EXPECT_NE(ReadFile(drive_ + "/error.log").find("Coll other A: Copy extra: " + Pf("images/z/A.iso") +
                                                 " not copied: the drive's Extra/A.iso is the image of s-ex-ISO-0-1"),
            std::string::npos);
  EXPECT_EQ(ReadFile(drive_ + "/Extra/A.iso"), "image of Coll A upper");
  EXPECT_EQ(ReadFile(drive_ + "/VELNO/_uninstall"), record);
  EXPECT_TRUE(build(upper, &failure)) << failure;
  EXPECT_EQ(ReadFile(drive_ + "/Extra/A.iso"), "image of Coll A upper");
}

TEST_F(CreateUsbTest, EndtextInAnImagesMenuStillEndsBuilt) {
  const std::string stage = Pf("img");
  WriteFile(stage + "/isolinux/isolinux.cfg",
            "endtext\nlabel live\n  kernel /live/vmlinuz\n  append initrd=/live/a.gz,/live/b.gz legendtext=1\n"
            "ENDTEXT\n");
  WriteFile(stage + "/live/vmlinuz", "k");
  ProcessOptions o;
  o.workdir = stage;
  ASSERT_EQ(RunProcess(Pf("7z"), {"a", "-t7z", "-bd", "-y", Pf("live.7z"), "isolinux", "live"}, o).exit_code, 0);
  auto item = Item("s-lnx-live", "Live", "ZAM_LNX.xml");
  item->SetPathIso(Pf(""));
  item->SetIsoFile("live.7z");
  AddRule(*item, "Extract", "x|isolinux live");
  AddRule(*item, "MenuEuristico", "isolinux/isolinux.cfg|boot/grub/live.cfg");
  AddRule(*item, "PathMenuEFI", "boot/grub/live.cfg");
  WriteFile(Pf("CFG/VELNO.ini"), "[Settings]\nUEFI=GRUB2\n");
  const SoftwareList catalogue{item};
  CreationJob job;
  PrepareUsb(job);
  job.Sources.lnx = &catalogue;
  job.DirectExtraction = true;
  job.UEFIEnabled = true;
  job.Items.push_back(item);
  job.Execute();
  ASSERT_TRUE(job.Built) << job.Failure();
  EXPECT_EQ(ended_, "USBBuilt");
  EXPECT_EQ(status_.back(), " Finish");
  const std::string grub = ReadFile(drive_ + "/boot/grub/live.cfg");
  EXPECT_NE(grub.find("    linux /live/vmlinuz legendtext=1\n    initrd /live/a.gz /live/b.gz\n"), std::string::npos)
      << grub;
  EXPECT_NE(ReadFile(drive_ + "/boot/grub/linux.cfg").find("configfile /boot/grub/live.cfg"), std::string::npos);
}

// A menu folder that cannot be written: the job ends as failed, with the
// writer's reason in the report, panel 1 and the drive's error.log.
TEST_F(CreateUsbTest, UnwritableMenuFolderEndsAsAFailedBuild) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no private mount namespace here";
  const std::string menus = drive_ + "/boot/grub";
  fs::create_directories(menus);
  ASSERT_EQ(::mount(menus.c_str(), menus.c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::mount(nullptr, menus.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  WriteFile(Pf("CFG/VELNO.ini"), "[Settings]\nUEFI=GRUB2\n");
  std::vector<std::string> panel1;
  CreationJob job;
  PrepareUsb(job);
  job.OnPanel.Bind([&panel1](const std::string& t, int32_t panel) {
    if (panel == 1) panel1.push_back(t);
  });
  job.DirectExtraction = true;
  job.UEFIEnabled = true;
  job.Items.push_back(MemtestItem());
  job.Execute();
  ::umount(menus.c_str());
  EXPECT_FALSE(job.Built);
  EXPECT_EQ(job.Failure().rfind("boot menus: File handling error occurred. Details: ", 0), 0u) << job.Failure();
  EXPECT_NE(job.Failure().find(menus + "/grub.cfg"), std::string::npos) << job.Failure();
  EXPECT_FALSE(timer_ok_);
  EXPECT_EQ(ended_, "USBBuilt");
  EXPECT_EQ(status_.back(), "USB not bootable!");
  bool reported = false;
  for (auto& l : report_) reported = reported || l.rfind("Error at boot menus: File handling error", 0) == 0;
  EXPECT_TRUE(reported);
  ASSERT_FALSE(panel1.empty());
  EXPECT_EQ(panel1.back(), job.Failure().substr(std::string("boot menus: ").size()));
  const std::string errors = ReadFile(drive_ + "/error.log");
  EXPECT_NE(errors.find("Boot menus not written: File handling error occurred."), std::string::npos) << errors;
  EXPECT_FALSE(Exists(drive_ + "/VELNO/ldlinux.sys")) << "the drive was not made bootable";
}

// A persistence size that is no plain decimal number (a selection list may
// hold "$7ff") is a bad size: no file, "Persistence file not created!", and
// the job goes on to its end.
TEST_F(CreateUsbTest, PersistenceSizeThatIsNoDecimalNumberIsABadSize) {
  auto item = MemtestItem();
  item->SetPersistence("$7ff");
  AddRule(*item, "CreaPersistenza", "casper-rw|1|1");
  CreationJob job;
  PrepareUsb(job);
  job.PersistenceOn = true;
  job.Items.push_back(item);
  job.Execute();
  ASSERT_TRUE(job.Built) << job.Failure();
  EXPECT_EQ(ended_, "USBBuilt");
  EXPECT_NE(std::find(status_.begin(), status_.end(), "Persistence file not created!"), status_.end());
  EXPECT_FALSE(Exists(drive_ + "/casper-rw"));
  EXPECT_TRUE(Exists(drive_ + "/memtest/memtest"));
}

// Links never end a job: the user's own links are followed (the drive holds
// no links), an image tree's links only while they stay inside the tree; a
// dangling link, a link to a folder and a link out of the tree are skipped
// with one report line each.
TEST_F(CreateUsbTest, LinksInPersonalFilesAndImageTreesNeverEndTheJob) {
  const std::string home = Pf("home");
  WriteFile(home + "/notes.txt", "the user's notes");
  WriteFile(home + "/pictures/p.txt", "p");
  fs::create_directories(home + "/docs");
  fs::create_symlink(home + "/notes.txt", home + "/docs/notes-link.txt");
  fs::create_symlink(home + "/gone.txt", home + "/docs/dangling.txt");
  fs::create_symlink(home + "/pictures", home + "/docs/pictures-link");
  WriteFile(Pf("CFG/extra.ini"), "[Extra]\nPersonal_folder=" + home + "/docs\n");
  // An image whose Rock Ridge tree holds a link inside the tree and one to an absolute path.
  const std::string stage = Pf("iso-stage");
  WriteFile(stage + "/live/vmlinuz", "kernel");
  fs::create_symlink("vmlinuz", stage + "/live/inside");
  WriteFile(Pf("secret.txt"), "secret");
  fs::create_symlink(Pf("secret.txt"), stage + "/live/outside");
  ASSERT_EQ(RunProcess("genisoimage", {"-quiet", "-R", "-o", images_ + "/live.iso", stage}).exit_code, 0);
  auto item = Item("s-lnx-live", "Live", "ZAM_LNX.xml");
  item->SetPathIso(images_ + "/");
  item->SetIsoFile("live.iso");
  AddRule(*item, "Extract", "x|live");

  // What an interrupted atomic write left in the drive's VELNO/ goes at the next job.
  const std::string leftover = drive_ + "/VELNO/.software.xml.tmp-999999998-Ab12Cd";
  WriteFile(leftover, "<ISOs><software");

  CreationJob job;
  PrepareUsb(job);
  job.Items.push_back(item);
  job.Execute();
  ASSERT_TRUE(job.Built) << job.Failure();
  EXPECT_EQ(ended_, "USBBuilt");
  EXPECT_FALSE(Exists(leftover));
  EXPECT_EQ(ReadFile(drive_ + "/Extra/docs/notes-link.txt"), "the user's notes");
  EXPECT_EQ(ReadFile(drive_ + "/live/inside"), "kernel");
  EXPECT_EQ(ReadFile(drive_ + "/live/vmlinuz"), "kernel");
  for (const char* gone : {"/live/outside", "/Extra/docs/dangling.txt", "/Extra/docs/pictures-link"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(drive_ + gone))) << gone;
  std::string skipped;
  for (const auto& l : report_)
    if (l.rfind("Link skipped: ", 0) == 0) skipped += l + "\n";
  EXPECT_EQ(std::count(skipped.begin(), skipped.end(), '\n'), 3) << skipped;
  EXPECT_NE(skipped.find(home + "/docs/dangling.txt (its target is missing)"), std::string::npos) << skipped;
  EXPECT_NE(skipped.find(home + "/docs/pictures-link (it points to a folder)"), std::string::npos) << skipped;
}

}  // namespace
}  // namespace velno::test
