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

using UninstallRecordTest = test::ProgramFolderTest;

TEST_F(UninstallRecordTest, CountsEveryInstallationOfAFolder) {
  const std::string root = Pf("drive/");
  fs::create_directories(root);
  // The first record creates VELNO/ and the file.
  ASSERT_TRUE(RecordUninstallFolder(root, "/shared", "s-a", "a.iso"));
  ASSERT_TRUE(RecordUninstallFolder(root, "/shared", "s-b", ""));
  ASSERT_TRUE(RecordUninstallFolder(root, "/Extra/my image.iso", "s-b", "my image.iso"));
  ASSERT_TRUE(RecordUninstallFolder(root, "/shared", "s-a", "a.iso"));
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

TEST_F(UninstallRecordTest, RecordNeverLeavesTheDrive) {
  fs::create_directories(Pf("drive"));
  fs::create_directories(Pf("outside"));
  fs::create_symlink("../outside", Pf("drive/VELNO"));
  EXPECT_FALSE(RecordUninstallFolder(Pf("drive/"), "/x", "s-a", "a.iso"));
  EXPECT_TRUE(fs::is_empty(Pf("outside")));
}

}  // namespace
}  // namespace velno
