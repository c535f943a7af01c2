// Uninstall records and removal: the one resolver of the "Uninstall" rule,
// the use counts of shared folders, the removal job on a drive folder (also a
// hostile one), and its one end event.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/events.h"
#include "core/globals.h"
#include "core/ini.h"
#include "core/job_events.h"
#include "core/log.h"
#include "core/root.h"
#include "creation/uninstall.h"
#include "creation/uninstall_record.h"
#include "test_support.h"

namespace velno {
namespace {

namespace fs = std::filesystem;
using test::Exists;
using test::ReadFile;
using test::WriteFile;

// Records every event as one text; Synchronize runs the function at once.
class Recorder final : public JobEvents {
 public:
  void Synchronize(const std::function<void()>& fn) override {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    fn();
  }
  void AddReportLine(const LogLine& t_line) override {
    const std::string& t = t_line.text();
    calls.push_back("report:" + t);
  }
  void SetStatusText(const std::string& t) override { calls.push_back("status:" + t); }
  void SetPanelText(const std::string& t, int p) override { calls.push_back("panel" + std::to_string(p) + ":" + t); }
  void SetProgressMain(int32_t v) override { calls.push_back("main:" + std::to_string(v)); }
  void SetProgressMainMax(int32_t v) override { calls.push_back("mainmax:" + std::to_string(v)); }
  void SetProgressFile(int32_t v) override { calls.push_back("file:" + std::to_string(v)); }
  void SetProgressFileMax(int32_t v) override { calls.push_back("filemax:" + std::to_string(v)); }
  void StartTimer() override { calls.push_back("start"); }
  void StopTimer(bool ok) override { calls.push_back(std::string("stop:") + (ok ? "1" : "0")); }
  void AddUsedSpace(int64_t b) override { calls.push_back("used:" + std::to_string(b)); }
  bool Has(const std::string& call) const { return std::find(calls.begin(), calls.end(), call) != calls.end(); }
  std::vector<std::string> calls;

 private:
  std::recursive_mutex mu_;
};

SoftwarePtr Item(const std::string& id, std::vector<std::string> uninstall_rules, const std::string& iso = "") {
  auto s = std::make_shared<Software>();
  s->SetID(id);
  s->SetName("Item " + id);
  s->SetIsoFile(iso);
  for (auto& r : uninstall_rules) s->GetRegole()->push_back(std::make_shared<Rule>("Uninstall", r));
  return s;
}

std::string Inventory(const std::vector<std::string>& ids) {
  std::string x = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ISOs>\n";
  for (auto& id : ids) x += "  <software ID=\"" + id + "\" Der=\"\">\n    <nameIso>n</nameIso>\n  </software>\n";
  return x + "</ISOs>\n";
}

// Names and contents of every entry below a folder, links as their targets.
std::string TreeDigest(const std::string& folder) {
  std::vector<std::string> lines;
  for (auto& e : fs::recursive_directory_iterator(folder)) {
    std::string line = e.path().string();
    if (e.is_symlink()) line += " -> " + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file()) line += " = " + ReadFile(e.path().string());
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (auto& l : lines) all += l + "\n";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(all.data(), all.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

class RemovalTest : public test::ProgramFolderTest {
 protected:
  void SetUp() override {
    ProgramFolderTest::SetUp();
    mount_ = Pf("world/drive");
    root_ = mount_ + "/";
    fs::create_directories(mount_ + "/VELNO");
    // The drive is mounted at a mount point of the program's (named in a
    // mount table of the test's): a removal works on it there.
    SetMountPointBase(mount_);
    WriteFile(Pf("mounts"), "/dev/sdz1 " + mount_ + " vfat rw 0 0\n");
    SetMountTablePath(Pf("mounts"));
  }
  void TearDown() override {
    SetMountTablePath("/proc/self/mounts");
    SetMountPointBase("/mnt/VELNO");
    ProgramFolderTest::TearDown();
  }
  std::string D(const std::string& rel) const { return root_ + rel; }
  void Install(const SoftwarePtr& item) {
    for (auto& r : *item->GetRegole())
      for (auto& f : ResolveUninstallRule(*item, r->GetValue(), item->GetIsoFile()))
        ASSERT_TRUE(RecordUninstallFolder(root_, f, item->GetID(), item->GetIsoFile()));
    SettleUninstallRecord(root_, {item->GetID()});  // as a job does once its inventory lists the item
  }
  // Runs the removal job on this thread; returns the end texts.
  std::vector<std::string> Remove(const SoftwarePtr& item) {
    std::vector<std::string> ended;
    UninstallHooks hooks;
    hooks.ended = [&](const std::string& t) { ended.push_back(t); };
    hooks.rebuild_menus = [&](const std::string&) { ++rebuilds; };
    TUninstall job(*item, mount_, UninstallFolderList(*item), events, hooks);
    job.Execute();
    return ended;
  }
  std::string Record() { return ReadFile(D("VELNO/_uninstall")); }
  int Count(const std::string& key) { return IniFile(D("VELNO/_uninstall")).ReadInteger("Folders", key, -99); }

  std::string mount_, root_;
  Recorder events;
  int rebuilds = 0;
};

TEST_F(RemovalTest, SharedFolderGoesWithItsLastUser) {
  auto a = Item("s-a", {"/shared /only-a"}, "a.iso");
  auto b = Item("s-b", {"/shared"}, "b.iso");
  Install(a);
  Install(b);
  EXPECT_EQ(Count("/shared"), 2);
  EXPECT_EQ(IniFile(D("VELNO/_uninstall")).ReadString("s-a", "NomeFileISO"), "a.iso");
  WriteFile(D("shared/f.txt"), "x");
  for (auto n : {"1.bin", "2.bin", "sub/3.bin"}) WriteFile(D(std::string("only-a/") + n), "x");
  WriteFile(D("VELNO/software.xml"), Inventory({"s-a", "s-b", "s-c"}));

  EXPECT_EQ(Remove(a), std::vector<std::string>{"Software Item s-a uninstalled!"});
  EXPECT_TRUE(events.Has("report:Folder /shared used by other software"));
  EXPECT_EQ(Count("/shared"), 1);
  EXPECT_TRUE(Exists(D("shared/f.txt")));
  EXPECT_FALSE(Exists(D("only-a")));
  EXPECT_EQ(Count("/only-a"), -99);
  EXPECT_TRUE(events.Has("mainmax:3"));
  // The first file's status: a blank, then the message with its name, 0 and the number of files.
  auto first = std::find_if(events.calls.begin(), events.calls.end(),
                            [](const std::string& c) { return c.rfind("status:", 0) == 0; });
  ASSERT_NE(first, events.calls.end());
  EXPECT_EQ(first->rfind("status:  ...Deleting file ", 0), 0u) << *first;
  EXPECT_EQ(first->substr(first->size() - 8), " [ 0/3 ]") << *first;
  EXPECT_TRUE(events.Has("filemax:2"));
  EXPECT_EQ(rebuilds, 1);
  const std::string inv = ReadFile(D("VELNO/software.xml"));
  EXPECT_EQ(inv.find("s-a"), std::string::npos);
  EXPECT_NE(inv.find("s-b"), std::string::npos);
  EXPECT_EQ(ReadFile(D("VELNO/software.xml.back")), inv);

  // Installed again, it counts again.
  Install(b);
  EXPECT_EQ(Count("/shared"), 2);
  Remove(b);
  Remove(b);
  EXPECT_FALSE(Exists(D("shared")));
  EXPECT_TRUE(events.Has("report:Removing /shared folder"));
  EXPECT_TRUE(events.Has("report:Folder /shared removed"));
  EXPECT_FALSE(IniFile(D("VELNO/_uninstall")).SectionExists("s-b"));
  EXPECT_TRUE(Exists(D("VELNO")));
}

TEST_F(RemovalTest, ImageFileWithBlankAndItsCfgAreRemoved) {
  auto e = Item("s-ex-1", {"/Extra/NomeFileISO"}, "my image.iso");
  Install(e);
  WriteFile(D("Extra/my image.iso"), "iso");
  WriteFile(D("Extra/my image.iso.cfg"), "cfg");
  WriteFile(D("Extra/other.iso"), "keep");
  Remove(e);
  EXPECT_FALSE(Exists(D("Extra/my image.iso")));
  EXPECT_FALSE(Exists(D("Extra/my image.iso.cfg")));
  EXPECT_TRUE(Exists(D("Extra/other.iso")));
  EXPECT_EQ(Count("/Extra/my image.iso"), -99);
}

// The item's own GRUB2 menu files in boot/grub go with it; a file another
// listed item names, the menus the drive's menu writer owns, and whatever a
// menu value names elsewhere stay.
TEST_F(RemovalTest, TheItemsOwnGrubMenuFilesGoWithIt) {
  auto a = Item("s-a", {"/one"});
  Install(a);
  WriteFile(D("one/f"), "x");
  for (const char* f : {"boot/grub/one.cfg", "boot/grub/One-Menu.cfg", "boot/grub/shared.cfg", "boot/grub/linux.cfg",
                        "boot/grub/grub.cfg", "boot/grub/other.cfg", "boot/one.cfg"})
    WriteFile(D(f), "menu");
  WriteFile(D("VELNO/software.xml"),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ISOs>\n"
            "  <software ID=\"s-a\" Der=\"\">\n"
            "    <PathMenuEFI>boot/grub/one.cfg</PathMenuEFI>\n"
            "    <CreaMenuGRUB2>/boot/grub/one-menu.cfg|One|linux /one/k</CreaMenuGRUB2>\n"
            "    <PathMenuEFI>\\boot\\grub\\shared.cfg</PathMenuEFI>\n"
            "    <PathMenuEFI>boot/grub/linux.cfg</PathMenuEFI>\n"
            "    <PathMenuEFI>boot/grub/grub.cfg</PathMenuEFI>\n"
            "    <PathMenuEFI>boot/one.cfg</PathMenuEFI>\n"
            "    <PathMenuEFI>One|configfile /boot/grub/other.cfg</PathMenuEFI>\n"
            "  </software>\n"
            "  <software ID=\"s-b\" Der=\"\">\n"
            "    <PathMenuEFI>boot/grub/Shared.cfg</PathMenuEFI>\n"
            "  </software>\n</ISOs>\n");
  EXPECT_EQ(Remove(a), std::vector<std::string>{"Software Item s-a uninstalled!"});
  EXPECT_FALSE(Exists(D("one")));
  EXPECT_FALSE(Exists(D("boot/grub/one.cfg")));
  EXPECT_FALSE(Exists(D("boot/grub/One-Menu.cfg")));
  for (const char* kept : {"boot/grub/shared.cfg", "boot/grub/linux.cfg", "boot/grub/grub.cfg", "boot/grub/other.cfg",
                           "boot/one.cfg"})
    EXPECT_EQ(ReadFile(D(kept)), "menu") << kept;
}

TEST_F(RemovalTest, MissingFolderIsRecordedAsRemoved) {
  auto a = Item("s-a", {"/gone"});
  Install(a);
  Remove(a);
  EXPECT_EQ(Count("/gone"), -99);
  EXPECT_EQ(ReadFile(D("error.log")), "Remove Directory: Folder " + root_ + "/gone not found\n");
  EXPECT_NE(test::TodaysLog().find(root_ + "/gone not found!!!"), std::string::npos);

  // An error.log planted as a link out of the drive is not written through.
  fs::remove(D("error.log"));
  fs::create_symlink("../outside.log", D("error.log"));
  Install(a);
  Remove(a);
  EXPECT_FALSE(Exists(Pf("world/outside.log")));
}

// An item whose job stopped after writing the inventory but before its marks
// went: a removal that only lowers a shared count drops its mark too, so that
// installing it again counts again.
TEST_F(RemovalTest, LoweredCountDropsTheItemsMark) {
  auto a = Item("s-a", {"/shared"}, "a.iso");
  auto b = Item("s-b", {"/shared"}, "b.iso");
  ASSERT_TRUE(RecordUninstallFolder(root_, "/shared", "s-a", "a.iso"));
  Install(b);
  WriteFile(D("shared/f.txt"), "x");
  WriteFile(D("VELNO/software.xml"), Inventory({"s-a", "s-b"}));
  Remove(a);
  EXPECT_EQ(Count("/shared"), 1);
  EXPECT_FALSE(IniFile(D("VELNO/_uninstall")).ValueExists("s-a", PendingKey("/shared")));
  ASSERT_TRUE(RecordUninstallFolder(root_, "/shared", "s-a", "a.iso"));
  EXPECT_EQ(Count("/shared"), 2);
}

// Leftover temporary files of atomic writes in VELNO/ go at the removal's
// start; one whose writer still runs stays, and a VELNO/ that leads off the
// drive is not looked into.
TEST_F(RemovalTest, LeftoverTemporariesOfTheDriveGo) {
  auto a = Item("s-a", {"/only-a"});
  Install(a);
  WriteFile(D("VELNO/software.xml"), Inventory({"s-a"}));
  const std::string stale = D("VELNO/.software.xml.tmp-999999999-0-7");
  const std::string live = D("VELNO/._uninstall.tmp-" + std::to_string(::getpid()) + "-0-7");
  WriteFile(stale, "half");
  WriteFile(live, "being written");
  Remove(a);
  EXPECT_FALSE(Exists(stale));
  EXPECT_TRUE(Exists(live));

  fs::remove_all(D("VELNO"));
  const std::string outside = Pf("world/outside/.software.xml.tmp-999999999-0-7");
  WriteFile(outside, "not the drive's");
  fs::create_directory_symlink("../outside", D("VELNO"));
  Remove(a);
  EXPECT_TRUE(Exists(outside));
}

TEST_F(RemovalTest, WithoutRecordOnlyTheInventoryEntryGoes) {
  auto a = Item("s-a", {"/only-a"});
  WriteFile(D("only-a/f"), "x");
  WriteFile(D("VELNO/software.xml"), Inventory({"s-a"}));
  EXPECT_EQ(Remove(a).size(), 1u);
  EXPECT_TRUE(Exists(D("only-a/f")));
  EXPECT_EQ(ReadFile(D("VELNO/software.xml")).find("s-a"), std::string::npos);
  EXPECT_NE(test::TodaysLog().find("file _uninstall not found on USB"), std::string::npos);
  EXPECT_EQ(rebuilds, 1);
}

TEST_F(RemovalTest, AnErrorStillEndsWithOneEndEvent) {
  auto a = Item("s-a", {"/only-a"});
  Install(a);
  WriteFile(D("VELNO/software.xml"), "<ISOs><software ID=");
  auto ended = Remove(a);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].rfind("Removal stopped: ", 0), 0u) << ended[0];
  EXPECT_TRUE(events.Has("report:" + ended[0]));
  std::string critical;
  for (auto& f : fs::directory_iterator(Pf("log")))
    if (f.path().filename().string().rfind("critical_log_", 0) == 0) critical += ReadFile(f.path().string());
  EXPECT_NE(critical.find(ended[0]), std::string::npos);
}

TEST_F(RemovalTest, HostileDriveStaysInside) {
  // Beside the drive: a sentinel folder that nothing may touch.
  const std::string sentinel = Pf("world/sentinel");
  WriteFile(sentinel + "/keep.txt", "keep");
  WriteFile(sentinel + "/deep/keep2.txt", "keep2");
  WriteFile(Pf("world/x/keep3.txt"), "keep3");
  fs::create_symlink("../sentinel", D("escape"));
  WriteFile(D("boot/grub/grub.cfg"), "menu");
  WriteFile(D("EFI/boot/bootx64.efi"), "efi");
  WriteFile(D("VELNO/software.xml"), Inventory({"s-h"}));
  const std::string before = TreeDigest(Pf("world/sentinel")) + TreeDigest(Pf("world/x"));

  WriteFile(D("VELNO/_uninstall"),
            "[Folders]\n/=1\n../x=1\nVELNO=1\n/boot/=1\nefi=1\n/Extra/NomeFileISO=1\n/escape/keep.txt=1\n/escape=1\n"
            "\n[s-h]\nNomeFileISO=../../sentinel\n");
  auto h = Item("s-h", {"/ ../x VELNO /boot/ efi /Extra/NomeFileISO /escape/keep.txt /escape"});
  EXPECT_EQ(Remove(h).size(), 1u);

  EXPECT_EQ(TreeDigest(Pf("world/sentinel")) + TreeDigest(Pf("world/x")), before);
  EXPECT_TRUE(Exists(D("boot/grub/grub.cfg")));
  EXPECT_TRUE(Exists(D("EFI/boot/bootx64.efi")));
  EXPECT_TRUE(Exists(D("VELNO/_uninstall")));
  // The link on the drive is the drive's own entry: it goes, its target stays.
  EXPECT_FALSE(fs::is_symlink(D("escape")));
  // Refused entries keep their record and are logged.
  for (auto key : {"/", "../x", "VELNO", "/boot/", "efi", "/escape/keep.txt"}) EXPECT_EQ(Count(key), 1) << key;
  const std::string errors = ReadFile(D("error.log"));
  EXPECT_NE(errors.find("path outside the target refused: ../x"), std::string::npos) << errors;
  EXPECT_NE(errors.find("path outside the target refused: VELNO"), std::string::npos) << errors;
}

TEST_F(RemovalTest, WindowsInstallerLosesItsEntriesAndItsSetupFolder) {
  auto w = Item("s-win-1", {"/DirEstrazione"}, "w.iso");
  w->SetDerived(true);
  w->SetDerivata("Windows_installer_DER_kestrun");
  w->SetDirEstrazione("w1src");
  Install(w);
  // The installer holds the standard setup folder name.
  WriteFile(D("sources/recovery.txt"), "ID|s-win-1\n");
  WriteFile(D("boot/ZAM_KES_EFI.COM"), "header\n");
  Remove(w);
  EXPECT_FALSE(Exists(D("sources")));
  EXPECT_FALSE(Exists(D("w1src")));
  EXPECT_EQ(ReadFile(D("boot/ZAM_KES_EFI.COM.OLD")), "header\n");
  EXPECT_EQ(ReadFile(D("boot/ZAM_KES_EFI.COM")), "header\n");
}

// The process's address space in bytes (VmSize).
uint64_t AddressSpace() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

// A removal whose worker cannot start (here: no room for its stack) ends at
// once: the report says why and the end hook gives the controls back.
TEST_F(RemovalTest, AWorkerThatCannotStartGivesTheControlsBack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no stack kept from an earlier thread
  auto a = Item("s-a", {"/one"});
  Install(a);
  WriteFile(D("one/f"), "x");
  EXPECT_EXIT(
      {
        int disabled = 0;
        std::vector<std::string> ended;
        UninstallStart start;
        start.mount_point = mount_;
        start.device = "/dev/sdz1";
        start.disable_controls = [&] { ++disabled; };
        UninstallHooks hooks;
        hooks.ended = [&](const std::string& t) { ended.push_back(t); };
        WorkerRegistry registry;
        struct rlimit room;
        room.rlim_cur = room.rlim_max = AddressSpace() + (1u << 20);
        ::setrlimit(RLIMIT_AS, &room);
        const bool started = StartUninstall(a, start, events, hooks, registry) != nullptr;
        const std::string why = "Removal not started: cannot start worker thread TUninstall";
        const bool ok = !started && disabled == 1 && ended == std::vector<std::string>{why} &&
                        events.Has("report:" + why) && Exists(D("one/f"));
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(RemovalTest, TwoRulesRunInOneWorkerWithOneEndEvent) {
  test::ScriptedUi ui;
  auto a = Item("s-a", {"/one", "/two /three"});
  Install(a);
  for (auto f : {"one/f", "two/f", "three/f"}) WriteFile(D(f), "x");
  WriteFile(D("VELNO/software.xml"), Inventory({"s-a"}));
  std::vector<std::string> ended;
  std::mutex mu;
  UninstallHooks hooks;
  hooks.ended = [&](const std::string& t) {
    std::lock_guard<std::mutex> lock(mu);
    ended.push_back(t);
  };
  int disabled = 0;
  UninstallStart start;
  start.mount_point = mount_;
  start.device = "/dev/sdz1";
  start.disable_controls = [&] { ++disabled; };
  WorkerRegistry registry;
  auto job = StartUninstall(a, start, events, hooks, registry);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->Folders(), (std::vector<std::string>{"/one", "/two", "/three"}));
  registry.JoinAll();
  EXPECT_EQ(ended.size(), 1u);
  EXPECT_EQ(disabled, 1);
  for (auto f : {"one", "two", "three"}) EXPECT_FALSE(Exists(D(f))) << f;
  EXPECT_TRUE(events.Has("report:Start to uninstall Item s-a"));
  EXPECT_TRUE(events.Has("panel1:Start to uninstall Item s-a"));
  EXPECT_EQ(WorkMode, "USB");

  // No drive: the message and the drive scan, no worker.
  int scans = 0;
  start.mount_point = Pf("no-such-drive");
  start.search_drives = [&] { ++scans; };
  EXPECT_FALSE(StartUninstall(a, start, events, hooks, registry));
  EXPECT_EQ(scans, 1);
  ASSERT_EQ(ui.shown.size(), 1u);
  EXPECT_EQ(ui.shown[0].title, "Info");
  EXPECT_EQ(ui.shown[0].text.rfind("No USB ready!", 0), 0u);
  // No rule: nothing starts.
  start.mount_point = mount_;
  EXPECT_FALSE(StartUninstall(Item("s-z", {}), start, events, hooks, registry));
  EXPECT_EQ(disabled, 1);
}

}  // namespace
}  // namespace velno
