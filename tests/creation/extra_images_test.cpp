// Extra images copied whole, the AutoMenu tree from the tools archive, and the
// uninstall records that each installed item leaves on a drive.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/cipher.h"
#include "core/clock.h"
#include "core/events.h"
#include "core/globals.h"
#include "core/helpers.h"
#include "core/ini.h"
#include "core/keys.h"
#include "core/process.h"
#include "core/report.h"
#include "creation/create_job.h"
#include "creation/extra_images.h"
#include "creation/uninstall.h"
#include "recording_job_events.h"
#include "test_support.h"

namespace velno {
namespace {

namespace fs = std::filesystem;
using test::Exists;
using test::ReadFile;
using test::TodaysLog;
using test::WriteFile;

class ExtraImagesTest : public test::ProgramFolderTest {
 protected:
  void SetUp() override {
    ProgramFolderTest::SetUp();
    SetGuiLoop(&loop_);
    job_.Loop = &loop_;
    job_.MountPoint = Pf("drive");
    job_.TempFolder = Pf("Temp");
    fs::create_directories(job_.MountPoint);
    fs::create_directories(job_.TempFolder);
    job_.OnReport.Bind([this](const LogLine& t) { reports_.push_back(t.text()); });
    job_.OnStatus.Bind([this](const std::string& t) { statuses_.push_back(t); });
    WriteFile(Pf("images/a.iso"), "image a");
    WriteFile(Pf("images/b.iso"), "image b");
  }
  void TearDown() override {
    SetGuiLoop(nullptr);
    ProgramFolderTest::TearDown();
  }
  // The program folder's 7z and a tools archive holding the AutoMenu tree.
  void ToolsArchive(const std::vector<std::string>& plain_lines) {
    fs::copy_file("/usr/lib/p7zip/7z", Pf("7z"));
    fs::copy_file("/usr/lib/p7zip/7z.so", Pf("7z.so"));
    std::string cod;
    for (const auto& l : plain_lines) cod += EncipherText(l, AutoMenuKey()) + "\n";
    WriteFile(Pf("stage/_ISO_/BOOT/VELNO.cod"), cod);
    ProcessOptions o;
    o.workdir = Pf("stage");
    // 7z adds ".7z" to a name without an extension: name it, then rename.
    ASSERT_TRUE(RunProcess(Pf("7z"), {"a", "-t7z", "-bd", "-y", Pf("VELNO_1.tmp"), "."}, o).Ok());
    fs::rename(Pf("VELNO_1.tmp"), Pf("VELNO_1"));
  }
  QueuedEventLoop loop_;
  CreateJob job_;
  std::vector<std::string> reports_, statuses_;
};

TEST_F(ExtraImagesTest, ExtraImageGoesIntoTheTreesExtraFolder) {
  CopyExtraISO(job_, Pf("images/a.iso"));
  EXPECT_EQ(ReadFile(Pf("Temp/Extra/a.iso")), "image a");
  EXPECT_EQ(statuses_, std::vector<std::string>{"  ...[ 1/1 ] Copying file a.iso"});
  // Direct extraction copies onto the drive itself.
  job_.DirectExtraction = true;
  CopyExtraISO(job_, Pf("images/b.iso"));
  EXPECT_EQ(ReadFile(Pf("drive/Extra/b.iso")), "image b");
  // A missing image fails its item, as an empty one does; nothing is copied.
  EXPECT_FALSE(CopyExtraISO(job_, Pf("images/none.iso")));
  EXPECT_EQ(ReadFile(Pf("drive/error.log")), "Copy extra: " + Pf("images/none.iso") + " not copied: it is missing\n");
  EXPECT_EQ(job_.ExtractionErrors, 1);
  EXPECT_FALSE(Exists(Pf("drive/Extra/none.iso")));
}

// An image that is empty or no regular file (a FIFO, which would keep the copy
// waiting, or a folder) is no image: a failure of its item, named in the
// tree's error.log, the daily log and the report, counted so that the job ends
// unbuilt; nothing is copied. AutoMenu images alike.
TEST_F(ExtraImagesTest, ImagesThatAreNoImagesFailTheirItem) {
  ToolsArchive({"#menu"});
  WriteFile(Pf("images/empty.iso"), "");
  ASSERT_EQ(::mkfifo(Pf("images/fifo.iso").c_str(), 0644), 0);
  fs::create_directories(Pf("images/folder.iso"));
  job_.CurrentItem = "Rescue";
  int counted = 0;
  for (const auto& [file, why] : {std::pair<std::string, std::string>{"empty.iso", "it is an empty file"},
                                  {"fifo.iso", "it is no regular file"},
                                  {"folder.iso", "it is no regular file"}})
    for (const bool automenu : {false, true}) {
      SCOPED_TRACE(file + (automenu ? " (AutoMenu)" : ""));
      fs::remove(Pf("Temp/error.log"));
      reports_.clear();
      if (automenu) CopyExtraAutoMenu(job_, Pf("images/" + file));
      else CopyExtraISO(job_, Pf("images/" + file));
      const std::string line = std::string("Rescue: Copy extra") + (automenu ? " AutoMenu" : "") + ": " +
                               Pf("images/" + file) + " not copied: " + why;
      EXPECT_EQ(ReadFile(Pf("Temp/error.log")), line + "\n");
      EXPECT_NE(std::find(reports_.begin(), reports_.end(), line), reports_.end());
      EXPECT_NE(TodaysLog().find(line), std::string::npos);
      EXPECT_EQ(job_.ExtractionErrors, ++counted);
      EXPECT_FALSE(Exists(Pf(std::string(automenu ? "Temp/_ISO_/" : "Temp/Extra/") + file)));
    }
}

// A copy that fails (the tree's file system full) fails the item too, and
// leaves no partial image behind.
TEST_F(ExtraImagesTest, AFailedCopyFailsTheItemAndLeavesNoPartialImage) {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
      ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no private mount namespace here";
  ASSERT_EQ(::mount("tmpfs", Pf("Temp").c_str(), "tmpfs", 0, "size=64k"), 0);
  WriteFile(Pf("images/big.iso"), std::string(1 << 20, 'b'));
  job_.CurrentItem = "Big";
  CopyExtraISO(job_, Pf("images/big.iso"));
  const std::string log = ReadFile(Pf("Temp/error.log"));
  ::umount(Pf("Temp").c_str());
  EXPECT_EQ(log.rfind("Big: Copy extra: " + Pf("images/big.iso") + " not copied: copy: ", 0), 0u) << log;
  EXPECT_NE(log.find("No space left on device"), std::string::npos) << log;
  EXPECT_EQ(job_.ExtractionErrors, 1);
  EXPECT_FALSE(Exists(Pf("Temp/Extra/big.iso")));
}

// Run as root, the job reads what its user cannot: an image that is a link is
// taken only when every link's owner may read its target. Links that someone
// else (nobody) left in the image folder to a file only root may read stay
// out of the tree, whatever the way (a link, a chain of links, a linked
// folder); the user's own links and links to files that all may read are
// taken. The user's personal files alike.
TEST_F(ExtraImagesTest, LinkedImagesAreTakenOnlyWhenTheLinksOwnerMayReadTheTarget) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (files of root and links of another user)";
  const struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  fs::permissions(Pf(""), fs::perms(0755));
  const std::string secret = Pf("secret/shadow"), open = Pf("public/tool.iso");
  WriteFile(secret, "root:$6$hash");
  WriteFile(open, "public image");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  fs::permissions(Pf("secret"), fs::perms(0755));
  fs::permissions(Pf("public"), fs::perms(0755));
  auto link = [&](const std::string& name, const std::string& target, bool by_nobody) {
    const std::string at = Pf("images/" + name);
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << name;
    if (by_nobody) {
      ASSERT_EQ(::lchown(at.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
  };
  const std::string not_readable = "it is a link to " + secret + ", which the account nobody may not read";
  const struct {
    std::string image, target;
    bool by_nobody;
    std::string why, copied_as;  // why: "" when the image is taken
  } cases[] = {
      {"nobody-secret.iso", secret, true, not_readable, ""},
      {"chain.iso", Pf("images/nobody-secret.iso"), false, not_readable, ""},
      {"dir/shadow", Pf("secret"), true, not_readable, ""},
      {"nobody-folder.iso", Pf("secret"), true, "it is a link to " + Pf("secret") + ", which is no regular file", ""},
      {"dangling.iso", Pf("none.iso"), true, "it is a link whose target is missing", ""},
      {"root-secret.iso", secret, false, "", "root:$6$hash"},
      {"nobody-public.iso", open, true, "", "public image"},
  };
  job_.CurrentItem = "Linked";
  int counted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    const std::string first = c.image.substr(0, c.image.find('/'));
    if (!Exists(Pf("images/" + first)) && !fs::is_symlink(Pf("images/" + first))) link(first, c.target, c.by_nobody);
    fs::remove(Pf("Temp/error.log"));
    CopyExtraISO(job_, Pf("images/" + c.image));
    const std::string copy = Pf("Temp/Extra/" + fs::path(c.image).filename().string());
    if (c.why.empty()) {
      EXPECT_EQ(ReadFile(copy), c.copied_as);
      EXPECT_FALSE(Exists(Pf("Temp/error.log")));
      continue;
    }
    EXPECT_EQ(ReadFile(Pf("Temp/error.log")),
              "Linked: Copy extra: " + Pf("images/" + c.image) + " not copied: " + c.why + "\n");
    EXPECT_EQ(job_.ExtractionErrors, ++counted);
    EXPECT_FALSE(Exists(copy));
  }
}

// The loaders cut a path at blanks (and initrd lists at commas): the copy
// takes a name they read whole, in Extra/ and in the AutoMenu tree alike.
TEST_F(ExtraImagesTest, ImageNamesWithBlanksAreCopiedUnderANameTheLoadersReadWhole) {
  WriteFile(Pf("images/grub rescue, cd.iso"), "image c");
  const std::string target = ExtraImageTargetName("grub rescue, cd.iso");
  ASSERT_EQ(target.rfind("grub_rescue__cd-", 0), 0u) << target;
  CopyExtraISO(job_, Pf("images/grub rescue, cd.iso"));
  EXPECT_EQ(ReadFile(Pf("Temp/Extra/" + target)), "image c");
  EXPECT_EQ(std::distance(fs::directory_iterator(Pf("Temp/Extra")), fs::directory_iterator()), 1);
  ToolsArchive({"#menu"});
  CopyExtraAutoMenu(job_, Pf("images/grub rescue, cd.iso"));
  EXPECT_EQ(ReadFile(Pf("Temp/_ISO_/" + target)), "image c");
  // Names of such bytes only stay as they are.
  for (const char* name : {"a.iso", "Memtest86+_v6.10-x64~1.img"}) EXPECT_EQ(ExtraImageTargetName(name), name);
  EXPECT_EQ(ExtraImageTargetName("r\xc3\xa9 (x);'\"$.iso").rfind("r____x_____-", 0), 0u);
}

// Images whose names differ only in bytes that the copy's name cannot hold
// lie in files of their own, each with its own content.
TEST_F(ExtraImagesTest, ImagesWithNamesAlikeKeepFilesOfTheirOwn) {
  const char* names[] = {"a b.iso", "a_b.iso", "a,b.iso", "\xc3\xa9.iso", "\xc3\xa8.iso"};
  for (const char* name : names) {
    WriteFile(Pf(std::string("images/") + name), std::string("image ") + name);
    CopyExtraISO(job_, Pf(std::string("images/") + name));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(Pf("Temp/Extra")), fs::directory_iterator()), 5);
  for (const char* name : names)
    EXPECT_EQ(ReadFile(Pf("Temp/Extra/" + ExtraImageTargetName(name))), std::string("image ") + name) << name;
}

// An image name that holds a line feed is logged escaped, on its message's own
// line: the name can never start a log line that looks like the program's.
TEST_F(ExtraImagesTest, ImageNamesWithALineFeedStayOnTheirLogLine) {
  const std::string name = "evil\n01-01-2026:00:00:00 - FORGED.iso";
  WriteFile(Pf("images/" + name), "image e");
  ToolsArchive({"#menu"});
  struct Case {
    const char* what;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"Extra image", [&] { CopyExtraISO(job_, Pf("images/" + name)); }},
      {"AutoMenu image", [&] { CopyExtraAutoMenu(job_, Pf("images/" + name)); }},
      {"missing Extra image", [&] { CopyExtraISO(job_, Pf("gone/" + name)); }},
  };
  for (const Case& c : cases) {
    fs::remove(ProgramPath("log/log_" + FormatLocalTime(Now(), "%Y-%m-%d") + ".log"));
    reports_.clear();
    statuses_.clear();
    c.run();
    const std::string log = TodaysLog();
    EXPECT_NE(log.find("evil\\n01-01-2026:00:00:00 - FORGED.iso"), std::string::npos) << c.what << ":\n" << log;
    EXPECT_EQ(log.find("\n01-01-2026:00:00:00 - FORGED"), std::string::npos) << c.what << ":\n" << log;
    for (const std::string& line : reports_) EXPECT_EQ(line.find("\n01-01"), std::string::npos) << c.what;
    for (const std::string& line : statuses_) EXPECT_EQ(line.find("\n01-01"), std::string::npos) << c.what;
  }
}

// A useful-software item whose name tries to write lines of its own into the
// creation report: the saved report holds its line only, escaped.
TEST_F(ExtraImagesTest, UsefulSoftwareNamesNeverForgeReportLines) {
  WriteFile(Pf("images/tool.exe"), "tool");
  const struct {
    const char* what;
    std::string name;
  } cases[] = {
      {"line feed", "Tool\n01-01-2026:08:00:00 - FORGED-REPORT-LINE\n ...USB created!"},
      {"carriage return", "Tool\r01-01-2026:08:00:00 - FORGED-REPORT-LINE"},
      {"escape", "Tool\x1b[2K01-01-2026:08:00:00 - FORGED-REPORT-LINE"},
      {"C1 next line", "Tool\xC2\x85" "01-01-2026:08:00:00 - FORGED-REPORT-LINE"},
      {"line separator", "Tool\xE2\x80\xA8" "01-01-2026:08:00:00 - FORGED-REPORT-LINE"},
  };
  for (const auto& c : cases) {
    CreationJob job;
    job.Loop = &loop_;
    job.TempFolder = Pf("Temp");
    job.MountPoint = Pf("drive");
    std::vector<std::string> reports;
    job.OnReport.Bind([&](const LogLine& t) { reports.push_back(t.text()); });
    auto item = std::make_shared<Software>();
    item->SetID("s-sof-1");
    item->SetName(c.name);
    item->SetPathIso(Pf("images/"));
    item->SetIsoFile("tool.exe");
    item->SetCatalogueFile("ZAM_SOF.xml");
    job.UsefulItems.push_back(item);
    job.CopyUsefulSoftware();
    loop_.RunPending();
    ASSERT_EQ(reports.size(), 1u) << c.what;
    // The report view keeps an entry's own line breaks and splits at them.
    std::vector<std::string> view;
    std::string entry = ReportEntryText(reports[0]);
    for (size_t start = 0;;) {
      size_t nl = entry.find('\n', start);
      view.push_back(entry.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    fs::create_directories(Pf("log"));
    const std::string saved = ReadFile(SaveReport(view));
    EXPECT_NE(saved.find("Tool\\"), std::string::npos) << c.what << ":\n" << saved;
    EXPECT_EQ(saved.find("\n01-01"), std::string::npos) << c.what << ":\n" << saved;
    EXPECT_EQ(saved.find("\n ...USB"), std::string::npos) << c.what << ":\n" << saved;
    EXPECT_EQ(std::count(saved.begin(), saved.end(), '\n'), 1) << c.what << ":\n" << saved;
    // Nor any other byte a viewer or terminal takes for a line break or a command.
    for (const char* breaker : {"\r", "\x1b", "\xC2\x85", "\xE2\x80\xA8"})
      EXPECT_EQ(saved.find(breaker), std::string::npos) << c.what << ":\n" << saved;
    const std::string log = TodaysLog();
    EXPECT_EQ(log.find("\n01-01"), std::string::npos) << c.what;
  }
}

TEST_F(ExtraImagesTest, AutoMenuTreeGetsThePlainMenuAndTheImages) {
  ToolsArchive({"#first line", ".  indented", "xlast"});
  CopyExtraAutoMenu(job_, Pf("images/a.iso"));
  CopyExtraAutoMenu(job_, Pf("images/b.iso"));
  EXPECT_EQ(ReadFile(Pf("Temp/_ISO_/BOOT/VELNO.EXT")), "first line\n  indented\nlast\n");
  EXPECT_FALSE(Exists(Pf("Temp/_ISO_/BOOT/VELNO.cod")));
  EXPECT_EQ(ReadFile(Pf("Temp/_ISO_/a.iso")), "image a");
  EXPECT_EQ(ReadFile(Pf("Temp/_ISO_/b.iso")), "image b");
  EXPECT_EQ(reports_, (std::vector<std::string>{"", "  ...[ 1/1 ] Copying file a.iso", "", "",
                                                "  ...[ 1/1 ] Copying file b.iso", ""}));
}

TEST_F(ExtraImagesTest, ShippedAutoMenuFileDeciphersToOurText) {
  const std::string shipped = std::string(VELNO_BINARY_DIR) + "/VELNO.cod";
  if (!Exists(shipped)) GTEST_SKIP() << "the program folder was not built";
  std::string plain = ReadFile(std::string(VELNO_SOURCE_DIR) + "/data/automenu.ext");
  std::string cod = ReadFile(shipped), text;
  size_t pos = 0;
  while (pos < cod.size()) {
    size_t lf = cod.find('\n', pos);
    text += DecipherText(cod.substr(pos, lf - pos), AutoMenuKey()).substr(1) + "\n";
    pos = lf + 1;
  }
  EXPECT_EQ(text, plain);
}

SoftwarePtr Item(const std::string& id, const std::string& rule, const std::string& iso) {
  auto s = std::make_shared<Software>();
  s->SetID(id);
  s->SetName(id);
  s->SetIsoFile(iso);
  s->SetCatalogueFile("ZAM_EXT.xml");
  s->GetRegole()->push_back(std::make_shared<Rule>("Uninstall", rule));
  return s;
}

TEST_F(ExtraImagesTest, UninstallRecordsOnTheDriveAndInTheTree) {
  fs::create_directories(Pf("Temp/VELNO"));
  AddUninstallRecords(job_, *Item("s-ex-1", "/Extra/name_iso /shared", "my image.iso"));
  AddUninstallRecords(job_, *Item("s-ex-2", "/shared", "b.iso"));
  IniFile ini(Pf("drive/VELNO/_uninstall"));
  EXPECT_EQ(ini.ReadInteger("Folders", "/shared", 0), 2);
  // The image lies on the drive under its target name, which the record keeps.
  const std::string target = ExtraImageTargetName("my image.iso");
  EXPECT_EQ(ini.ReadInteger("Folders", "/Extra/" + target, 0), 1);
  EXPECT_EQ(ini.ReadString("s-ex-1", "NomeFileISO"), target);
  EXPECT_EQ(ReadFile(Pf("Temp/VELNO/_uninstall")), ReadFile(Pf("drive/VELNO/_uninstall")));

  // An image build records nothing.
  fs::remove_all(Pf("drive/VELNO"));
  job_.Mode = "ISO";
  AddUninstallRecords(job_, *Item("s-ex-3", "/x", "c.iso"));
  EXPECT_FALSE(Exists(Pf("drive/VELNO/_uninstall")));
}

// An Extra image with blanks in its name, copied and recorded by one build,
// goes with its removal; so does one that a drive written by an earlier
// version keeps under its own name with blanks (and records so).
TEST_F(ExtraImagesTest, RemovalFindsTheImageOfThisBuildAndOfAnEarlierOne) {
  WriteFile(Pf("images/my image.iso"), "image m");
  job_.DirectExtraction = true;
  auto item = Item("s-ex-1", "/Extra/name_iso", "my image.iso");
  CopyExtraISO(job_, Pf("images/my image.iso"));
  AddUninstallRecords(job_, *item);
  const std::string target = ExtraImageTargetName("my image.iso");
  ASSERT_TRUE(Exists(Pf("drive/Extra/" + target)));
  test::RecordingJobEvents events;
  auto remove = [&] {
    TUninstall removal(*item, Pf("drive"), UninstallFolderList(*item), events, {});
    removal.Execute();
  };
  remove();
  EXPECT_FALSE(Exists(Pf("drive/Extra/" + target)));
  EXPECT_FALSE(IniFile(Pf("drive/VELNO/_uninstall")).ValueExists("Folders", "/Extra/" + target));

  WriteFile(Pf("drive/Extra/my image.iso"), "image m");
  WriteFile(Pf("drive/VELNO/_uninstall"), "[Folders]\n/Extra/my image.iso=1\n\n[s-ex-1]\nNomeFileISO=my image.iso\n");
  remove();
  EXPECT_FALSE(Exists(Pf("drive/Extra/my image.iso")));
  EXPECT_FALSE(IniFile(Pf("drive/VELNO/_uninstall")).ValueExists("Folders", "/Extra/my image.iso"));
}

// A removal that deletes none of the item's folders (each is still used by
// another item) still takes the item's section out of the record: its image
// name gives the file to no item the drive no longer holds.
TEST_F(ExtraImagesTest, RemovalTakesTheItemsSectionOutAlsoWhenNoFolderGoes) {
  WriteFile(Pf("drive/Extra/a.iso"), "image a");
  WriteFile(Pf("drive/VELNO/_uninstall"),
            "[Folders]\n/Extra/a.iso=2\n/shared=2\n\n[s-ex-1]\nNomeFileISO=a.iso\n\n[s-ex-2]\nNomeFileISO=a.iso\n");
  auto item = Item("s-ex-1", "/Extra/name_iso /shared", "a.iso");
  test::RecordingJobEvents events;
  TUninstall removal(*item, Pf("drive"), UninstallFolderList(*item), events, {});
  removal.Execute();
  IniFile ini(Pf("drive/VELNO/_uninstall"));
  EXPECT_FALSE(ini.SectionExists("s-ex-1"));
  EXPECT_EQ(ini.ReadString("s-ex-2", "NomeFileISO"), "a.iso");
  EXPECT_EQ(ini.ReadInteger("Folders", "/Extra/a.iso", 0), 1);
  EXPECT_EQ(ini.ReadInteger("Folders", "/shared", 0), 1);
  EXPECT_EQ(ReadFile(Pf("drive/Extra/a.iso")), "image a");
}

// A drive written by an earlier version holds an Extra image under the name
// that version gave it ("my image.iso", or "my_image.iso"), and its record
// and inventory name that copy. Built again with the item, the drive keeps
// one copy, under this build's name, which the record and the menu lines
// name; a copy that another item's record still counts stays.
TEST_F(ExtraImagesTest, RebuildMovesTheEarlierCopyOfAnImageToItsNewName) {
  WriteFile(Pf("images/my image.iso"), "image m");
  const std::string target = ExtraImageTargetName("my image.iso");
  for (const char* earlier : {"my image.iso", "my_image.iso"}) {
    for (const bool shared : {false, true}) {
      SCOPED_TRACE(std::string(earlier) + (shared ? ", counted by another item too" : ""));
      fs::remove_all(Pf("drive"));
      fs::remove_all(Pf("Temp"));
      fs::create_directories(Pf("Temp/VELNO"));
      const std::string e = earlier;
      WriteFile(Pf("drive/Extra/" + e), "image m");
      WriteFile(Pf("drive/VELNO/_uninstall"), "[Folders]\n/Extra/" + e + "=" + (shared ? "2" : "1") +
                                                "\n\n[s-ex-1]\nNomeFileISO=" + e + "\n");
      WriteFile(Pf("drive/VELNO/software.xml"),
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ISOs>\n  <software ID=\"s-ex-1\" Der=\"\">"
                "<nameIso>my image.iso</nameIso><nameXML>ZAM_EXT.xml</nameXML><version/>"
                "<PathMenuUSB>s-ex-1 - memdisk|LINUX memdisk|INITRD /Extra/" + e + "|iso</PathMenuUSB>"
                "</software>\n</ISOs>\n");
      auto item = Item("s-ex-1", "/Extra/name_iso", "my image.iso");
      item->GetRegole()->push_back(std::make_shared<Rule>("PathMenuUSB", "name_software - memdisk|LINUX memdisk|"
                                                                           "INITRD /Extra/name_iso|iso"));
      job_.Items = {item};
      CopyExtraISO(job_, Pf("images/my image.iso"));
      fs::copy_file(Pf("Temp/Extra/" + target), Pf("drive/Extra/" + target));  // the tree's later copy
      SettleUninstallRecords(job_);

      EXPECT_EQ(Exists(Pf("drive/Extra/" + e)), shared);
      EXPECT_EQ(ReadFile(Pf("drive/Extra/" + target)), "image m");
      IniFile ini(Pf("drive/VELNO/_uninstall"));
      EXPECT_EQ(ini.ReadInteger("Folders", "/Extra/" + target, 0), 1);
      EXPECT_EQ(ini.ReadInteger("Folders", "/Extra/" + e, 0), shared ? 1 : 0);
      EXPECT_EQ(ini.ReadString("s-ex-1", "NomeFileISO"), target);
      EXPECT_EQ(ReadFile(Pf("Temp/VELNO/_uninstall")), ReadFile(Pf("drive/VELNO/_uninstall")));
      const std::string inventory = ReadFile(Pf("drive/VELNO/software.xml"));
      EXPECT_NE(inventory.find("INITRD /Extra/" + target + "|iso"), std::string::npos) << inventory;
      EXPECT_EQ(inventory.find("INITRD /Extra/" + e + "|"), std::string::npos) << inventory;
      EXPECT_NE(inventory.find("<nameIso>my image.iso</nameIso>"), std::string::npos) << inventory;

      // Built once more: nothing moves again.
      const std::string record = ReadFile(Pf("drive/VELNO/_uninstall"));
      SettleUninstallRecords(job_);
      EXPECT_EQ(ReadFile(Pf("drive/VELNO/_uninstall")), record);
      EXPECT_EQ(ReadFile(Pf("drive/Extra/" + target)), "image m");
    }
  }
}

}  // namespace
}  // namespace velno
