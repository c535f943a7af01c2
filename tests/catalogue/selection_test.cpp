/*
 * Drives the catalogue's selection logic through fake host and view objects that record every call
 * and answer. SetUp writes small catalogues, image files of known sizes and an image store that
 * points at them, then loads the catalogues, so each test starts with known items and sizes.
 * Ticking and unticking are checked through three things kept in step: SelectionSize and
 * MissingSize, the saved selection file charger.xml read back entry by entry, and the display the
 * view last received. Persistence, missing images, saved lists, EFI, look-up and the Windows
 * checks use the same setup.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "catalogue/catalogue.h"
#include "catalogue/list_files.h"
#include "catalogue_fixture.h"
#include "core/helpers.h"
#include "core/ini.h"
#include "core/settings.h"

namespace velno::test {
namespace {

namespace fs = std::filesystem;

// The XML declaration put in front of each catalogue written here.
constexpr const char* kDecl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

// Stands in for the dialogs and the drive. AskPersistence plays the persistence dialog by writing
// `persistence_line` to CFG/persistence.txt, which the catalogue then reads.
struct FakeHost : SelectionHost {
  // Left empty, this means no drive is chosen, and the colour stays Default.
  std::optional<double> free_space;
  std::string persistence_line;  // written by the "dialog" when not empty
  std::vector<std::string> persistence_asked, downloads;
  void AskPersistence(const SoftwarePtr& item) override {
    persistence_asked.push_back(item->GetID());
    if (!persistence_line.empty()) WriteFile(ProgramFolder + "/CFG/persistence.txt", persistence_line);
  }
  std::optional<double> ChosenDriveFreeSpace() override { return free_space; }
  // Records the ID, with "/ask" added when the download should ask first.
  void QueueDownload(const SoftwarePtr& item, bool ask) override {
    downloads.push_back(item->GetID() + (ask ? "/ask" : ""));
  }
};

// Keeps only the last display shown, so checks read the state after the latest change.
struct FakeView : CatalogueView {
  SelectionDisplay last;
  std::vector<std::string> checked;  // "tab:ID"
  std::vector<std::pair<CatalogueTab, bool>> loaded;
  int uncheck_all = 0;
  void ShowSelection(const SelectionDisplay& d) override { last = d; }
  void SetRowChecked(CatalogueTab tab, const SoftwarePtr& item, bool on) override {
    // Only ticks are recorded, as "tab:ID" with the tab's number: Antivirus shows as 0 and utility
    // as 1.
    if (on) checked.push_back(std::to_string(static_cast<int>(tab)) + ":" + item->GetID());
  }
  void UncheckAllRows() override { ++uncheck_all; }
  void TabLoaded(CatalogueTab tab, bool refill) override { loaded.emplace_back(tab, refill); }
};

class SelectionTest : public CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    WriteCfg("ZAM_DER.xml", std::string(kDecl) +
                                "<derivate date=\"2024-01-01-00:00\"><software name=\"Persistent Live\" supporto=\"l\">"
                                "<regole><regola name=\"CreaPersistenza\">" + Enc("casper-rw") + "</regola></regole>"
                                "</software></derivate>");
    WriteCfg("ZAM_AVR.xml", std::string(kDecl) +
                                "<antivirus date=\"2024-02-03-04:05\">"
                                "<software ID=\"av-1\" name=\"Scanner\" nameISO=\"scan.iso\" supporto=\"l\">"
                                "<infos><info name=\"Categoria\">backup tools</info></infos></software>"
                                "<software ID=\"av-2\" name=\"Live Scan\" nameISO=\"live.iso\" derivata=\"Persistent Live\">"
                                "<infos><info name=\"Categoria\">backup</info><info name=\"LinkDownload\">http://x/l.iso</info>"
                                "</infos></software>"
                                "<software ID=\"av-3\" name=\"No Image\" nameISO=\"none.iso\" supporto=\"l\"/>"
                                "<software ID=\"dup\" name=\"Twin\" nameISO=\"t1.iso\" supporto=\"l\"/>"
                                "<software ID=\"dup-2\" name=\"Twin\" nameISO=\"t2.iso\" supporto=\"l\"/>"
                                "</antivirus>");
    WriteCfg("ZAM_UTI.xml", std::string(kDecl) +
                                "<utility><software ID=\"ut-1\" name=\"Partition Tool\" nameISO=\"part.iso\" supporto=\"l\">"
                                "<infos><info name=\"Categoria\">Backup</info></infos></software></utility>");
    WriteCfg("ZAM_LNX.xml", std::string(kDecl) + "<linux/>");
    WriteCfg("ZAM_EXT.xml", std::string(kDecl) + "<extra><software ID=\"av-1\" name=\"Extra Copy\"/></extra>");
    WriteCfg("ZAM_SOF.xml", std::string(kDecl) +
                                "<softeng><software ID=\"sof-1\" name=\"Disk Editor\" nameFile=\"de.exe\"/></softeng>");
    // Image sizes the totals are checked against: scan 1000, live 3000, part 500, t1 10, t2 20.
    // none.iso is never written.
    for (const auto& [name, size] : std::vector<std::pair<std::string, size_t>>{
             {"scan.iso", 1000}, {"live.iso", 3000}, {"part.iso", 500}, {"t1.iso", 10}, {"t2.iso", 20}})
      WriteFile(Pf("img/" + name), std::string(size, 'x'));
    // The image store maps five IDs to their file and folder. av-3 and sof-1 have no entry, which
    // is what makes their ticks fail later.
    std::string store = std::string(kDecl) + "<ISOs>";
    for (const auto& [id, file] : std::vector<std::pair<std::string, std::string>>{
             {"av-1", "scan.iso"}, {"av-2", "live.iso"}, {"ut-1", "part.iso"}, {"dup", "t1.iso"}, {"dup-2", "t2.iso"}})
      store += "<software ID=\"" + id + "\"><nameIso>" + file + "</nameIso><pathIso>" + Pf("img/") +
               "</pathIso><version>1</version></software>";
    WriteCfg("iso_loaded.xml", store + "</ISOs>");
    // Loading here means each test finds items by ID without loading again.
    cat.LoadCatalogues();
  }
  SoftwarePtr Get(const std::string& id) { return cat.FindItem(id); }
  std::vector<std::string> ChargerIds() {
    std::vector<std::string> ids;
    // Each saved entry is reduced to "ID=size", so a check covers both which items are saved and
    // their order.
    for (const auto& e : ReadListFile(Pf("CFG/charger.xml"))) ids.push_back(e.id + "=" + e.size);
    return ids;
  }

  FakeHost host;
  FakeView view;
  // Must be declared after host and view: members are built in declaration order, and the
  // catalogue is given their addresses.
  Catalogue cat{&host, &view};
};

// Ticking av-1 (1000) and ut-1 (500) adds 1500 to both totals, because neither image is on the
// drive yet.
TEST_F(SelectionTest, TickAndUntickKeepTotalsFileAndCountersInStep) {
  EXPECT_TRUE(cat.ItemChecked(Get("av-1"), true));
  EXPECT_TRUE(cat.ItemChecked(Get("ut-1"), true));
  EXPECT_EQ(cat.SelectionSize, kBaseSize + 1500);
  EXPECT_EQ(cat.MissingSize, kBaseSize + 1500);
  ASSERT_EQ(cat.Selection.size(), 2u);
  // The selection holds copies, so changing a catalogue item later does not change what was
  // selected.
  EXPECT_NE(cat.Selection[0].get(), Get("av-1").get());  // a copy
  EXPECT_EQ(ChargerIds(), (std::vector<std::string>{"av-1=1000", "ut-1=500"}));
  EXPECT_EQ(view.last.av, 1);
  EXPECT_EQ(view.last.ut, 1);
  EXPECT_EQ(view.last.selected, 2u);
  EXPECT_EQ(view.last.space_caption, FormatByteSize(kBaseSize + 1500));
  EXPECT_EQ(view.last.space_colour, SpaceColour::Default);  // no drive chosen

  EXPECT_FALSE(cat.ItemChecked(Get("av-1"), false));
  EXPECT_EQ(cat.SelectionSize, kBaseSize + 500);
  EXPECT_EQ(ChargerIds(), (std::vector<std::string>{"ut-1=500"}));
  EXPECT_EQ(view.last.av, 0);
  EXPECT_TRUE(ui.shown.empty());
}

// An image already on the drive still counts toward the space needed but not toward the bytes to
// copy.
TEST_F(SelectionTest, ItemAlreadyOnTheDriveAddsToTheNeedButNotToTheMissingBytes) {
  Get("ut-1")->SetInstalled(true);
  cat.ItemChecked(Get("ut-1"), true);
  EXPECT_EQ(cat.SelectionSize, kBaseSize + 500);
  EXPECT_EQ(cat.MissingSize, kBaseSize);
}

// The 100-byte file listed in extra.ini is added to the need: base + 500 + 100. A free space equal
// to the need is Green, one byte less is Red, and no drive is Default.
TEST_F(SelectionTest, SpaceColourComparesFreeSpaceWithPersonalAndMissingBytes) {
  WriteFile(Pf("personal/a.txt"), std::string(100, 'p'));
  IniFile(Pf("CFG/extra.ini")).WriteString("Extra", "personal_files", Pf("personal/a.txt"));
  cat.ItemChecked(Get("ut-1"), true);
  const double need = static_cast<double>(kBaseSize + 500 + 100);
  const std::pair<std::optional<double>, SpaceColour> cases[] = {
      {need, SpaceColour::Green}, {need - 1, SpaceColour::Red}, {std::nullopt, SpaceColour::Default}};
  for (const auto& [free, colour] : cases) {
    host.free_space = free;
    EXPECT_EQ(cat.Display().space_colour, colour);
  }
  EXPECT_EQ(cat.Display().space_caption, FormatByteSize(kBaseSize + 500 + 100));
}

TEST_F(SelectionTest, PersistenceQuestionAnsweredYesTakesTheDialogsSize) {
  // Only lines for av-2 matter: the "other" line is skipped and 512 is taken, with the trailing 1
  // setting overwrite.
  host.persistence_line = "other|1|1\nav-2|512|1\nav-2|bad\n";
  ui.answers = {MsgAnswer::Yes};
  EXPECT_TRUE(cat.ItemChecked(Get("av-2"), true));
  EXPECT_EQ(host.persistence_asked, (std::vector<std::string>{"av-2"}));
  ASSERT_EQ(ui.shown.size(), 2u);
  EXPECT_EQ(ui.shown[0].title, "Use persistence");
  EXPECT_EQ(ui.shown[0].text, "Do you want add persistence file to Live Scan?");
  EXPECT_EQ(ui.shown[1].title, "Info");
  EXPECT_EQ(ui.shown[1].text.rfind("ISO Live Scan selected,", 0), 0u);
  // The dialog's file is read and then deleted, so it cannot feed a later tick.
  EXPECT_FALSE(Exists(Pf("CFG/persistence.txt")));
  // The persistence size is in megabytes: 512 × 1048576 = 536870912 is added on top of the
  // 3000-byte image.
  EXPECT_EQ(cat.SelectionSize, kBaseSize + 3000 + 536870912);
  EXPECT_EQ(cat.Selection[0]->GetPersistence(), "512");
  EXPECT_TRUE(cat.Selection[0]->GetOverwrite());
  const auto entries = ReadListFile(Pf("CFG/charger.xml"));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].persistence, "512");
  EXPECT_EQ(entries[0].size, "3000");

  // Unticking clears the catalogue item's persistence and takes both sizes off.
  cat.ItemChecked(Get("av-2"), false);
  // Back to kBaseSize: unticking takes off both the 3000 bytes and the 536870912.
  EXPECT_EQ(cat.SelectionSize, kBaseSize);
  EXPECT_EQ(Get("av-2")->GetPersistence(), "");
}

// Answering No skips the size dialog but still shows the Info box. With the Persistence setting
// off, neither box appears.
TEST_F(SelectionTest, PersistenceQuestionAnsweredNoOrSwitchedOff) {
  ui.answers = {MsgAnswer::No};
  cat.ItemChecked(Get("av-2"), true);
  EXPECT_TRUE(host.persistence_asked.empty());
  EXPECT_EQ(ui.shown.size(), 2u);  // the question and the Info box
  EXPECT_EQ(cat.SelectionSize, kBaseSize + 3000);
  cat.ItemChecked(Get("av-2"), false);

  WriteSettingBool("USB", "Persistence", false);
  ui.shown.clear();
  cat.ItemChecked(Get("av-2"), true);
  EXPECT_TRUE(ui.shown.empty());  // no question, no Info box
}

// A tick that fails returns false and leaves the totals, the saved file and the count as they
// were.
TEST_F(SelectionTest, TickWithoutImageIsTakenBack) {
  cat.ItemChecked(Get("ut-1"), true);
  const SelectionDisplay before = view.last;
  // With a download link: the download is offered, nothing else is shown.
  auto live = Get("av-2");
  live->SetPathIso("");
  EXPECT_FALSE(cat.ItemChecked(live, true));
  EXPECT_EQ(host.downloads, (std::vector<std::string>{"av-2/ask"}));
  EXPECT_TRUE(ui.shown.empty());
  EXPECT_EQ(ChargerIds(), (std::vector<std::string>{"ut-1=500"}));
  EXPECT_EQ(view.last.selected, before.selected);

  // Without a link: a message that tells why.
  EXPECT_FALSE(cat.ItemChecked(Get("av-3"), true));
  ASSERT_EQ(ui.shown.size(), 1u);
  EXPECT_EQ(ui.shown[0].text, "No Image --> ISO ISO NOT ASSIGNED\nPlease select or download your ISO");
  // sof-1 has no image store entry, so its message differs from av-3's, and an empty item is
  // refused without any box.
  EXPECT_FALSE(cat.ItemChecked(Get("sof-1"), true));
  EXPECT_EQ(ui.shown[1].text, "ISO NOT IMPORTED");
  auto orphan = std::make_shared<Software>();
  EXPECT_FALSE(cat.ItemChecked(orphan, true));
  EXPECT_EQ(ui.shown.size(), 2u);
  EXPECT_EQ(cat.SelectionSize, kBaseSize + 500);
}

// Two copies of an item with persistence "2" count 2 × (500 + 2097152). Unticking removes both
// images (1000) but only one persistence, leaving 2097152 over kBaseSize.
TEST_F(SelectionTest, UntickRemovesEveryCopyPersistenceOnlyOnce) {
  auto item = Get("ut-1");
  item->SetPersistence("2");
  cat.Selection.push_back(CloneSoftware(*item));
  cat.Selection.push_back(CloneSoftware(*item));
  cat.SelectionSize = kBaseSize + 2 * (500 + 2 * 1048576);
  cat.ItemChecked(item, false);
  EXPECT_TRUE(cat.Selection.empty());
  EXPECT_EQ(cat.SelectionSize, kBaseSize + 2 * 1048576);
}

TEST_F(SelectionTest, SavedSelectionIsRestoredAtStart) {
  auto a = Get("av-1");
  auto u = Get("ut-1");
  u->SetPersistence("1024");
  // The entries are written while ut-1 carries "1024", so the saved file holds that persistence
  // even after it is cleared.
  AddListEntry(Pf("CFG/charger.xml"), *a, 1000);
  AddListEntry(Pf("CFG/charger.xml"), *u, 500);
  AddListEntry(Pf("CFG/charger.xml"), *Get("dup"), 10);
  u->SetPersistence("");
  const std::string stored = ReadFile(Pf("CFG/charger.xml"));
  Get("av-1")->SetInstalled(true);  // cleared again by the look-up

  // Restoring looks each saved name up in its tab, ticks the rows and adds copies: "Twin" matches
  // dup and dup-2 here, so four items come back.
  cat.LoadSelectionList(Pf("CFG/charger.xml"));
  // "Twin" names two items of the tab: both are ticked and copied.
  EXPECT_EQ(view.checked, (std::vector<std::string>{"0:av-1", "1:ut-1", "0:dup", "0:dup-2"}));
  ASSERT_EQ(cat.Selection.size(), 4u);
  // 1024 MB of persistence is 1073741824 bytes. The total is 1000 + 500 + 1073741824 + 10 + 20,
  // and MissingSize is the same because the look-up clears the installed flag.
  EXPECT_EQ(cat.SelectionSize, kBaseSize + 1000 + 500 + 1073741824 + 10 + 20);
  EXPECT_EQ(cat.MissingSize, cat.SelectionSize);
  EXPECT_EQ(Get("ut-1")->GetPersistence(), "1024");
  EXPECT_EQ(ReadFile(Pf("CFG/charger.xml")), stored);  // untouched

  // Persistence offered no more: the entry loads without it.
  WriteSettingBool("USB", "Persistence", false);
  // The same file loaded again with persistence switched off drops only the 1073741824.
  cat.LoadSelectionList(Pf("CFG/charger.xml"));
  EXPECT_EQ(cat.SelectionSize, kBaseSize + 1000 + 500 + 10 + 20);
}

// ui.texts gives the path each file dialog returns, and each dialog takes one, so it is set again
// before loading.
TEST_F(SelectionTest, LoadingASavedListRebuildsTheSavedSelection) {
  cat.ItemChecked(Get("av-1"), true);
  cat.ItemChecked(Get("ut-1"), true);
  Get("av-1")->SetPersistence("");
  ui.texts = {Pf("lists/mine.xml")};
  cat.SaveSelectedList();
  EXPECT_EQ(ReadSettingString("File", "ListFolder"), Pf("lists"));
  fs::remove(Pf("img/scan.iso"));  // gone since: skipped, and not recorded

  ui.texts = {Pf("lists/mine.xml")};
  // Loading a list first unticks every row, then re-selects only entries whose image still exists,
  // and rewrites charger.xml to match.
  cat.LoadSelectedList();
  EXPECT_EQ(view.uncheck_all, 1);
  ASSERT_EQ(cat.Selection.size(), 1u);
  EXPECT_EQ(cat.Selection[0]->GetID(), "ut-1");
  EXPECT_EQ(ChargerIds(), (std::vector<std::string>{"ut-1=500"}));
  EXPECT_EQ(ui.shown[0].what, "save");
  EXPECT_EQ(ui.shown[0].title, "Save Selected Images");
  EXPECT_EQ(ui.shown[1].title, "Load Selected Images");
  EXPECT_EQ(ui.proposed_names, (std::vector<std::string>{"selected.xml", "selected.xml"}));

  // Cancelled dialogs change nothing; an empty selection opens no dialog.
  cat.LoadSelectedList();
  EXPECT_EQ(cat.Selection.size(), 1u);
  cat.DeselectAll();
  ui.shown.clear();
  cat.SaveSelectedList();
  EXPECT_TRUE(ui.shown.empty());
}

// A file picked to load that is no saved list (another program's file, a
// list saved with another key, a picture) is left where and as it is.
TEST_F(SelectionTest, APickedFileThatIsNoSavedListIsNeverRenamed) {
  fs::create_directories(Pf("lists"));
  const std::pair<const char*, std::string> cases[] = {
      {"notes.xml", "0123456789ABCDEF0123456789ABCDEF\n"},  // deciphers to nothing usable
      {"empty.xml", ""},
      {"photo.xml", "\x89PNG\r\n\x1a\n"},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    const std::string picked = Pf("lists/") + name;
    WriteFile(picked, content);
    ui.shown.clear();
    ui.texts = {picked};
    cat.LoadSelectedList();
    EXPECT_TRUE(cat.Selection.empty());
    EXPECT_EQ(ReadFile(picked), content);
    ASSERT_EQ(ui.shown.size(), 2u);  // the open dialog, then the box
    EXPECT_EQ(ui.shown[1].text, "File " + picked + " is not a list saved by VELNO.");
  }
  for (const auto& e : fs::directory_iterator(Pf("lists")))
    EXPECT_EQ(e.path().filename().string().find(".damaged-"), std::string::npos) << e.path();
  EXPECT_NE(TodaysLog().find("File " + Pf("lists/notes.xml") + " is not a saved list"), std::string::npos);
}

// With part.iso removed, av-1, av-2, dup and dup-2 are the four store entries whose image exists.
TEST_F(SelectionTest, SelectAllDeselectAllAndReset) {
  fs::remove(Pf("img/part.iso"));
  cat.SelectAll();  // every item with a store entry whose image exists
  EXPECT_EQ(cat.Selection.size(), 4u);
  EXPECT_EQ(ChargerIds().size(), 4u);
  // Deselecting removes charger.xml and brings both totals back to kBaseSize.
  cat.DeselectAll();
  EXPECT_TRUE(cat.Selection.empty());
  EXPECT_EQ(cat.SelectionSize, kBaseSize);
  EXPECT_EQ(cat.MissingSize, kBaseSize);
  EXPECT_FALSE(Exists(Pf("CFG/charger.xml")));
  EXPECT_EQ(view.last.selected, 0u);

  // Without an image store "Select all" leaves nothing selected.
  cat.ItemChecked(Get("ut-1"), true);
  // Without the store file, SelectAll drops what was ticked and selects nothing.
  fs::remove(Pf("CFG/iso_loaded.xml"));
  cat.SelectAll();
  EXPECT_TRUE(cat.Selection.empty());

  cat.ItemChecked(Get("av-1"), true);
  cat.SetEfiMenu(true);
  // ResetSelection empties the selection and takes the base for the current EFI state.
  cat.ResetSelection();
  EXPECT_TRUE(cat.Selection.empty());
  EXPECT_EQ(cat.SelectionSize, kBaseSizeEfi);
  EXPECT_FALSE(Exists(Pf("CFG/charger.xml")));
}

// Both totals change with the EFI switch, and setting the state it already has is a no-op.
TEST_F(SelectionTest, EfiMenuMovesBothTotals) {
  cat.SetEfiMenu(true);
  cat.LoadSelectionList(Pf("CFG/charger.xml"));
  EXPECT_EQ(cat.SelectionSize, 39583744);
  cat.SwitchEfiMenu(false);
  EXPECT_EQ(cat.SelectionSize, 14696448);
  EXPECT_EQ(cat.MissingSize, 14696448);
  cat.SwitchEfiMenu(false);  // no change
  EXPECT_EQ(cat.SelectionSize, 14696448);
}

TEST_F(SelectionTest, DamagedSavedSelectionAtStartIsMovedAsideAndStartGoesOn) {
  // A ciphered line that deciphers to nothing usable.
  WriteFile(Pf("CFG/charger.xml"), "0123456789ABCDEF0123456789ABCDEF\n");  // deciphers to nothing usable
  // A fresh catalogue, so the damaged file is met on a first load of the selection, as at program
  // start.
  Catalogue fresh(&host, &view);
  fresh.LoadCatalogues();
  fresh.LoadSelectionList(Pf("CFG/charger.xml"));
  EXPECT_TRUE(fresh.Selection.empty());
  EXPECT_EQ(fresh.SelectionSize, kBaseSize);
  EXPECT_FALSE(Exists(Pf("CFG/charger.xml")));
  ASSERT_EQ(ui.shown.size(), 1u);
  EXPECT_NE(ui.shown[0].text.find("charger.xml"), std::string::npos);
  bool aside = false;
  for (const auto& e : fs::directory_iterator(Pf("CFG")))
    aside |= e.path().filename().string().rfind("charger.xml.damaged-", 0) == 0;
  EXPECT_TRUE(aside);
  // The next tick starts a new saved selection.
  fresh.ItemChecked(fresh.FindItem("ut-1"), true);
  EXPECT_EQ(ChargerIds(), (std::vector<std::string>{"ut-1=500"}));
  // Starting a new file shows no further box.
  EXPECT_EQ(ui.shown.size(), 1u);
}

// Dates come from the catalogues' roots. The Antivirus category combo lists "Category" first, then
// the tidied names without repeats.
TEST_F(SelectionTest, TabsCategoriesDatesAndLookUp) {
  EXPECT_EQ(cat.Dates.AV, "2024-02-03 04.05");
  EXPECT_EQ(cat.Dates.DER, "2024-01-01 00.00");
  EXPECT_EQ(cat.CategoryComboEntries(CatalogueTab::Antivirus),
            (std::vector<std::string>{"Category", "Backup", "Backup Tools"}));
  EXPECT_TRUE(cat.ListaSoftWIN.empty());
  EXPECT_EQ(cat.ListaSoftEX.size(), 1u);

  // An ID in two lists: the first list wins, only its items are touched.
  Get("av-1")->SetInstalled(true);
  cat.ListaSoftEX[0]->SetInstalled(true);
  EXPECT_EQ(cat.FindCatalogueEntry("av-1"), (std::vector<std::string>{"Scanner", "ZAM_AVR.xml"}));
  EXPECT_FALSE(Get("av-1")->GetInstalled());
  EXPECT_TRUE(cat.ListaSoftEX[0]->GetInstalled());
  // An ID found nowhere gives the pair "NULL", "NULL".
  EXPECT_EQ(cat.FindCatalogueEntry("nothing"), (std::vector<std::string>{"NULL", "NULL"}));

  // The update marker keeps the category combos, except the useful software's.
  WriteFile(Pf("CFG/ForceUpdate.txt"), "");
  view.loaded.clear();
  cat.LoadAntivirusList();
  cat.LoadSoftEngList();
  EXPECT_EQ(view.loaded, (std::vector<std::pair<CatalogueTab, bool>>{{CatalogueTab::Antivirus, false},
                                                                     {CatalogueTab::SoftEng, true}}));

  // The user's useful software follows the shipped one.
  WriteCfg("ZAM_SOF_my.xml", std::string(kDecl) + "<softeng><software ID=\"s-sofmy-ISO-0\" name=\"Mine\"/></softeng>");
  cat.LoadSoftEngList();
  ASSERT_EQ(cat.ListaSoftSOF.size(), 2u);
  EXPECT_EQ(cat.ListaSoftSOF[1]->GetName(), "Mine");

  // A missing category catalogue empties its tab and says so.
  fs::remove(Pf("CFG/ZAM_LNX.xml"));
  cat.LoadLinuxList();
  ASSERT_EQ(ui.shown.size(), 1u);
  EXPECT_EQ(ui.shown[0].text, "ZAM Linux absent");
}

}  // namespace
}  // namespace velno::test

namespace velno::test {
namespace {

// The Windows list stays empty on this platform; the check is tested on a
// list filled by hand.
TEST_F(SelectionTest, WindowsChecksRefuseASecondInstallerWithoutTheCompanion) {
  // Each fake item points at part.iso, so it has an image and reaches the Windows checks, not the
  // missing-image path.
  auto win = [&](const std::string& id, const std::string& derivata) {
    auto s = std::make_shared<Software>();
    s->SetID(id);
    s->SetName("Win " + id);
    s->SetDerivata(derivata);
    s->SetCatalogueFile("ZAM_WIN.xml");
    s->SetPathIso(Pf("img/"));
    s->SetIsoFile("part.iso");
    cat.ListaSoftWIN.push_back(s);
    return s;
  };
  auto a = win("s-win-Ins-0001-01", "Windows_installer_DER");
  auto b = win("s-win-PE2-0001-01", "WindowsPE_2_DER");
  auto big1 = win("s-win-Ins-1100-01", "Other_DER");
  auto big2 = win("s-win-Ins-1100-02", "Other_DER");

  // With the companion on, installers and PE systems go together.
  EXPECT_TRUE(cat.WinVerifyCheck(a, true, true));
  EXPECT_TRUE(cat.WinVerifyCheck(b, true, true));
  EXPECT_EQ(cat.Display().win, 2);
  cat.WinVerifyCheck(b, false, true);

  WriteSettingBool(kCompanionSection, kCompanionKey, false);
  // With the companion off and a still ticked, b is refused. The last argument decides only
  // whether the box is shown.
  EXPECT_FALSE(cat.WinVerifyCheck(b, true, true));
  ASSERT_EQ(ui.shown.size(), 1u);
  EXPECT_EQ(ui.shown[0].text, "Only one ISO of Windows PE/Installer without Kestrun");
  EXPECT_FALSE(cat.WinVerifyCheck(b, true, false));  // refused without a message
  EXPECT_EQ(ui.shown.size(), 1u);

  // A large installer already on the drive refuses another, messages or not.
  big1->SetInstalled(true);
  EXPECT_FALSE(cat.WinVerifyCheck(big2, true, false));
  ASSERT_EQ(ui.shown.size(), 2u);
  EXPECT_EQ(ui.shown[1].title, "Attention please!");
  EXPECT_EQ(ui.shown[1].text.rfind("ISO: Win s-win-Ins-1100-02\n\nThis type of ISO", 0), 0u);
  EXPECT_EQ(cat.Selection.size(), 1u);
}

}  // namespace
}  // namespace velno::test
