/*
 * Exercises ExtraContent against a real extra.ini in the fixture's program folder. Each test
 * writes or edits the INI, calls Load or an add, remove or reset method, then checks both the file
 * on disk and the entry lists the object rebuilds. The dialogs the methods open take queued texts
 * from ui.texts and answers from ui.answers, in order, and each one is recorded in ui.shown. So
 * the queues must follow the order in which the dialogs appear. The two callbacks given to
 * ExtraContent are counted in refreshes and collected in status, which shows which operations ask
 * for a refresh or report a status line.
 */
#include <gtest/gtest.h>

#include "catalogue/extra_content.h"
#include "catalogue_fixture.h"
#include "core/ini.h"

namespace velno::test {
namespace {

class ExtraContentTest : public CatalogueTest {
 protected:
  // Opens a fresh IniFile on every call, so each check reads the file as it now stands on disk.
  IniFile Ini() { return IniFile(Pf("CFG/extra.ini")); }
  // Reduces entries to their captions so a whole list compares in one EXPECT_EQ.
  std::vector<std::string> Captions(const std::vector<ExtraMenuEntry>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.caption);
    return out;
  }
  // refreshes and status are declared above extra, so both are built before the callbacks that
  // capture this are handed over; refreshes counts calls of the first callback and status gathers
  // each text passed to the second.
  int refreshes = 0;
  std::vector<std::string> status;
  ExtraContent extra{[this] { ++refreshes; }, [this](const std::string& s) { status.push_back(s); }};
};

TEST_F(ExtraContentTest, LoadMirrorsTheFile) {
  // Personal_folder holds '|'-separated paths: the expected folders show the blank before /data/b
  // dropped and the empty pieces after it skipped. Second-partition sections follow the [Extra]
  // entries as 'source | destination', and both index 0 and index 500 load. Item_Menu_2 is absent,
  // so Item_Menu_3 is expected not to load: numbering stops at the first gap.
  WriteFile(Pf("CFG/extra.ini"),
            "[Extra]\nPersonal_folder=/data/a| /data/b||\npersonal_files=/f/1\nmenu_grub4dos=/m.lst\n"
            "[Extra2pFolder0]\nPersonal_folder=/big\nDestination_folder=/dst/\n"
            "[Extra2pFile500]\nPersonal_file=/one\nDestination_file=/d2/\n"
            "[Item_Menu_0]\nitem_name=A\n[Item_Menu_1]\nitem_name=B\n[Item_Menu_3]\nitem_name=after a gap\n");
  extra.Load();
  EXPECT_EQ(Captions(extra.FolderEntries()), (std::vector<std::string>{"/data/a", "/data/b", "/big | /dst/"}));
  EXPECT_EQ(Captions(extra.FileEntries()), (std::vector<std::string>{"/f/1", "/one | /d2/"}));
  EXPECT_EQ(Captions(extra.ItemMenuEntries()), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(extra.FolderEntries()[0].hint, "Click to remove folder /data/a");
  EXPECT_EQ(extra.ItemMenuEntries()[1].hint, "Click to remove item B");
  // menu_grub4dos alone enables the menu reset, and the personal entries enable the files reset.
  EXPECT_TRUE(extra.ResetMenuEnabled());
  EXPECT_TRUE(extra.ResetFilesEnabled());
}

TEST_F(ExtraContentTest, AddAndRemovePersonalFolders) {
  Ini().WriteString("Extra", "Personal_folder", "/data/a|/data/b");
  extra.Load();
  // Each AddPersonalFolder takes the next queued text as the chosen folder: first /data/a, which
  // is already listed, then /data/c.
  ui.texts = {"/data/a", "/data/c"};
  extra.AddPersonalFolder();  // already listed: nothing added
  EXPECT_EQ(refreshes, 0);
  extra.AddPersonalFolder();
  // The new folder is appended with the same '|' separator, and only this second call triggers the
  // refresh callback.
  EXPECT_EQ(Ini().ReadString("Extra", "Personal_folder"), "/data/a|/data/b|/data/c");
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(ui.shown[0].what, "folder");
  EXPECT_EQ(ui.shown[0].title, "Choose Extra folder");
  EXPECT_EQ(ui.shown[0].text, "/data");  // the folder of the list's last element

  // One answer per confirmation: Yes for the three folder removals, then No for the file removal
  // further down.
  ui.answers = {MsgAnswer::Yes, MsgAnswer::Yes, MsgAnswer::Yes, MsgAnswer::No};
  extra.RemovePersonalFolder("/data/b");
  EXPECT_EQ(Ini().ReadString("Extra", "Personal_folder"), "/data/a|/data/c");
  extra.RemovePersonalFolder("/data/a");
  extra.RemovePersonalFolder("/data/c");
  // Removing the last folder deletes the key instead of leaving it empty, and with no personal
  // entry left the files reset is disabled.
  EXPECT_FALSE(Ini().ValueExists("Extra", "Personal_folder"));
  EXPECT_FALSE(extra.ResetFilesEnabled());
  EXPECT_TRUE(extra.FolderEntries().empty());
  // Answered No: nothing changes.
  Ini().WriteString("Extra", "personal_files", "/x");
  extra.RemovePersonalFile("/x");
  EXPECT_EQ(Ini().ReadString("Extra", "personal_files"), "/x");
  EXPECT_EQ(ui.shown.back().title, "Remove /x");
  EXPECT_EQ(ui.shown.back().text, "Do you want to delete /x?");
}

TEST_F(ExtraContentTest, CustomEntriesStayNumberedWithoutGaps) {
  // Each AddExtraItemMenu writes the next Item_Menu_N section and returns N, so after three adds
  // the fourth gets 3.
  for (const char* n : {"A", "B", "C"}) AddExtraItemMenu({n, "/boot/grub.exe", "APPEND --config-file=\""});
  EXPECT_EQ(AddExtraItemMenu({"A", "k", "a"}), 3);  // names need not be unique
  extra.RebuildItemMenu();
  EXPECT_EQ(Captions(extra.ItemMenuEntries()), (std::vector<std::string>{"A", "B", "C", "A"}));
  ui.answers = {MsgAnswer::Yes};
  // Removing B from the middle shifts C and the second A down one number, so sections stay 0 to 2
  // and Item_Menu_3 disappears; kernel and append values move with their names.
  extra.RemoveItemMenu("B");
  const auto items = ReadExtraItemMenus();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].name, "A");
  EXPECT_EQ(items[1].name, "C");
  EXPECT_EQ(items[1].kernel, "/boot/grub.exe");
  EXPECT_EQ(items[1].append, "APPEND --config-file=\"");
  EXPECT_FALSE(Ini().SectionExists("Item_Menu_3"));
  EXPECT_EQ(Captions(extra.ItemMenuEntries()), (std::vector<std::string>{"A", "C", "A"}));
  // Neither adding nor removing item menus calls the refresh callback.
  EXPECT_EQ(refreshes, 0);
}

TEST_F(ExtraContentTest, ResetClearsEverySecondPartitionSectionFromZero) {
  // Extra2pFile0 and Extra2pFolder0 cover index zero and Extra2pFolder500 a high index; the reset
  // must remove all three.
  WriteFile(Pf("CFG/extra.ini"),
            "[Extra]\nmenu_isolinux=/m.cfg\npersonal_files=/f\n"
            "[Extra2pFile0]\nPersonal_file=/zero\nDestination_file=/d/\n"
            "[Extra2pFolder0]\nPersonal_folder=/zf\nDestination_folder=/d/\n"
            "[Extra2pFolder500]\nPersonal_folder=/last\nDestination_folder=/d/\n"
            "[Item_Menu_0]\nitem_name=kept\n");
  extra.Load();
  extra.ResetPersonalFiles();
  IniFile ini = Ini();
  // Only the item menu section survives: the whole [Extra] section goes, menu_isolinux with it.
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"Item_Menu_0"}));
  EXPECT_TRUE(extra.FileEntries().empty());
  EXPECT_FALSE(extra.ResetFilesEnabled());
  EXPECT_TRUE(extra.ResetMenuEnabled());  // keeps its state
  // One reset gives exactly one status line and one refresh.
  EXPECT_EQ(status, (std::vector<std::string>{"Extra personal files/folders removed"}));
  EXPECT_EQ(refreshes, 1);
}

TEST_F(ExtraContentTest, SecondPartitionEntriesAreRemovedByCaption) {
  WriteFile(Pf("CFG/extra.ini"),
            "[Extra2pFile0]\nPersonal_file=/p/file\nDestination_file=/dst/\n"
            "[Extra2pFolder7]\nPersonal_folder=/p/dir\nDestination_folder=/dst/\n");
  extra.Load();
  ui.answers = {MsgAnswer::Yes, MsgAnswer::Yes};
  // Entries are found by the 'source | destination' caption shown in the lists, not by their
  // section numbers 0 and 7; each removal takes one Yes.
  extra.RemoveSecondPartition("/p/file | /dst/");
  extra.RemoveSecondPartition("/p/dir | /dst/");
  EXPECT_TRUE(Ini().ReadSections().empty());
  EXPECT_TRUE(extra.FileEntries().empty());
  EXPECT_TRUE(extra.FolderEntries().empty());
}

TEST_F(ExtraContentTest, MenuFilesAndTheirReset) {
  // The two texts feed the dialogs in order: the menu file first, then the extra folder picked
  // after the Yes.
  ui.texts = {Pf("menus/my.cfg"), Pf("extra-dir")};
  ui.answers = {MsgAnswer::Yes};  // ... and add a customised folder
  extra.LoadMenuIsolinux();
  EXPECT_EQ(Ini().ReadString("Extra", "menu_isolinux"), Pf("menus/my.cfg"));
  EXPECT_EQ(Ini().ReadString("Extra", "Personal_folder"), Pf("extra-dir"));
  EXPECT_EQ(ui.shown[0].title, "Load menu isolinux");
  EXPECT_EQ(ui.shown[0].text, dir_.path().substr(0, dir_.path().rfind('/')));  // the program folder's parent
  EXPECT_EQ(ui.shown[1].text, "Do you want add a customized folder?");
  EXPECT_TRUE(extra.ResetMenuEnabled());
  Ini().WriteString("Extra", "menu_grub4dos", "/g.lst");
  // ResetExtraMenu clears both menu keys, isolinux and grub4dos, and reports a single status line.
  extra.ResetExtraMenu();
  EXPECT_FALSE(Ini().ValueExists("Extra", "menu_isolinux"));
  EXPECT_FALSE(Ini().ValueExists("Extra", "menu_grub4dos"));
  EXPECT_FALSE(extra.ResetMenuEnabled());
  EXPECT_EQ(status, (std::vector<std::string>{"Extra menu removed"}));
}

TEST_F(ExtraContentTest, PersonalExtraSizeCountsWhatExists) {
  // With no extra.ini the size is zero.
  EXPECT_EQ(PersonalExtraSize(), 0);
  WriteFile(Pf("p/f1"), std::string(10, 'a'));
  WriteFile(Pf("p/dir/x"), std::string(20, 'a'));
  WriteFile(Pf("p/dir/sub/y"), std::string(30, 'a'));
  WriteFile(Pf("p/second"), std::string(40, 'a'));
  WriteFile(Pf("p/tree2/z"), std::string(50, 'a'));
  // Expected 150 = 10 (f1) + 20 + 30 (p/dir with its nested sub/y) + 40 (Extra2pFile0) + 50
  // (Extra2pFolder500); /missing and /missing-dir add nothing.
  WriteFile(Pf("CFG/extra.ini"), "[Extra]\npersonal_files=" + Pf("p/f1") + "|/missing\nPersonal_folder=" +
                                     Pf("p/dir") + "|/missing-dir\n[Extra2pFile0]\nPersonal_file=" + Pf("p/second") +
                                     "\n[Extra2pFolder500]\nPersonal_folder=" + Pf("p/tree2") + "\n");
  EXPECT_EQ(PersonalExtraSize(), 150);
  // A folder listed among the files is copied as a tree once the folders' key
  // exists, so it counts then (and only then).
  WriteFile(Pf("p/listed/w"), std::string(7, 'a'));
  WriteFile(Pf("CFG/extra.ini"), "[Extra]\npersonal_files=" + Pf("p/f1") + "|" + Pf("p/listed") + "\n");
  // Without a Personal_folder key, p/listed counts nothing, leaving only f1's 10 bytes.
  EXPECT_EQ(PersonalExtraSize(), 10);
  WriteFile(Pf("CFG/extra.ini"),
            "[Extra]\npersonal_files=" + Pf("p/f1") + "|" + Pf("p/listed") + "\nPersonal_folder=" + Pf("p/dir") + "\n");
  // Here 50 is p/dir's own tree (20 + 30), and 7 is p/listed, now counted as a tree.
  EXPECT_EQ(PersonalExtraSize(), 10 + 7 + 50);
}

}  // namespace
}  // namespace velno::test
