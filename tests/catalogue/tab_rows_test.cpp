// What the catalogue tabs show: row content, filters, category completion,
// hints, popup states and the web-link rule.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>

#include "catalogue/tab_rows.h"
#include "catalogue_fixture.h"

namespace velno::test {
namespace {

// Builds a bare Software with the antivirus catalogue file. A category list is attached only when
// cats is non-empty. has_cats is true only when asked for and a list was attached, so passing
// false keeps the categories but marks them as not counting.
SoftwarePtr Item(const std::string& id, const std::string& name, std::vector<std::string> cats = {},
                 bool has_cats = true) {
  auto s = std::make_shared<Software>();
  s->SetID(id);
  s->SetName(name);
  s->SetCatalogueFile("ZAM_AVR.xml");
  if (!cats.empty()) s->SetCategorie(std::make_shared<CategoryList>(std::move(cats)));
  s->SetHasCategoria(has_cats && s->GetCategorie());
  return s;
}

// Item names in list order, so filter results can be compared with an expected vector directly.
std::vector<std::string> Names(const SoftwareList& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s->GetName());
  return out;
}

class TabRowsTest : public CatalogueTest {};

TEST_F(TabRowsTest, RowContentFollowsImageLinkAndDrive) {
  // 2048 bytes is exactly 2 × 1024, so the size column must read "2.00 Kb".
  WriteFile(Pf("img/a.iso"), std::string(2048, 'x'));
  auto with = Item("a", "With image");
  with->SetPathIso(Pf("img/"));
  with->SetIsoFile("a.iso");
  with->SetVersion("1.2");
  with->SetLinkDownload("http://x/a.iso");
  RowContent r = BuildRowContent(*with, CatalogueTab::Antivirus);
  EXPECT_EQ(r.image, RowIcon::ImageAssigned);
  // The path column is PathIso with IsoFile appended: "img/" + "a.iso".
  EXPECT_EQ(r.path, Pf("img/a.iso"));
  EXPECT_EQ(r.size, "2.00 Kb");
  EXPECT_EQ(r.version, "1.2");
  EXPECT_EQ(r.link, RowIcon::Download);
  EXPECT_EQ(r.col7, RowIcon::Globe);
  EXPECT_EQ(r.col8, RowIcon::None);
  // Only Useful Software rows get a date; an antivirus row leaves it empty.
  EXPECT_EQ(r.date, "");

  // No image, no link and installed: the rows below show NoImage, NoDownload and the drive mark in
  // column 8.
  auto without = Item("b", "Nothing");
  without->SetInstalled(true);
  r = BuildRowContent(*without, CatalogueTab::Utility);
  EXPECT_EQ(r.image, RowIcon::NoImage);
  EXPECT_EQ(r.path, "");
  EXPECT_EQ(r.size, "");
  EXPECT_EQ(r.link, RowIcon::NoDownload);
  EXPECT_EQ(r.col8, RowIcon::OnDrive);

  // Windows rows: the globe in column 6, the drive mark in column 7, no column 8.
  r = BuildRowContent(*without, CatalogueTab::Windows);
  EXPECT_EQ(r.link, RowIcon::Globe);
  EXPECT_EQ(r.col7, RowIcon::OnDrive);
  EXPECT_EQ(r.col8, RowIcon::None);

  // An assigned image whose file went away still shows the assignment.
  auto gone = Item("c", "Gone");
  gone->SetPathIso(Pf("img/"));
  gone->SetIsoFile("missing.iso");
  r = BuildRowContent(*gone, CatalogueTab::Linux);
  EXPECT_EQ(r.image, RowIcon::ImageAssigned);
  EXPECT_EQ(r.path, Pf("img/missing.iso"));
}

TEST_F(TabRowsTest, UsefulSoftwareRowsShowTheImageDate) {
  const std::string file = Pf("img/tool.exe");
  WriteFile(file, "x");
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  // tm_mon counts from 0, so 4 is May. The expected text is day/month/year: 06/05/2024.
  tm.tm_mon = 4;
  tm.tm_mday = 6;
  tm.tm_hour = 13;
  tm.tm_min = 7;
  tm.tm_sec = 9;
  // -1 lets mktime decide daylight saving itself, so the stamp matches the local clock in any
  // season.
  tm.tm_isdst = -1;
  // The access and modification times are both set to the same moment.
  utimbuf times{std::mktime(&tm), std::mktime(&tm)};
  ASSERT_EQ(utime(file.c_str(), &times), 0);
  auto tool = Item("s", "Tool");
  tool->SetCatalogueFile("ZAM_SOF_my.xml");
  tool->SetPathIso(Pf("img/"));
  tool->SetIsoFile("tool.exe");
  // The ZAM_SOF_my.xml catalogue file on the SoftEng tab is what makes the date column filled.
  EXPECT_EQ(BuildRowContent(*tool, CatalogueTab::SoftEng).date, "06/05/2024 13:07:09");
  // At exactly midnight the time is left out.
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  times = {std::mktime(&tm), std::mktime(&tm)};
  ASSERT_EQ(utime(file.c_str(), &times), 0);
  // With hour, minute and second all zero, ImageDateText returns the date alone.
  EXPECT_EQ(ImageDateText(file), "06/05/2024");
  // Other catalogues have no date column text.
  tool->SetCatalogueFile("ZAM_AVR.xml");
  EXPECT_EQ(BuildRowContent(*tool, CatalogueTab::Antivirus).date, "");
}

TEST(TabFilters, StateCategoryAndSearch) {
  auto backup = Item("1", "Backup LINUX Live", {"Backup"});
  auto tools = Item("2", "Disk tools", {"Backup Tools"});
  // Has categories, but with has_cats false they are not counted, so this item behaves as one
  // without categories.
  auto plain = Item("3", "Plain linux", {"Ignored"}, false);  // categories do not count
  auto image = Item("4", "Imaged", {"Backup"});
  // Only this item has a PathIso, so it is the only one that counts as available.
  image->SetPathIso("/img/");
  const SoftwareList list{backup, tools, plain, image};
  const std::vector<std::string> cats{"Backup", "Backup Tools"};
  // The selection holds a copy of "Disk tools", not the same pointer, so the Selected state cannot
  // depend on pointer identity.
  const SoftwareList selection{CloneSoftware(*tools)};

  struct Case {
    CatalogueTab tab;
    TabFilter filter;
    std::vector<std::string> expected;
  };
  // Each filter is {state, category, search}. "Category" is the placeholder entry and filters
  // nothing, so the first case keeps all four items in list order.
  const std::vector<Case> cases = {
      {CatalogueTab::Antivirus, {0, "Category", ""}, {"Backup LINUX Live", "Disk tools", "Plain linux", "Imaged"}},
      // Antivirus: an item without categories drops out under a category.
      {CatalogueTab::Antivirus, {0, "Backup", ""}, {"Backup LINUX Live", "Imaged"}},
      // Utility and Linux: it shows under every category.
      {CatalogueTab::Utility, {0, "Backup", ""}, {"Backup LINUX Live", "Plain linux", "Imaged"}},
      {CatalogueTab::Linux, {0, "Backup Tools", ""}, {"Disk tools", "Plain linux"}},
      // A partly typed or unknown category is no filter.
      {CatalogueTab::Antivirus, {0, "Back", ""}, {"Backup LINUX Live", "Disk tools", "Plain linux", "Imaged"}},
      {CatalogueTab::Antivirus, {0, "backup", ""}, {"Backup LINUX Live", "Disk tools", "Plain linux", "Imaged"}},
      // Search ignores the case of A to Z.
      {CatalogueTab::Antivirus, {0, "", "LINUX"}, {"Backup LINUX Live", "Plain linux"}},
      {CatalogueTab::Antivirus, {0, "", "linux"}, {"Backup LINUX Live", "Plain linux"}},
      {CatalogueTab::Antivirus, {0, "", "a much longer text than any name"}, {}},
      {CatalogueTab::Antivirus, {kStateAvailable, "", ""}, {"Imaged"}},
      {CatalogueTab::Antivirus, {kStateUnavailable, "Backup", "live"}, {"Backup LINUX Live"}},
      {CatalogueTab::Antivirus, {kStateSelected, "", ""}, {"Disk tools"}},
      {CatalogueTab::Antivirus, {7, "", ""}, {"Backup LINUX Live", "Disk tools", "Plain linux", "Imaged"}},
  };
  // The failure message prints the tab number and all three filter fields, to show which case
  // broke.
  for (const auto& c : cases)
    EXPECT_EQ(Names(FilterTab(c.tab, list, cats, c.filter, selection)), c.expected)
        << static_cast<int>(c.tab) << " " << c.filter.state << " '" << c.filter.category << "' '"
        << c.filter.search << "'";
  // "Selected" with nothing selected shows nothing.
  EXPECT_TRUE(FilterTab(CatalogueTab::Antivirus, list, cats, {kStateSelected, "", ""}, {}).empty());
  // An accented letter matches only itself, in the same case.
  auto accented = Item("5", "Ümlaut tool");
  EXPECT_EQ(SearchInList("ümlaut", {accented}).size(), 0u);
  EXPECT_EQ(SearchInList("Ümlaut", {accented}).size(), 1u);
  EXPECT_EQ(SearchInList("", {accented}).size(), 1u);
}

TEST(TabFilters, InstalledState) {
  auto on = Item("1", "On drive");
  on->SetInstalled(true);
  auto off = Item("2", "Not there");
  // The installed state follows the Installed flag. State -1 lets any item through, even one that
  // is not installed.
  EXPECT_TRUE(ComboStatus(kStateInstalled, *on, {}));
  EXPECT_FALSE(ComboStatus(kStateInstalled, *off, {}));
  EXPECT_TRUE(ComboStatus(-1, *off, {}));
}

TEST(TabFilters, CategoryCompletion) {
  const std::vector<std::string> cats{"Backup", "Backup Tools", "Live Cd"};
  using E = std::vector<std::string>;
  // Nothing typed, or the word itself: everything offered, "Category" chosen.
  for (const char* typed : {"", "category", "CATEGORY"}) {
    // The third argument is the placeholder, always the first entry. active is an index into
    // entries, and 0 selects the placeholder.
    auto c = CompleteCategory(typed, cats, "Category");
    EXPECT_EQ(c.entries, (E{"Category", "Backup", "Backup Tools", "Live Cd"})) << typed;
    EXPECT_EQ(c.active, 0) << typed;
  }
  // A whole name in another case switches to the stored name.
  auto c = CompleteCategory("live cd", cats, "Category");
  EXPECT_EQ(c.entries.size(), 4u);
  // "live cd" matches "Live Cd" as a whole name ignoring case. Its index is 3 because the
  // placeholder holds 0, so all three categories are still listed.
  EXPECT_EQ(c.active, 3);
  // A prefix of two: both offered, the typed text stays.
  c = CompleteCategory("back", cats, "Category");
  EXPECT_EQ(c.entries, (E{"Category", "Backup", "Backup Tools"}));
  // -1 means no entry is chosen, so the typed text stays in the box.
  EXPECT_EQ(c.active, -1);
  // A prefix of one: that category is chosen.
  c = CompleteCategory("LIV", cats, "Category");
  // Only "Live Cd" begins with "liv" ignoring case, so it is the single offer after the
  // placeholder and is chosen at index 1.
  EXPECT_EQ(c.entries, (E{"Category", "Live Cd"}));
  EXPECT_EQ(c.active, 1);
  c = CompleteCategory("zzz", cats, "Category");
  // With no match, only the placeholder is offered and nothing is chosen.
  EXPECT_EQ(c.entries, (E{"Category"}));
  EXPECT_EQ(c.active, -1);
}

TEST(TabRows, HoverHintAndPopupStates) {
  auto item = Item("1", "Rescue");
  // The hint puts NameISO after "Drag the file " (empty here) and the item name directly after
  // "at".
  EXPECT_EQ(HoverHint(*item), "Drag the file \nTo assign ISO atRescue");
  item->SetNameISO("rescue-*.iso");
  EXPECT_EQ(HoverHint(*item), "Drag the file rescue-*.iso\nTo assign ISO atRescue");

  // A row without an image.
  PopupListState s = PopupListStateFor(*item, false, CatalogueTab::Antivirus);
  EXPECT_EQ(s.check_caption, "Select");
  EXPECT_FALSE(s.check_enabled);
  EXPECT_EQ(s.select_iso_caption, "Search ISO");
  EXPECT_FALSE(s.open_iso_visible);
  EXPECT_FALSE(s.remove_visible);
  EXPECT_TRUE(s.download_visible);
  EXPECT_FALSE(s.delete_visible);
  EXPECT_FALSE(s.modify_extra_visible);
  EXPECT_FALSE(s.uninstall_enabled);

  // A ticked row with an image, on the drive.
  item->SetPathIso("/img/");
  item->SetInstalled(true);
  s = PopupListStateFor(*item, true, CatalogueTab::Linux);
  EXPECT_EQ(s.check_caption, "Deselect");
  EXPECT_TRUE(s.check_enabled);
  EXPECT_EQ(s.select_iso_caption, "Change ISO");
  EXPECT_TRUE(s.open_iso_visible && s.remove_visible && s.uninstall_enabled);

  // The Windows tab hides download and shows delete. The Extra tab shows delete, modify and
  // download together.
  s = PopupListStateFor(*item, false, CatalogueTab::Windows);
  EXPECT_FALSE(s.download_visible);
  EXPECT_TRUE(s.delete_visible);
  EXPECT_FALSE(s.modify_extra_visible);
  s = PopupListStateFor(*item, false, CatalogueTab::Extra);
  EXPECT_TRUE(s.delete_visible && s.modify_extra_visible && s.download_visible);

  // In the Useful Software popup, a ticked row with an image enables both check and remove.
  // Clearing PathIso and unticking disables both.
  PopupSoftEngState se = PopupSoftEngStateFor(*item, true);
  EXPECT_EQ(se.check_caption, "Deselect");
  EXPECT_TRUE(se.check_enabled && se.remove_enabled);
  item->SetPathIso("");
  se = PopupSoftEngStateFor(*item, false);
  EXPECT_FALSE(se.check_enabled || se.remove_enabled);
  EXPECT_EQ(se.select_iso_caption, "Search ISO");
}

TEST(TabRows, OnlyWebLinksGoToTheBrowser) {
  struct Case {
    const char* link;
    bool web;
  };
  for (const Case& c : std::vector<Case>{{"http://www.velno.example/a", true},
                                         {"https://velno.example", true},
                                         {"", false},
                                         {"www.velno.example", false},
                                         {"file:///etc/passwd", false},
                                         {"javascript:alert(1)", false},
                                         {"HTTP://upper.example", false},
                                         {"http://", false},
                                         {"http:///etc", false},
                                         {"http://a b", false},
                                         {"http://a\nb", false},
                                         {"--help http://x", false}})
    EXPECT_EQ(IsWebLink(c.link), c.web) << c.link;
}

}  // namespace
}  // namespace velno::test
