/*
 * Checks how catalogue items get their image files. It covers MatchImagePattern's wildcard rules,
 * then Catalogue::SetImageFolder, RemoveImage and DropFiles, run over a small antivirus catalogue
 * with three image files on disk. Choosing a file whose name differs from the item's expected name
 * asks for confirmation and records both names in CFG/ISO-Name.ini; a reload then takes the item's
 * image name from there, and BuildImageDialog turns those names into dialog filters. Assignments
 * are also tracked in CFG/iso_loaded.xml, and the test view counts row redraws.
 */
#include <gtest/gtest.h>

#include "catalogue/catalogue.h"
#include "catalogue/image_assign.h"
#include "catalogue/list_files.h"
#include "catalogue_fixture.h"
#include "core/ini.h"

namespace velno::test {
namespace {

// Patterns are split on '*' into pieces that must appear in order; the cases pin which pieces
// ignore case, which are anchored, and what empty patterns or names give.
TEST(ImagePattern, MatchImagePattern) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  const Case cases[] = {
      {"Foo-*.iso", "foo-2.1.iso", true},  // the first piece ignores case
      {"*.ISO", "tool.iso", false},        // later pieces keep theirs
      {"tool.iso", "tool.iso.bak", true},  // the end is not anchored
      {"a*c", "xac", false},               // the first piece is anchored at the start
      {"", "anything", true},
      {"*", "anything", true},
      {"**", "", true},
      {"tool-*.iso", "other.iso", false},
      {"a*b*c", "a-c-b-c", true},
      {"a*b*c", "a-c-b", false},
      {"* x*.iso", "ax.iso", true},        // blanks at the start of a piece are dropped
      {"long-name.iso", "long", false},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchImagePattern(c.pattern, c.name), c.match) << c.pattern << " / " << c.name;
}

class ImageAssignTest : public CatalogueTest {
 protected:
  // Only these two catalogues are written, so loading reports the others as missing; the images
  // are 700, 750 and 0 bytes, so size changes can be checked by difference.
  void SetUp() override {
    CatalogueTest::SetUp();
    WriteCfg("ZAM_DER.xml", "<?xml version=\"1.0\" encoding=\"utf-8\"?><derivate/>");
    WriteCfg("ZAM_AVR.xml", "<?xml version=\"1.0\" encoding=\"utf-8\"?><antivirus>"
                            "<software ID=\"av-1\" name=\"Tool\" nameISO=\"tool-1.iso\" version=\"1\" supporto=\"l\"/>"
                            "<software ID=\"av-2\" name=\"Other\" nameISO=\"zz-*.img\" version=\"9\" supporto=\"l\"/>"
                            "</antivirus>");
    WriteFile(Pf("img/other.iso"), std::string(700, 'o'));
    WriteFile(Pf("img/tool-1.iso"), std::string(750, 't'));
    WriteFile(Pf("img/empty.iso"), "");
    cat.LoadCatalogues();
    ui.shown.clear();  // "ZAM ... absent" for the catalogues left out here
    // tool is av-1, whose expected name tool-1.iso has no wildcard; av-2's zz-*.img does.
    tool = cat.FindItem("av-1");
  }
  // View is declared before cat because cat is given its address; redrawn counts RowImageChanged
  // calls.
  struct View : CatalogueView {
    int redrawn = 0;
    void RowImageChanged(CatalogueTab, const SoftwarePtr&) override { ++redrawn; }
  } view;
  Catalogue cat{nullptr, &view};
  SoftwarePtr tool;
};

TEST_F(ImageAssignTest, ChoosingAnotherNameAsksAndRecordsTheChoice) {
  // other.iso does not fit tool-1.iso, so after the open dialog a Yes is needed to accept it.
  ui.texts = {Pf("img/other.iso")};
  ui.answers = {MsgAnswer::Yes};
  cat.SetImageFolder(tool, CatalogueTab::Antivirus, false);
  ASSERT_EQ(ui.shown.size(), 2u);
  EXPECT_EQ(ui.shown[0].title, "Open file tool-1.iso");
  EXPECT_EQ(ui.shown[1].title, "Confirmation choice");
  EXPECT_EQ(ui.shown[1].text, "Are you sure you want to choose other.iso ?");
  EXPECT_EQ(tool->GetPathIso(), Pf("img/"));
  EXPECT_EQ(tool->GetIsoFile(), "other.iso");
  EXPECT_EQ(tool->GetIsoVersion(), "1");
  IniFile names(Pf("CFG/ISO-Name.ini"));
  // Default keeps the catalogue's name and Select the chosen one, under a section named by the
  // item ID.
  EXPECT_EQ(names.ReadString("av-1", "Default"), "tool-1.iso");
  EXPECT_EQ(names.ReadString("av-1", "Select"), "other.iso");
  EXPECT_EQ(view.redrawn, 1);

  // Reloaded, the item's image name comes from the store; going back to the
  // catalogue's first name erases the section.
  cat.LoadAntivirusList();
  tool = cat.FindItem("av-1");
  EXPECT_EQ(tool->GetNameISO(), "other.iso");
  const ImageDialogSpec spec = BuildImageDialog(*tool, IsoFolder);
  ASSERT_EQ(spec.filters.size(), 3u);
  EXPECT_EQ(spec.filters[0].pattern, "tool-1.iso");  // Default, Select, *.iso
  EXPECT_EQ(spec.filters[1].pattern, "other.iso");
  // Choosing the Default name again, which removes the stored choice.
  ui.texts = {Pf("img/tool-1.iso")};
  ui.answers = {MsgAnswer::Yes};
  cat.SetImageFolder(tool, CatalogueTab::Antivirus, false);
  EXPECT_FALSE(IniFile(Pf("CFG/ISO-Name.ini")).SectionExists("av-1"));
}

// The open dialog proposes the item's expected image name; the bare "*.iso"
// names no file and proposes nothing.
TEST_F(ImageAssignTest, TheOpenDialogProposesTheExpectedName) {
  const struct {
    const char* name_iso;
    const char* proposed;
  } cases[] = {{"tool-1.iso", "tool-1.iso"}, {"*.iso", ""}, {"zz-*.img", "zz-*.img"}, {"*.iso.bak", "*.iso.bak"}};
  for (const auto& c : cases) {
    tool->SetNameISO(c.name_iso);
    ui.proposed_names.clear();
    // nullopt cancels the dialog, so each loop pass records only what that dialog proposed.
    ui.texts = {std::nullopt};  // cancelled
    cat.SetImageFolder(tool, CatalogueTab::Antivirus, false);
    EXPECT_EQ(ui.proposed_names, std::vector<std::string>{c.proposed}) << c.name_iso;
  }
}

TEST_F(ImageAssignTest, ATickedItemsTotalFollowsTheNewImage) {
  ui.texts = {Pf("img/tool-1.iso")};
  cat.SetImageFolder(tool, CatalogueTab::Antivirus, false);  // fits the pattern: no question
  EXPECT_EQ(ui.shown.size(), 1u);
  // Ticking puts a copy of the item into cat.Selection and adds its image size to SelectionSize.
  cat.ItemChecked(tool, true);
  const int64_t before = cat.SelectionSize;
  ui.texts = {Pf("img/other.iso")};
  ui.answers = {MsgAnswer::Yes};
  cat.SetImageFolder(tool, CatalogueTab::Antivirus, true);
  // The 750-byte tool-1.iso is replaced by the 700-byte other.iso, so the total drops by 50.
  EXPECT_EQ(cat.SelectionSize, before - 50);
  EXPECT_EQ(cat.Selection[0]->GetIsoFile(), "other.iso");  // the copy follows

  // An answer other than Yes changes nothing.
  ui.texts = {Pf("img/empty.iso")};
  cat.SetImageFolder(tool, CatalogueTab::Antivirus, true);
  EXPECT_EQ(tool->GetIsoFile(), "other.iso");
}

TEST_F(ImageAssignTest, EmptyFileIsAssignedButReportedAndRemovalForgetsTheImage) {
  ui.texts = {Pf("img/empty.iso")};
  ui.answers = {MsgAnswer::Yes};
  cat.SetImageFolder(tool, CatalogueTab::Antivirus, false);
  EXPECT_EQ(tool->GetIsoFile(), "empty.iso");
  // A zero-byte image is still assigned, but its size is shown as unknown and the row is not
  // redrawn.
  EXPECT_EQ(ui.shown.back().text, "Unknown Size  0,00 Kb");
  EXPECT_EQ(view.redrawn, 0);
  // Removing the image clears the path and leaves iso_loaded.xml with no entries.
  cat.RemoveImage(tool, CatalogueTab::Antivirus);
  EXPECT_EQ(tool->GetPathIso(), "");
  EXPECT_EQ(ReadListFile(Pf("CFG/iso_loaded.xml")).size(), 0u);
}

TEST_F(ImageAssignTest, DroppedFilesMatchCatalogueNames) {
  WriteFile(Pf("drop/zz-2.img"), "z");
  ui.answers = {MsgAnswer::Ok, MsgAnswer::Yes};  // the format message, then the question
  // Only zz-2.img, which fits av-2's zz-*.img, leads to a question; TOOL.ISO gets the format
  // message and unknown.iso shows nothing.
  cat.DropFiles({Pf("drop/TOOL.ISO"), Pf("drop/unknown.iso"), Pf("drop/zz-2.img")});
  ASSERT_EQ(ui.shown.size(), 2u);
  EXPECT_EQ(ui.shown[0].text, "Incorrect file format: " + Pf("drop/TOOL.ISO"));
  EXPECT_EQ(ui.shown[1].title, "Path ISO");
  EXPECT_EQ(ui.shown[1].text, "Do you want add ISO of Other ?");
  auto other = cat.FindItem("av-2");
  EXPECT_EQ(other->GetPathIso(), Pf("drop/"));
  EXPECT_EQ(other->GetIsoVersion(), "9");
  // A dropped file that fits the catalogue name stores no Select choice, so ISO-Name.ini is never
  // created.
  EXPECT_FALSE(Exists(Pf("CFG/ISO-Name.ini")));
  EXPECT_EQ(ReadListFile(Pf("CFG/iso_loaded.xml")).size(), 1u);
}

TEST_F(ImageAssignTest, UsefulSoftwareDialogFilters) {
  auto s = std::make_shared<Software>();
  s->SetCatalogueFile("ZAM_SOF_my.xml");
  s->SetNameISO("tool.img");
  // A ZAM_SOF_ catalogue item with a plain name gets four filters, with selected_filter 2.
  ImageDialogSpec spec = BuildImageDialog(*s, "/iso");
  ASSERT_EQ(spec.filters.size(), 4u);
  EXPECT_EQ(spec.selected_filter, 2u);
  EXPECT_EQ(spec.folder, "/iso");
  s->SetNameISO("*.iso");
  s->SetCatalogueFile("ZAM_AVR.xml");
  // An antivirus item named *.iso proposes no name and gets only two filters.
  spec = BuildImageDialog(*s, "/iso");
  EXPECT_EQ(spec.proposed_name, "");
  EXPECT_EQ(spec.filters.size(), 2u);
}

}  // namespace
}  // namespace velno::test
