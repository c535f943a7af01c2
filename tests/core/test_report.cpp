// The report tab: search over the catalogue lists, settings summary, saving.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/helpers.h"
#include "core/messages.h"
#include "core/report.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/translator.h"
#include "test_support.h"

namespace velno {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::WriteFile;

// Builds a shared Software from a name, a catalogue file and an image's folder and file name; the
// summary test uses the catalogue to pick the total an item counts toward and the path plus file
// for its size.
SoftwarePtr Item(const std::string& name, const std::string& catalogue = "ZAM_AVR.xml",
                 const std::string& path = "", const std::string& file = "") {
  auto s = std::make_shared<Software>();
  s->SetName(name);
  s->SetCatalogueFile(catalogue);
  s->SetPathIso(path);
  s->SetIsoFile(file);
  return s;
}

// Catalogue lists and a selection for the report's commands.
class ListsOnly : public CatalogueService {
 public:
  // Items looks a list up here and returns a static empty list for any list not in the map, so a
  // test need only fill the lists it searches.
  std::map<List, SoftwareList> lists;
  SoftwareList selection;
  // Every load, clear and total method is a no-op, so the report sees only what the test put in
  // lists and selection.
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
  const SoftwareList& Items(List l) const override {
    static const SoftwareList empty;
    auto it = lists.find(l);
    return it == lists.end() ? empty : it->second;
  }
  const SoftwareList& Selection() const override { return selection; }
  void Reload() override {}
  void ClearSelection(int64_t) override {}
  SelectionTotals Totals() const override { return {}; }
  void SetTotals(const SelectionTotals&) override {}
  int64_t PersonalExtraSize() const override { return 0; }
};

class ReportTest : public test::ProgramFolderTest {
 protected:
  void SetUp() override {
    ProgramFolderTest::SetUp();
    using L = CatalogueService::List;
    // Five items in three lists, with "Rescue Disk" twice in the antivirus list to check that
    // duplicates are kept.
    cat_.lists[L::AV] = {Item("ClamRescue"), Item("Rescue Disk"), Item("Rescue Disk")};
    cat_.lists[L::LNX] = {Item("Debian Live")};
    cat_.lists[L::SOF] = {Item("Disk Tool")};
  }
  void TearDown() override {
    ResetTranslations();
    ProgramFolderTest::TearDown();
  }
  ListsOnly cat_;
};

TEST_F(ReportTest, SearchIgnoresLetterCaseAndKeepsDuplicates) {
  // "DISK" matches "Rescue Disk" twice and "Disk Tool" but nothing in the Linux list, so that list
  // gets no heading; each list with matches gives a heading, its matches and a blank line.
  auto lines = SearchAllLines("DISK", cat_);
  EXPECT_EQ(lines, (std::vector<std::string>{"Found 3 software searching: DISK", "", "--- Antivirus ---",
                                             "Rescue Disk", "Rescue Disk", "", "--- Useful softwares ---",
                                             "Disk Tool", ""}));
}

TEST_F(ReportTest, AnEmptySearchListsEverythingAndNoMatchLeavesTheSummary) {
  auto all = SearchAllLines("", cat_);
  EXPECT_EQ(all.front(), "Found 5 software searching: ");
  // A summary line and a blank line, then heading, items and blank for each list: 2 + 5 + 3 + 3 =
  // 13 lines.
  EXPECT_EQ(all.size(), 2u + (1 + 3 + 1) + (1 + 1 + 1) + (1 + 1 + 1));
  // With no match only the summary line and its blank remain.
  EXPECT_EQ(SearchAllLines("zzz", cat_), (std::vector<std::string>{"Found 0 software searching: zzz", ""}));
}

TEST_F(ReportTest, ABrokenTranslationCostsOnlyTheSummaryLine) {
  // The translated summary takes a %s where the count is formatted; the expected lines lose only
  // the summary line, keep the blank after it, and the log records the bad format.
  SetMsgTranslation("rsfoundiso", "Trovati %s software");
  auto lines = SearchAllLines("debian", cat_);
  EXPECT_EQ(lines, (std::vector<std::string>{"", "--- Linux ---", "Debian Live", ""}));
  EXPECT_NE(test::TodaysLog().find("Error format line Trovati %s software"), std::string::npos);
}

// No settings file is written in this test, and the summary then has no lines, not even its
// heading.
TEST_F(ReportTest, SummaryWithoutSettingsIsEmpty) { EXPECT_TRUE(SettingsSummaryLines(true, {}).empty()); }

TEST_F(ReportTest, SummaryReadsEveryKeyWithItsDefault) {
  // textsize=abc cannot be read as a number and the summary shows font size 10, while the next
  // test, with no textsize at all, shows "default"; keys left out show their defaults, such as
  // proxy Yes and VGA cirrus.
  WriteFile(Pf("CFG/VELNO.ini"),
            "[Settings]\ntextsize=abc\n[ISO]\nTimeoutUseISO=0\n[USB]\nTimeoutUSB=90\ndirectEx=1\n"
            "[QEmu]\nmemoryRAM=512\nEnableVHD=1\nPositionVirtualHD=/x/disk.qcow2\n");
  WriteFile(Pf("ISO/a.iso"), std::string(2048, 'x'));
  // A and B are in ZAM_AVR.xml: a.iso gives 2048 bytes and the missing gone.iso gives -1, so
  // antivirus totals 2047; C's catalogue zam_sof_my.xml puts its 2048 bytes under useful software.
  SoftwareList sel = {Item("A", "ZAM_AVR.xml", Pf("ISO/"), "a.iso"), Item("B", "ZAM_AVR.xml", Pf("ISO/"), "gone.iso"),
                      Item("C", "zam_sof_my.xml", Pf("ISO/"), "a.iso")};
  auto lines = SettingsSummaryLines(false, sel);
  ASSERT_EQ(lines.size(), 49u);
  const std::string pf = dir_.path();
  // Only the listed lines are compared; the rest may hold anything.
  std::map<int, std::string> expect = {
      {3, "TOT VELNO tools ---> " + FormatByteSize(14696448)},
      {4, "TOT ANTIVIRUS --> " + FormatByteSize(2047)},  // a missing image counts -1
      {9, "TOT USEFUL SOFTWARE --> " + FormatByteSize(2048)},
      {11, "Path lists: " + pf},
      {13, "Language: en"},
      {17, "Timeout ISO: No"},
      {19, "Path ISO VELNO: " + pf + "/ISO"},
      {23, "Timeout USB: 90"},
      {26, "Enable direct extraction: Yes"},
      {27, "Rewrite ISO (if present): Yes"},
      {34, "Proxy enable: Yes"},
      {38, "Font size: 10"},
      {42, "Use QEmu x64: Yes"},
      {44, "Qemu memory RAM: 512Mb"},
      {45, "Qemu VGA: cirrus"},
      {46, "Enable Virtual HD: Yes"},
      {47, "Position of Virtual HD: /x/disk.qcow2"},
      {48, "Use Virtual HD: No"},
  };
  for (const auto& [i, text] : expect) EXPECT_EQ(lines[i], text) << i;
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "Settings");
}

TEST_F(ReportTest, SummaryWithoutTextSizeSaysDefault) {
  WriteFile(Pf("CFG/VELNO.ini"), "[USB]\nNTFS=0\n");
  auto lines = SettingsSummaryLines(true, {});
  ASSERT_EQ(lines.size(), 48u);
  EXPECT_EQ(lines[3], "TOT VELNO tools ---> " + FormatByteSize(39583744));
  EXPECT_EQ(lines[38], "Font size: default");
}

// In another language the summary's and the search's own captions are
// translated (headings underlined to their length); values stay as they are,
// and a caption without a translation stays English.
TEST_F(ReportTest, CaptionsSpeakTheInterfaceLanguage) {
  WriteFile(Pf("CFG/VELNO.ini"), "[USB]\nNTFS=0\n");
  // The lambda below supplies the entries and ignores the string it is given.
  WriteFile(Pf("languages/VELNO.it.po"), "");
  Translator it([](const std::string&) {
    std::vector<PoEntry> entries;
    for (auto [en, tr] : {std::pair{"Settings", "Impostazioni"}, {"TOT UTILITY", "TOT UTILITÀ"},
                          {"Path lists", "Percorso delle liste"}, {"Font size", "Dimensione del carattere"},
                          {"default", "predefinita"}, {"Useful softwares", "Software utili"}}) {
      PoEntry e;
      e.msgid = en;
      e.msgstr = tr;
      entries.push_back(e);
    }
    return entries;
  });
  ASSERT_TRUE(it.Apply("it"));
  SetTranslator(&it);
  auto lines = SettingsSummaryLines(true, {});
  auto search = SearchAllLines("disk", cat_);
  // The global translator is cleared before any ASSERT, so a failed assertion cannot leave it set
  // for later tests.
  SetTranslator(nullptr);
  ASSERT_EQ(lines.size(), 48u);
  EXPECT_EQ(lines[1], "Impostazioni");
  // Twelve dashes, the length of "Impostazioni", not of "Settings".
  EXPECT_EQ(lines[2], std::string(12, '-'));
  EXPECT_EQ(lines[5], "TOT UTILITÀ --> " + FormatByteSize(0));
  EXPECT_EQ(lines[11], "Percorso delle liste: " + std::string(dir_.path()));
  // "Language" has no entry, so it stays English, and the value "en" is never translated.
  EXPECT_EQ(lines[13], "Language: en");
  EXPECT_EQ(lines[38], "Dimensione del carattere: predefinita");
  // Index 6 is the useful-software heading: summary, blank, antivirus heading, two matches and a
  // blank come first.
  EXPECT_EQ(search[6], "--- Software utili ---");
}

TEST_F(ReportTest, SavingTwiceNumbersTheSecondFile) {
  fs::create_directories(Pf("log"));
  // Each line is written followed by a newline; once log_report.txt exists, the next save gets
  // "(2)", and an empty list gives an empty file.
  EXPECT_EQ(SaveReport({"a", "", "b"}), Pf("log/log_report.txt"));
  EXPECT_EQ(SaveReport({}), Pf("log/log_report(2).txt"));
  EXPECT_EQ(ReadFile(Pf("log/log_report.txt")), "a\n\nb\n");
  EXPECT_EQ(ReadFile(Pf("log/log_report(2).txt")), "");
}

TEST(ReportEntryTest, ControlBytesAreEscapedAndLineFeedsKept) {
  // UTF-8 bytes pass as they are; CR, tab and NUL become \r, \t and \x00, and other control bytes
  // become \x with two upper-case hex digits.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text \xC3\xA8", "plain text \xC3\xA8"},
      {"member\rforged line", "member\\rforged line"},
      {"\x1b[31mred\x1b[0m", "\\x1B[31mred\\x1B[0m"},
      {std::string("nul\0tab\t", 8), "nul\\x00tab\\t"},
      // An entry of several lines keeps them; a CR before a line feed goes.
      {"first\nsecond\r\nthird\n", "first\nsecond\nthird\n"},
      {"a\r\rb", "a\\r\\rb"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ReportEntryText(in), out) << in;
}

TEST_F(ReportTest, ASavedReportHoldsNoRawControlByte) {
  fs::create_directories(Pf("log"));
  // Saving applies the same escaping, so the CR and the BEL byte end up as text.
  SaveReport({"name\rfake", "\x1b]0;title\x07"});
  EXPECT_EQ(ReadFile(Pf("log/log_report.txt")), "name\\rfake\n\\x1B]0;title\\x07\n");
}

// SaveReport does not create the log folder; without it, it throws std::system_error.
TEST_F(ReportTest, SavingWithoutALogFolderFails) { EXPECT_THROW(SaveReport({"a"}), std::system_error); }

}  // namespace
}  // namespace velno
