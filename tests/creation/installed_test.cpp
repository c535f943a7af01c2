/*
 * Tests LoadInstalledItems, which reads a drive's inventory, marks catalogue rows as installed and
 * works out how much of the selection is still missing. Each test builds a Catalogue with two
 * Utility rows that share a caption and one Linux row. It gives the selected items image files of
 * known sizes, then checks the marks, the calls made on the view and MissingSize.
 */
#include "creation/installed.h"

#include <filesystem>
#include <set>

#include "core/log.h"
#include "create_fixture.h"
#include "creation/inventory.h"

namespace velno::test {
namespace {

namespace fs = std::filesystem;

// Stands in for the view. It keeps each filter tab it is asked to add, a set of checked rows keyed
// by tab number and ID, and a count of redraw requests.
struct RecordingInstalledView : InstalledItemsView {
  std::vector<CatalogueTab> filters;
  std::set<std::string> checked;  // "tab:id"
  int redraws = 0;
  void AddInstalledFilter(CatalogueTab tab) override { filters.push_back(tab); }
  bool IsRowChecked(CatalogueTab tab, const SoftwarePtr& item) const override {
    return checked.count(std::to_string(int(tab)) + ":" + item->GetID()) > 0;
  }
  void SetRowChecked(CatalogueTab tab, const SoftwarePtr& item, bool on) override {
    const std::string key = std::to_string(int(tab)) + ":" + item->GetID();
    if (on) checked.insert(key);
    else checked.erase(key);
  }
  void MarksChanged() override { ++redraws; }
};

class InstalledTest : public CreationTest {
 protected:
  void SetUp() override {
    CreationTest::SetUp();
    drive_ = Pf("drive") + "/";
    fs::create_directories(drive_ + "VELNO");
    // Two Utility rows share the caption of the item on the drive.
    tool_ = Item("s-ut-1", "Tool", "ZAM_UTI.xml");
    twin_ = Item("s-ut-9", "Tool", "ZAM_UTI.xml");
    lnx_ = Item("s-lnx-1", "Debian", "ZAM_LNX.xml");
    model_.ListaSoftUT = {tool_, twin_};
    model_.ListaSoftLNX = {lnx_};
    // The sizes come from real files: 100 bytes for the tool and 1000 for the Linux item. A
    // missing total that includes 1100 therefore means neither item counts as installed.
    for (const auto& [item, size] : std::vector<std::pair<SoftwarePtr, int>>{{tool_, 100}, {lnx_, 1000}}) {
      item->SetPathIso(Pf(""));
      item->SetIsoFile(item->GetID() + ".iso");
      WriteFile(Pf(item->GetID() + ".iso"), std::string(size, 'x'));
      model_.Selection.push_back(CloneSoftware(*item));
    }
  }
  std::string drive_;
  SoftwarePtr tool_, twin_, lnx_;
  Catalogue model_;
  RecordingInstalledView view_;
};

TEST_F(InstalledTest, InventoryMarksItsItemsAndCountsOnlyWhatIsMissing) {
  // An ID that no catalogue row has is still returned, in file order, as the expected list shows.
  WriteFile(drive_ + kInventoryFile, "<ISOs><software ID=\"s-ut-1\"/><software ID=\"unknown\"/></ISOs>");
  lnx_->SetInstalled(true);  // a mark of an earlier drive goes
  auto ids = LoadInstalledItems(model_, drive_, view_);
  EXPECT_EQ(ids, (std::vector<std::string>{"s-ut-1", "unknown"}));
  EXPECT_TRUE(tool_->GetInstalled());
  // twin_ is not listed in the file but shares tool_'s caption, and the test expects it to be
  // marked as well.
  EXPECT_TRUE(twin_->GetInstalled());
  EXPECT_FALSE(lnx_->GetInstalled());
  EXPECT_EQ(view_.filters, std::vector<CatalogueTab>{CatalogueTab::Utility});
  // Only the Linux item's 1000 bytes remain: the tool is installed, and a drive with an inventory
  // adds no base size.
  EXPECT_EQ(model_.MissingSize, 1000) << "no base size on a drive that carries the system";
  EXPECT_NE(TodaysLog().find("Found 2 software"), std::string::npos);
}

TEST_F(InstalledTest, DriveWithoutInventoryAndNoDriveCountTheBase) {
  model_.SetEfiMenu(true);
  LoadInstalledItems(model_, drive_, view_);
  // Without an inventory the base size is added, the EFI one while the EFI menu is set, so the
  // total is base plus 100 + 1000.
  EXPECT_EQ(model_.MissingSize, kBaseSizeEfi + 1100);
  EXPECT_NE(TodaysLog().find(drive_ + "VELNO/software.xml not found"), std::string::npos);

  model_.SetEfiMenu(false);
  tool_->SetInstalled(true);
  // With no drive at all, earlier marks are still cleared and no filter is added.
  LoadInstalledItems(model_, std::nullopt, view_);
  EXPECT_FALSE(tool_->GetInstalled());
  EXPECT_EQ(model_.MissingSize, kBaseSize + 1100);
  EXPECT_TRUE(view_.filters.empty());
}

TEST_F(InstalledTest, DamagedInventoryLeavesTheMarksCleared) {
  WriteFile(drive_ + kInventoryFile, "<ISOs><software");
  tool_->SetInstalled(true);
  // A truncated file throws InventoryError, but the old marks are cleared and one redraw is asked
  // for before the throw.
  EXPECT_THROW(LoadInstalledItems(model_, drive_, view_), InventoryError);
  EXPECT_FALSE(tool_->GetInstalled());
  EXPECT_EQ(view_.redraws, 1);
}

}  // namespace
}  // namespace velno::test
