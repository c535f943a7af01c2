// The window's boot-menu service on a drive: the syslinux menus from the
// drive's inventory and the window's catalogue lists, panel 1 and the report
// tab written directly.
#include <gtest/gtest.h>

#include "bootmenus/service.h"
#include "bootmenus/syslinux_menu.h"
#include "core/messages.h"
#include "menu_fixture.h"

namespace velno::test {
namespace {

// Same stub as in the GRUB test: loaders do nothing, Items reads the slot of the List value,
// Selection reads slot 5.
class FakeCatalogue : public CatalogueService {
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

// The window's job targets as far as the menus use them.
class WindowTargets : public JobEvents {
 public:
  // Keeps each panel text with its panel number, so the tests can check that every message lands
  // on panel 1.
  std::vector<std::pair<int, std::string>> panels;
  std::vector<std::string> report;
  void Synchronize(const std::function<void()>& fn) override { fn(); }
  void AddReportLine(const LogLine& text_line) override {
    const std::string& text = text_line.text();
    report.push_back(text);
  }
  void SetStatusText(const std::string&) override {}
  void SetPanelText(const std::string& text, int panel) override { panels.emplace_back(panel, text); }
  void SetProgressMain(int32_t) override {}
  void SetProgressMainMax(int32_t) override {}
  void SetProgressFile(int32_t) override {}
  void SetProgressFileMax(int32_t) override {}
  void StartTimer() override {}
  void StopTimer(bool) override {}
  void AddUsedSpace(int64_t) override {}
};

class BootMenuServiceTest : public MenuTest {};

// A utility item whose inventory path has three fields, title|kernel|options. With the UEFI option
// off, only syslinux.cfg and VELNO/utility.cfg are checked. Panel 1 shows building, then built.
// The report gets start, end, then built, in that order.
TEST_F(BootMenuServiceTest, RebuildWritesTheDrivesMenusFromTheWindowsLists) {
  FakeCatalogue catalogue;
  catalogue.lists[static_cast<int>(CatalogueService::List::UT)] = {
      Item("s-ut-1", "Partition Tool", "ZAM_UTI.xml", {}, "Partitions")};
  WriteInventory("<software ID=\"s-ut-1\"><nameXML>ZAM_UTI.xml</nameXML>"
                 "<PathMenuUSB>Partition Tool|kernel /parttool/k|quiet</PathMenuUSB></software>\n");
  WindowTargets window;
  BootMenus service(catalogue, window);
  ASSERT_TRUE(service.Rebuild(MenuTarget{Drive(), "FAT32", false}));  // syslinux only
  EXPECT_NE(ReadFile(Drive() + "/syslinux.cfg").find("    APPEND /VELNO/utility.cfg"), std::string::npos);
  EXPECT_NE(ReadFile(Drive() + "/VELNO/utility.cfg").find("label Boot Partition Tool\n"), std::string::npos);
  EXPECT_EQ(window.panels, (std::vector<std::pair<int, std::string>>{{1, Msg("rsbuildingmenu")},
                                                                     {1, Msg("rsmenubuilt")}}));
  EXPECT_EQ(window.report,
            (std::vector<std::string>{Msg("rsupdmenustart"), Msg("rsupdmenuend"), Msg("rsmenubuilt")}));
}

// A drive without VELNO/software.xml makes Rebuild return false before anything is written or
// shown.
TEST_F(BootMenuServiceTest, DriveWithoutInventoryIsLeftAlone) {
  FakeCatalogue catalogue;
  WindowTargets window;
  BootMenus service(catalogue, window);
  EXPECT_FALSE(service.Rebuild(MenuTarget{Drive(), "FAT32", false}));
  EXPECT_TRUE(Tree(Drive()).empty());
  EXPECT_TRUE(window.panels.empty());
}

// The binding puts its service into services.bootmenus while it lives and sets it back to nullptr
// when destroyed.
TEST_F(BootMenuServiceTest, BindingInstallsTheServiceForItsLifetime) {
  FakeCatalogue catalogue;
  WindowTargets window;
  Services services;
  {
    BootMenusBinding binding(services, catalogue, window);
    ASSERT_NE(services.bootmenus, nullptr);
    EXPECT_FALSE(services.bootmenus->Rebuild(MenuTarget{Drive(), "FAT32", false}));  // no inventory
  }
  EXPECT_EQ(services.bootmenus, nullptr);
}

// The creation job's sink goes through its worker events.
TEST_F(BootMenuServiceTest, WorkerSinkForwardsThroughTheJobsEvents) {
  WindowTargets window;
  WorkerEvents events(window);
  WorkerMenuSink sink(events);
  // With empty MenuSources the build still succeeds and shows building and built on panel 1, yet
  // the report tab stays empty, unlike the drive update above.
  auto ctx = MenuContext::ImageCreation(Temp(), sink);
  ASSERT_TRUE(BuildSyslinuxMenu(ctx, MenuSources{}));
  EXPECT_EQ(window.panels, (std::vector<std::pair<int, std::string>>{{1, Msg("rsbuildingmenu")},
                                                                     {1, Msg("rsmenubuilt")}}));
  EXPECT_TRUE(window.report.empty());
}

}  // namespace
}  // namespace velno::test
