/*
 * Tests SummariseSelection: four items in different categories get iso files of known sizes,
 * except the extra one, which gets none. The test then checks the summed total, the per-category
 * report lines, the closing banner and an empty selection whose total is only the EFI base size.
 */
#include "creation/create_summary.h"

#include "catalogue/catalogue.h"
#include "create_fixture.h"

namespace velno::test {
namespace {

class SummaryTest : public CreationTest {};

TEST_F(SummaryTest, SumsPerCategoryWithTheBaseAndTheModeLine) {
  SoftwareList sel;
  for (auto [id, file, size] : std::vector<std::tuple<std::string, std::string, int>>{
           {"a", "ZAM_AVR.xml", 2048}, {"l", "ZAM_LNX.xml", 1024}, {"s", "ZAM_SOF_my.xml", 512},
           {"x", "ZAM_EXT.xml", -1}}) {
    auto item = Item(id, id, file);
    item->SetPathIso(Pf(""));
    item->SetIsoFile(id + ".iso");
    if (size >= 0) WriteFile(Pf(id + ".iso"), std::string(size, 'x'));
    sel.push_back(item);
  }
  SelectionCounts counts{"1", "0", "1", "0", "1", "1"};
  SelectionSummary s = SummariseSelection(sel, counts, false, "USB");
  // 2048 + 1024 + 512 - 1 = 3583 bytes on top of the base size.
  EXPECT_EQ(s.total, kBaseSize + 2048 + 1024 + 512 - 1);
  ASSERT_EQ(s.report.size(), 12u);
  EXPECT_EQ(s.report[0].text(), "Tot VELNO  ---> 14.02 Mb");
  EXPECT_EQ(s.report[1].text(), "Tot Antivirus ---> 1 - 2.00 Kb");
  EXPECT_EQ(s.report[2].text(), "Tot Utilities ---> 0 - 0.00 b");
  EXPECT_EQ(s.report[5].text(), "Tot Extra ---> 1 - -1.00 b");
  EXPECT_EQ(s.report[6].text(), "Tot Useful Software ---> 1 - 512.00 b");
  EXPECT_EQ(s.report[7].text(), " ");
  EXPECT_EQ(s.report[8].text().rfind("Tot ---> ", 0), 0u);
  EXPECT_EQ(s.report[10].text(), "Starting to make VELNO USB");
  EXPECT_EQ(s.report[11].text(), std::string(99, '-'));

  // No items and the flag set to true: the total is kBaseSizeEfi alone.
  SelectionSummary empty = SummariseSelection({}, counts, true, "ISO");
  EXPECT_EQ(empty.total, kBaseSizeEfi);
  EXPECT_EQ(empty.report[8].text().rfind("Tot VELNO ---> ", 0), 0u);
  EXPECT_EQ(empty.log_line, "Tot ---> 37.75 Mb <---");
}

}  // namespace
}  // namespace velno::test
