// The GRUB2 half of the window's boot-menu service: with the UEFI menu option
// on and a drive that is not NTFS, the drive update writes boot/grub/grub.cfg
// from the template in the program's tools archive and leaves no template on
// the drive; otherwise it writes no GRUB2 file.
#include <gtest/gtest.h>

#include <filesystem>

#include "bootmenus/grub_template.h"
#include "bootmenus/service.h"
#include "core/cipher.h"
#include "core/keys.h"
#include "core/messages.h"
#include "core/process.h"
#include "core/webaddr.h"
#include "grub_check.h"
#include "menu_fixture.h"

namespace velno::test {
namespace {

namespace fs = std::filesystem;

// Catalogue stub whose loaders and setters do nothing: Items returns the slot of lists indexed by
// the List value, and Selection returns slot 5, so a test fills only the slots it needs and every
// other list stays empty.
class Lists : public CatalogueService {
 public:
  SoftwareList lists[6];
  void LoadDerived() override {}
  void LoadAntivirus() override {}
  void LoadUtility() override {}
  void LoadLinux() override {}
  void ClearWindows() override {}
  void LoadExtra() override {}
  void LoadUseful() override {}
  void LoadExtraFiles() override {}
  void LoadSelectionList(const std::string&) override {}
  CatalogueDateTexts Dates() const override { return {}; }
  const SoftwareList& Items(List list) const override { return lists[static_cast<int>(list)]; }
  const SoftwareList& Selection() const override { return lists[5]; }
  void Reload() override {}
  void ClearSelection(int64_t) override {}
  SelectionTotals Totals() const override { return {}; }
  void SetTotals(const SelectionTotals&) override {}
  int64_t PersonalExtraSize() const override { return 0; }
};

// Records the panel texts and report lines without the panel number; Synchronize runs the function
// at once on the calling thread, so everything the service shows is already recorded when Rebuild
// returns.
class Window : public JobEvents {
 public:
  std::vector<std::string> panels, report;
  void Synchronize(const std::function<void()>& fn) override { fn(); }
  void AddReportLine(const LogLine& text_line) override {
    const std::string& text = text_line.text();
    report.push_back(text);
  }
  void SetStatusText(const std::string&) override {}
  void SetPanelText(const std::string& text, int) override { panels.push_back(text); }
  void SetProgressMain(int32_t) override {}
  void SetProgressMainMax(int32_t) override {}
  void SetProgressFile(int32_t) override {}
  void SetProgressFileMax(int32_t) override {}
  void StartTimer() override {}
  void StopTimer(bool) override {}
  void AddUsedSpace(int64_t) override {}
};

class GrubServiceTest : public MenuTest {
 protected:
  // Builds the tools archive VELNO_1 in the program folder, holding efi/boot/grub.cod with two
  // lines, each enciphered with GrubTemplateKey. The first test expects the first line back in
  // grub.cfg without its leading dot. With an empty inventory, the removal test expects only that
  // line, so the menu entries go in the place of the second line.
  void SetUp() override {
    MenuTest::SetUp();
    // The archiver binary and its 7z.so are copied side by side so the program folder's own 7z can
    // run the archive step below.
    for (const char* f : {"7z", "7z.so"}) fs::copy_file(std::string("/usr/lib/p7zip/") + f, Pf(f));
    WriteFile(Pf("stage/efi/boot/grub.cod"), EncipherText(".set shipped=1", GrubTemplateKey()) + "\n" +
                                                 EncipherText(".[...]", GrubTemplateKey()) + "\n");
    ProcessOptions in_stage;
    in_stage.workdir = Pf("stage");
    // Run inside stage with "." as input, so the stored paths begin at efi/boot/grub.cod and not
    // at stage/.
    ASSERT_TRUE(RunProcess(Pf("7z"), {"a", "-t7z", "-bd", "-y", Pf("VELNO_1.7z"), "."}, in_stage).Ok());
    // The archive must be at the bare name VELNO_1 in the program folder, the same place the
    // shipped-archive test copies the built archive to.
    fs::rename(Pf("VELNO_1.7z"), Pf("VELNO_1"));
    // One Linux item, whose ID and catalogue file match the inventory entry below; that entry has
    // both a syslinux path (PathMenuUSB) and a UEFI path (PathMenuEFI), each written as
    // title|command.
    lists_.lists[static_cast<int>(CatalogueService::List::LNX)] = {Item("s-lnx-1", "Live", "ZAM_LNX.xml")};
    WriteInventory("<software ID=\"s-lnx-1\"><nameXML>ZAM_LNX.xml</nameXML>"
                   "<PathMenuUSB>Live|kernel /k</PathMenuUSB><PathMenuEFI>Live|linux /k</PathMenuEFI></software>\n");
  }
  Lists lists_;
  Window window_;
};

TEST_F(GrubServiceTest, UefiMenuOptionAddsTheGrubMenus) {
  BootMenus service(lists_, window_);
  ASSERT_TRUE(service.Rebuild(MenuTarget{Drive(), "FAT32", true}));
  EXPECT_EQ(ReadFile(Drive() + "/boot/grub/grub.cfg"),
            "set shipped=1\nmenuentry \" Linux\" {\n    echo \"Loading Linux menu...\"\n"
            "    configfile /boot/grub/linux.cfg\n}\n#\n");
  EXPECT_TRUE(GrubScriptsOkBelow(Drive() + "/boot/grub"));
  EXPECT_FALSE(Exists(Drive() + "/efi/boot/grub.cod"));
  EXPECT_TRUE(Exists(Drive() + "/syslinux.cfg"));
  EXPECT_EQ(window_.panels.back(), Msg("rsmenuefibuilt"));
  EXPECT_EQ(window_.report.back(), Msg("rsmenuefibuilt"));
}

// The tools archive the build made carries the plain template of data/ as
// grub.cod (trailing blanks of a line are lost in the stored form), whose
// greeting shows the site setting, the address the syslinux menus show.
TEST_F(GrubServiceTest, ShippedToolsArchiveGivesTheShippedTemplate) {
  const std::string shipped = std::string(VELNO_BINARY_DIR) + "/VELNO/VELNO_1";
  if (!Exists(shipped)) GTEST_SKIP() << shipped << " is not built (target program_folder)";
  fs::copy_file(shipped, Pf("VELNO_1"), fs::copy_options::overwrite_existing);
  // The ASSERT_NE on the next lines makes sure the configured site differs from the default
  // address, so a template filled with the default would fail the comparison.
  WriteFile(Pf("CFG/VELNO.ini"), "[Web]\nSite=http://www.site-setting.example\n");
  const std::string site = WebAddress(WebKind::Site);
  ASSERT_NE(site, "http://www.velno.example");
  BootMenus service(lists_, window_);
  ASSERT_TRUE(service.Rebuild(MenuTarget{Drive(), "FAT32", true}));
  std::string plain = ReadFile(std::string(VELNO_SOURCE_DIR) + "/data/grub_template.cfg");
  // Only the part before the "[...]" line is compared, because the generated menu entries follow
  // it.
  plain = plain.substr(0, plain.find("[...]\n"));
  const std::string blanks = "...'  \n";
  // Mirrors the stored form, which loses the two trailing blanks of that one template line.
  plain.replace(plain.find(blanks), blanks.size(), "...'\n");
  plain.replace(plain.find(kGrubTemplateSite), std::string(kGrubTemplateSite).size(), site);
  const std::string cfg = ReadFile(Drive() + "/boot/grub/grub.cfg");
  // Only a prefix is compared: the rest of grub.cfg is the generated entries, which are checked
  // separately below.
  EXPECT_EQ(cfg.substr(0, plain.size()), plain);
  EXPECT_NE(cfg.find("echo    ' " + site + " ...'\n"), std::string::npos) << cfg;
  EXPECT_NE(ReadFile(Drive() + "/syslinux.cfg").find("MENU TABMSG  F1 Help -  " + site + "\n"), std::string::npos);
  EXPECT_NE(cfg.find("menuentry \"  Boot from first hard disk\" {"), std::string::npos);
  EXPECT_TRUE(GrubScriptsOkBelow(Drive() + "/boot/grub"));
  EXPECT_FALSE(Exists(Drive() + "/efi/boot/grub.cod"));
}

// Two rebuilds on one drive: NTFS with the option on, then FAT32 with it off. Neither run may
// create boot/ or efi/, while the syslinux menu is written each time.
TEST_F(GrubServiceTest, NoGrubMenusWithoutTheOptionOrOnNtfs) {
  BootMenus service(lists_, window_);
  ASSERT_TRUE(service.Rebuild(MenuTarget{Drive(), "NTFS", true}));
  ASSERT_TRUE(service.Rebuild(MenuTarget{Drive(), "FAT32", false}));
  EXPECT_TRUE(Exists(Drive() + "/syslinux.cfg"));
  EXPECT_FALSE(Exists(Drive() + "/boot"));
  EXPECT_FALSE(Exists(Drive() + "/efi"));
}

// A removal rebuilds the GRUB2 menus whatever the option: the removed item
// leaves the UEFI menu and its category file goes.
TEST_F(GrubServiceTest, RemovalRebuildsTheGrubMenusWithoutTheOption) {
  BootMenus service(lists_, window_);
  ASSERT_TRUE(service.Rebuild(MenuTarget{Drive(), "FAT32", true}));
  ASSERT_TRUE(Exists(Drive() + "/boot/grub/linux.cfg"));
  WriteInventory("");
  // The fourth field of MenuTarget marks a removal; with the inventory now empty, grub.cfg shrinks
  // to the template's first line and linux.cfg is deleted even though the UEFI option is off.
  ASSERT_TRUE(service.Rebuild(MenuTarget{Drive(), "FAT32", false, true}));
  EXPECT_EQ(ReadFile(Drive() + "/boot/grub/grub.cfg"), "set shipped=1\n");
  EXPECT_FALSE(Exists(Drive() + "/boot/grub/linux.cfg"));
}

}  // namespace
}  // namespace velno::test
