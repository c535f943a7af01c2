// The drive's uninstall record and the one resolver of the "Uninstall" rule
// that installation and removal share.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/ini.h"
#include "creation/uninstall_record.h"
#include "test_support.h"

namespace velno {
namespace {

namespace fs = std::filesystem;

SoftwarePtr Item(const std::string& id, std::vector<std::string> uninstall_rules, const std::string& iso = "") {
  auto s = std::make_shared<Software>();
  s->SetID(id);
  s->SetName("Item " + id);
  s->SetIsoFile(iso);
  for (auto& r : uninstall_rules) s->GetRegole()->push_back(std::make_shared<Rule>("Uninstall", r));
  return s;
}

TEST(UninstallRule, OneResolverForInstallAndRemoval) {
  auto derived = Item("d", {});
  derived->SetDerived(true);
  derived->SetDirEstrazione(" image | drive ");
  auto extra = Item("e", {});
  extra->SetCatalogueFile("ZAM_EXT.xml");
  auto plain = Item("p", {});
  struct Case {
    SoftwarePtr item;
    std::string value, image;
    std::vector<std::string> folders;
  } cases[] = {
      {derived, "/direstrazione  \\boot\\DirEstrazione\\x", "a.iso", {"/drive ", "/boot/drive /x"}},
      {derived, "/Extra/NomeFileISO", "my image.iso", {"/Extra/my image.iso"}},
      {extra, "/Extra/name_iso /Extra/nomefileiso.cfg", "dir/my image.iso", {"/Extra/my image.iso", "/Extra/dir/my image.iso.cfg"}},
      {plain, "/DirEstrazione\\x /name_iso", "a.iso", {"/DirEstrazione\\x", "/name_iso"}},
      {plain, "   ", "a.iso", {}},
  };
  for (const auto& c : cases) {
    // The image name with a blank is one key on both sides: split first, resolve after.
    EXPECT_EQ(ResolveUninstallRule(*c.item, c.value, c.image), c.folders) << c.value;
  }
  auto single = Item("s", {});
  single->SetDerived(true);
  single->SetDirEstrazione("only|");
  EXPECT_EQ(ResolveUninstallPart(*single, "/DirEstrazione", ""), "/only");
}

using test::WriteFile;
using UninstallRecordTest = test::ProgramFolderTest;

TEST_F(UninstallRecordTest, CountsEveryInstallationOfAFolder) {
  const std::string root = Pf("drive/");
  fs::create_directories(root);
  // The first record creates VELNO/ and the file.
  ASSERT_TRUE(RecordUninstallFolder(root, "/shared", "s-a", "a.iso"));
  ASSERT_TRUE(RecordUninstallFolder(root, "/shared", "s-b", ""));
  ASSERT_TRUE(RecordUninstallFolder(root, "/Extra/my image.iso", "s-b", "my image.iso"));
  // A rule that names the folder a second time counts it again.
  ASSERT_TRUE(RecordUninstallFolder(root, "/shared", "s-a", "a.iso", 2));
  IniFile ini(root + "VELNO/_uninstall");
  EXPECT_EQ(ini.ReadInteger("Folders", "/shared", 0), 3);
  EXPECT_EQ(ini.ReadInteger("Folders", "/Extra/my image.iso", 0), 1);
  EXPECT_EQ(ini.ReadString("s-a", "NomeFileISO"), "a.iso");
  EXPECT_EQ(ini.ReadString("s-b", "NomeFileISO"), "my image.iso");
  // A count that does not read as a number counts as 1.
  ini.WriteString("Folders", "/odd", "x");
  ASSERT_TRUE(RecordUninstallFolder(root, "/odd", "s-c", ""));
  EXPECT_EQ(IniFile(root + "VELNO/_uninstall").ReadInteger("Folders", "/odd", 0), 2);
  // Texts that cannot be keys are refused and leave the record alone.
  const std::string before = test::ReadFile(root + "VELNO/_uninstall");
  for (const char* bad : {"/a=b", "[x]", ";c", "", "/x\n"}) EXPECT_FALSE(RecordUninstallFolder(root, bad, "s-d", "d.iso")) << bad;
  EXPECT_EQ(test::ReadFile(root + "VELNO/_uninstall"), before);
}

// The counts of a job stopped before its inventory listed the item are marked
// in the item's section: the next job does not count them again, and once the
// inventory lists the item the marks go and the record reads as before.
TEST_F(UninstallRecordTest, FoldersCountedAheadOfTheInventoryCountOnce) {
  const std::string root = Pf("drive/");
  fs::create_directories(root);
  const std::string record = root + "VELNO/_uninstall";
  // An earlier version's record: counts, no marks.
  WriteFile(record, "[Folders]\n/shared=1\n\n[s-old]\nNomeFileISO=old.iso\n");
  for (int job = 0; job < 2; ++job) {  // the second job runs after the first one stopped
    ASSERT_TRUE(RecordUninstallFolder(root, "/shared", "s-a", "a.iso"));
    ASSERT_TRUE(RecordUninstallFolder(root, "/Shared", "s-a", "a.iso", 2));
    ASSERT_TRUE(RecordUninstallFolder(root, "/a", "s-a", ""));
    ASSERT_TRUE(RecordUninstallFolder(root, "/b", "s-b", ""));
  }
  EXPECT_EQ(IniFile(record).ReadInteger("Folders", "/shared", 0), 3);
  EXPECT_EQ(IniFile(record).ReadInteger("Folders", "/a", 0), 1);
  EXPECT_EQ(IniFile(record).ReadInteger("Folders", "/b", 0), 1);

  // Only listed items settle; an item with no image name keeps no empty section.
  SettleUninstallRecord(root, {"s-a", "s-old", "s-none"});
  EXPECT_EQ(IniFile(record).ReadSection("s-b"), std::vector<std::string>{"Pending:/b"});
  SettleUninstallRecord(root, {"s-b"});
  IniFile settled(record);
  EXPECT_EQ(settled.ReadSections(), (std::vector<std::string>{"Folders", "s-old", "s-a"}));
  EXPECT_EQ(settled.ReadSection("s-a"), std::vector<std::string>{"NomeFileISO"});
  EXPECT_EQ(settled.ReadSection("Folders"), (std::vector<std::string>{"/shared", "/a", "/b"}));
  // A settled item installed again (another build of the same drive) counts again.
  ASSERT_TRUE(RecordUninstallFolder(root, "/b", "s-b", ""));
  EXPECT_EQ(IniFile(record).ReadInteger("Folders", "/b", 0), 2);
}

TEST_F(UninstallRecordTest, RecordNeverLeavesTheDrive) {
  fs::create_directories(Pf("drive"));
  fs::create_directories(Pf("outside"));
  fs::create_symlink("../outside", Pf("drive/VELNO"));
  EXPECT_FALSE(RecordUninstallFolder(Pf("drive/"), "/x", "s-a", "a.iso"));
  EXPECT_TRUE(fs::is_empty(Pf("outside")));
}

}  // namespace
}  // namespace velno
