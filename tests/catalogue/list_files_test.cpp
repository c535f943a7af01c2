/*
 * Tests the XML list files kept in CFG and next to them: charger and download lists written by
 * AddListEntry and SaveDownloadList, saved selections, and the iso_loaded.xml store that
 * ApplyLoadedISO reads back into items. It also covers catalogue deletion and renaming, Windows
 * entry numbering and ParseByteSize. Most checks compare the exact stored text, so attribute order
 * and layout are part of what is tested. ChosenListFolderTest runs both savers in a folder owned
 * by another user. It expects a link at the chosen name to be replaced, not followed, and an
 * existing file of that user to keep its owner and mode. Damaged list files are moved aside and a
 * new one is started.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "catalogue/list_files.h"
#include "catalogue_fixture.h"
#include "core/ini.h"

namespace velno::test {
namespace {

// Every stored list starts with this declaration.
constexpr const char* kDecl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

// Items default to the antivirus catalogue; their caption 'Name <id>' is what ApplyLoadedISO falls
// back to for help text.
SoftwarePtr Item(const std::string& id, const std::string& file = "ZAM_AVR.xml") {
  auto s = std::make_shared<Software>();
  s->SetID(id);
  s->SetName("Name " + id);
  s->SetCatalogueFile(file);
  return s;
}

class ListFilesTest : public CatalogueTest {};

TEST_F(ListFilesTest, AddListEntryWritesTheExactEntryOnce) {
  const std::string path = Pf("CFG/charger.xml");
  auto a = Item("s-av-1");
  a->SetPersistence("512");
  a->SetOverwrite(true);
  auto b = Item("s-ut-2", "ZAM_UTI.xml");
  // Attributes come in a fixed order: ID, Overwrite, Persistence, ZAM_XML, size. Overwrite and
  // Persistence appear only when set, and -1 is stored as given.
  AddListEntry(path, *a, 734003200);
  AddListEntry(path, *b, -1);
  AddListEntry(path, *a, 5);  // already there: unchanged, size included
  EXPECT_EQ(StoredLines(path),
            std::string(kDecl) + "\n<ISOs>\n"
            "<software ID=\"s-av-1\" Overwrite=\"1\" Persistence=\"512\" ZAM_XML=\"ZAM_AVR.xml\" size=\"734003200\"/>\n"
            "<software ID=\"s-ut-2\" ZAM_XML=\"ZAM_UTI.xml\" size=\"-1\"/>\n"
            "</ISOs>\n");
  const auto entries = ReadListFile(path);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[0].has_persistence);
  EXPECT_EQ(entries[0].persistence, "512");
  EXPECT_TRUE(entries[0].overwrite);
  EXPECT_FALSE(entries[1].has_persistence);
  EXPECT_EQ(entries[1].size, "-1");
  EXPECT_EQ(entries[1].zam_xml, "ZAM_UTI.xml");
  EXPECT_TRUE(ListFileHasEntry(path, "s-ut-2"));
  // ListFileHasEntry matches the whole ID, not a prefix.
  EXPECT_FALSE(ListFileHasEntry(path, "s-ut"));
}

TEST_F(ListFilesTest, SavedSelectionHoldsIdAndPersistenceOnlyAndRoundTrips) {
  const std::string path = dir_ / "lists/selected.xml";
  SoftwareList sel{Item("a"), Item("b")};
  sel[1]->SetPersistence("1024");
  // A saved selection drops ZAM_XML and size; an item with persistence also gets Overwrite="0".
  SaveSelectionList(path, sel);
  EXPECT_EQ(StoredLines(path), std::string(kDecl) +
                                   "\n<ISOs>\n<software ID=\"a\"/>\n"
                                   "<software ID=\"b\" Overwrite=\"0\" Persistence=\"1024\"/>\n</ISOs>\n");
  const auto entries = ReadListFile(path, KeyChoice::Probe);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, "a");
  EXPECT_EQ(entries[0].zam_xml, "");
  EXPECT_EQ(entries[1].persistence, "1024");
  EXPECT_FALSE(entries[1].overwrite);
  // An empty selection still writes the declaration, followed by an empty ISOs element.
  SaveSelectionList(path, {});
  EXPECT_EQ(StoredLines(path), std::string(kDecl) + "\n<ISOs/>\n");
}

TEST_F(ListFilesTest, RemoveListEntryRemovesOrEmptiesTheFirstMatch) {
  WriteCfg("iso_loaded.xml", std::string(kDecl) +
                                 "<ISOs>"
                                 "<software ID=\"a\"><name>Renamed</name><nameIso>a.iso</nameIso><pathIso>/i/</pathIso>"
                                 "<version>1</version></software>"
                                 "<software ID=\"b\"><nameIso>b.iso</nameIso><pathIso>/i/</pathIso></software>"
                                 "</ISOs>");
  // a carries a caption, so only its image children are emptied; b has none, so its whole element
  // goes.
  RemoveListEntry(Pf("CFG/iso_loaded.xml"), *Item("a"));
  RemoveListEntry(Pf("CFG/iso_loaded.xml"), *Item("b"));
  EXPECT_EQ(PlainCfg("iso_loaded.xml"),
            std::string(kDecl) + "<ISOs><software ID=\"a\"><name>Renamed</name><nameIso/><pathIso/><version/></software></ISOs>");
  // A missing file stays missing.
  RemoveListEntry(Pf("CFG/none.xml"), *Item("a"));
  EXPECT_FALSE(Exists(Pf("CFG/none.xml")));
}

TEST(ByteSize, ParseByteSize) {
  const std::pair<const char*, int64_t> cases[] = {
      {"1.50 Gb", 1610612736},  {"700.12 Mb", 734129029}, {"3.99 Kb", 4085}, {"12", 12},
      {"  12   b ", 12},         {"2.00 Tb", 2199023255552}, {"5 MB", 5},     {"1 Kb extra", 1},
      {"-1.50 Kb", -1536},      {"1,50 Gb", 1610612736}};  // older files may hold a decimal comma
  // Units step by 1024 and the fraction is cut: 3.99 Kb is 4085.76 bytes and becomes 4085, and
  // 700.12 Mb becomes 734129029. With MB, or a word after the unit, only the number counts.
  for (const auto& [text, bytes] : cases) EXPECT_EQ(ParseByteSize(text), bytes) << text;
  // Empty text, a non-number, mixed or doubled separators and hexadecimal all throw
  // ConversionError.
  for (const char* bad : {"", "abc Mb", "1,5.0 Mb", "1,,5 Mb", "0x10"}) EXPECT_THROW(ParseByteSize(bad), ConversionError) << bad;
}

TEST_F(ListFilesTest, SaveDownloadListExtendsAnExistingList) {
  const std::string path = dir_ / "dl.xml";
  AddListEntry(path, *Item("old"), 1);
  // An ID already listed keeps its stored size (1, not 9 Mb); new rows go through ParseByteSize,
  // and an empty size becomes 0.
  SaveDownloadList(path, {{Item("old"), "9.00 Mb"}, {Item("new", "ZAM_LNX.xml"), "1.00 Kb"}, {Item("empty"), ""}});
  const auto entries = ReadListFile(path);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].size, "1");
  EXPECT_EQ(entries[1].size, "1024");
  EXPECT_EQ(entries[2].size, "0");
  // A size that cannot be parsed throws, as ParseByteSize does.
  EXPECT_THROW(SaveDownloadList(path, {{Item("x"), "big"}}), ConversionError);
}

// A folder of nobody's where the user saves a list, and root's own list
// elsewhere: nobody lays links to root's file or folder there.
class ChosenListFolderTest : public ListFilesTest {
 protected:
  // The uid and gid given to the other user's folder, links and file.
  static constexpr uid_t kNobody = 65534;
  void SetUp() override {
    ListFilesTest::SetUp();
    // theirs_ is handed to the other user, so the saves below happen in a folder that another
    // account controls.
    ASSERT_EQ(::mkdir(theirs_.c_str(), 0755), 0);
    ASSERT_EQ(::chown(theirs_.c_str(), kNobody, kNobody), 0);
  }
  // Root's list holding "secret" in a root folder, modes as given.
  std::string RootList(mode_t folder_mode, mode_t file_mode) {
    const std::string folder = dir_ / "root";
    // Cleared on each call so every case starts fresh; the modes are set only after the entry is
    // written, so the write itself is not blocked.
    std::filesystem::remove_all(folder);
    ::mkdir(folder.c_str(), 0700);
    const std::string file = folder + "/own.xml";
    AddListEntry(file, *Item("secret"), 1);
    ::chmod(file.c_str(), file_mode);
    ::chmod(folder.c_str(), folder_mode);
    return file;
  }
  // A link of nobody's in his folder.
  std::string NobodyLink(const std::string& target, const std::string& name) {
    const std::string at = theirs_ + "/" + name;
    ::unlink(at.c_str());
    EXPECT_EQ(::symlink(target.c_str(), at.c_str()), 0);
    EXPECT_EQ(::lchown(at.c_str(), kNobody, kNobody), 0);
    return at;
  }
  static std::string Print(const std::string& path) {
    struct stat st {};
    // lstat reports a link at the path without following it; mode plus contents lets a test see
    // any change to the file.
    if (::lstat(path.c_str(), &st) != 0) return "missing";
    return std::to_string(st.st_mode) + " " + ReadFile(path);
  }
  const std::string theirs_ = dir_ / "theirs";
};

TEST_F(ChosenListFolderTest, SavedListsReplaceALinkAtTheNameAndNeverReadOrWriteThroughIt) {
  struct Case {
    const char* what;
    mode_t folder_mode, file_mode;
  };
  const Case cases[] = {{"root-only file", 0700, 0600}, {"file nobody may read", 0755, 0644}};
  const std::vector<DownloadRow> rows = {{Item("new"), "1.00 Kb"}};
  for (const Case& c : cases) {
    for (const bool download : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (download ? ", download list" : ", saved selection"));
      // Each case and each saver gets a fresh root list, linked as list.xml from theirs_.
      const std::string own = RootList(c.folder_mode, c.file_mode);
      const std::string before = Print(own);
      const std::string at = NobodyLink(own, "list.xml");
      if (download) SaveDownloadList(at, rows);
      else SaveSelectionList(at, {Item("new")});
      // Root's file is untouched, and the name now holds a regular file owned by uid 0 that
      // contains only the saved row.
      EXPECT_EQ(Print(own), before);
      struct stat st {};
      ASSERT_EQ(::lstat(at.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_uid, 0u);
      const auto entries = ReadListFile(at);
      ASSERT_EQ(entries.size(), 1u);  // root's "secret" was not read in
      EXPECT_EQ(entries[0].id, "new");
    }
  }
}

// A list of the user's own that root saves over keeps its owner and mode:
// the user may still change or remove it.
TEST_F(ChosenListFolderTest, AListSavedOverTheUsersOwnStaysHis) {
  for (const bool download : {false, true}) {
    SCOPED_TRACE(download ? "download list" : "saved selection");
    const std::string at = theirs_ + "/mine.xml";
    ::unlink(at.c_str());
    // The user's own list is given back to that user with mode 0640 before root saves over it.
    AddListEntry(at, *Item("old"), 1);
    ASSERT_EQ(::chown(at.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(at.c_str(), 0640), 0);
    if (download) SaveDownloadList(at, {{Item("new"), ""}});
    else SaveSelectionList(at, {Item("new")});
    struct stat st {};
    ASSERT_EQ(::lstat(at.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_gid, kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    bool saved = false;
    for (const auto& e : ReadListFile(at)) saved |= e.id == "new";
    EXPECT_TRUE(saved);
  }
}

TEST_F(ChosenListFolderTest, AListIsNotSavedIntoRootsFolderThroughNobodysLink) {
  RootList(0700, 0600);
  // way is a link in the other user's folder pointing at root's folder, so a path through it would
  // land the list there.
  const std::string way = NobodyLink(dir_ / "root", "way");
  for (const bool download : {false, true}) {
    SCOPED_TRACE(download ? "download list" : "saved selection");
    try {
      if (download) SaveDownloadList(way + "/list.xml", {{Item("new"), ""}});
      else SaveSelectionList(way + "/list.xml", {Item("new")});
      ADD_FAILURE() << "saved through the link";
    } catch (const std::system_error& e) {
      // The error must name the path that was asked for.
      EXPECT_NE(std::string(e.what()).find(way + "/list.xml"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(Exists(dir_ / "root/list.xml"));
  }
}

TEST_F(ListFilesTest, ApplyLoadedIsoCases) {
  WriteFile(Pf("img/a.iso"), "aaaa");
  WriteFile(Pf("ISO/b.iso"), "bb");
  WriteCfg("iso_loaded.xml",
           std::string(kDecl) + "<ISOs>" +
               "<software ID=\"a\"><nameIso>a.iso</nameIso><pathIso>" + Pf("img/") + "</pathIso><version>7</version></software>" +
               // Image missing where recorded but present in the program folder's ISO/.
               "<software ID=\"b\"><nameIso>b.iso</nameIso><pathIso>/nowhere/</pathIso><version>2</version></software>" +
               // Only a caption: renamed, help text = caption, no image, stays.
               "<software ID=\"c\"><name>New Caption</name></software>" +
               // Nothing at all: removed.
               "<software ID=\"d\"><nameIso/><pathIso/></software>" +
               // Image gone everywhere: NameISO changes, no image.
               "<software ID=\"e\"><nameIso>gone.iso</nameIso><pathIso>/nowhere/</pathIso><TextHelp>Help e</TextHelp></software>" +
               "</ISOs>");
  SoftwareList items{Item("a"), Item("b"), Item("c"), Item("d"), Item("e"), Item("z")};
  for (auto& i : items) i->SetTextHelp("catalogue help");
  // Matching is by ID: a takes its path, name and version; b is found in the program's ISO folder
  // instead; c takes only the caption; e keeps the new name with no path; z has no entry and keeps
  // the catalogue help.
  ApplyLoadedISOToList(items);
  EXPECT_EQ(items[0]->GetPathIso(), Pf("img/"));
  EXPECT_EQ(items[0]->GetIsoFile(), "a.iso");
  EXPECT_EQ(items[0]->GetIsoVersion(), "7");
  EXPECT_EQ(items[0]->GetTextHelp(), "Name a");  // an entry without help text shows the caption
  EXPECT_EQ(items[1]->GetPathIso(), Pf("ISO/"));
  EXPECT_EQ(items[2]->GetName(), "New Caption");
  EXPECT_EQ(items[2]->GetTextHelp(), "New Caption");
  EXPECT_EQ(items[2]->GetPathIso(), "");
  EXPECT_EQ(items[3]->GetTextHelp(), "Name d");
  EXPECT_EQ(items[4]->GetNameISO(), "gone.iso");
  EXPECT_EQ(items[4]->GetPathIso(), "");
  EXPECT_EQ(items[4]->GetTextHelp(), "Help e");
  EXPECT_EQ(items[5]->GetTextHelp(), "catalogue help");
  const std::string plain = PlainCfg("iso_loaded.xml");
  // Applying rewrites iso_loaded.xml without d's empty entry, while caption-only c stays.
  EXPECT_EQ(plain.find("ID=\"d\""), std::string::npos);
  EXPECT_NE(plain.find("ID=\"c\""), std::string::npos);

  // The one-item form gives the same result.
  auto single = Item("a");
  ApplyLoadedISO(*single);
  EXPECT_EQ(single->GetIsoFile(), "a.iso");
}

TEST_F(ListFilesTest, WriteLoadedIsoUpdatesExistingChildrenOrAppends) {
  auto a = Item("a");
  a->SetIsoFile("a.iso");
  a->SetPathIso("/i/");
  a->SetIsoVersion("1");
  // With no file yet, WriteLoadedISO creates it with one entry holding nameIso, pathIso and
  // version.
  WriteLoadedISO(*a);
  EXPECT_EQ(StoredLines(Pf("CFG/iso_loaded.xml")),
            std::string(kDecl) + "\n<ISOs>\n<software ID=\"a\">\n<nameIso>a.iso</nameIso>\n<pathIso>/i/</pathIso>\n"
                                 "<version>1</version>\n</software>\n</ISOs>\n");
  // An entry made by the rename dialog keeps its caption; missing children are not added.
  WriteCfg("iso_loaded.xml", std::string(kDecl) + "<ISOs><software ID=\"a\"><name>N</name><nameIso>x</nameIso></software></ISOs>");
  // nameIso is rewritten in place and the caption written by the rename dialog is kept.
  WriteLoadedISO(*a);
  EXPECT_EQ(PlainCfg("iso_loaded.xml"),
            std::string(kDecl) + "<ISOs><software ID=\"a\"><name>N</name><nameIso>a.iso</nameIso></software></ISOs>");
}

TEST_F(ListFilesTest, DeleteCatalogItemCases) {
  const std::string three = std::string(kDecl) +
                            "<extra><software ID=\"x\" name=\"X\"/><software ID=\"y\" name=\"Y\"/>"
                            "<software ID=\"z\" name=\"Z\"/></extra>";
  WriteCfg("ZAM_EXT.xml", three);
  // Deleting y removes just that element and records y as True under Uninstalled in
  // uninstalled.ini.
  EXPECT_TRUE(DeleteCatalogItem(Pf("CFG/ZAM_EXT.xml"), "y"));
  EXPECT_EQ(PlainCfg("ZAM_EXT.xml"),
            std::string(kDecl) + "<extra><software ID=\"x\" name=\"X\"/><software ID=\"z\" name=\"Z\"/></extra>");
  EXPECT_EQ(IniFile(Pf("CFG/uninstalled.ini")).ReadString("Uninstalled", "y"), "True");

  WriteCfg("ZAM_SOF_my.xml", std::string(kDecl) + "<softeng><software ID=\"only\"/></softeng>");
  // An unknown ID returns false and keeps the file; deleting the last item of a ZAM_SOF_ catalogue
  // deletes the file itself.
  EXPECT_FALSE(DeleteCatalogItem(Pf("CFG/ZAM_SOF_my.xml"), "other"));
  EXPECT_TRUE(Exists(Pf("CFG/ZAM_SOF_my.xml")));
  EXPECT_TRUE(DeleteCatalogItem(Pf("CFG/ZAM_SOF_my.xml"), "only"));
  EXPECT_FALSE(Exists(Pf("CFG/ZAM_SOF_my.xml")));
  // A missing catalogue file returns false.
  EXPECT_FALSE(DeleteCatalogItem(Pf("CFG/missing.xml"), "only"));
}

TEST_F(ListFilesTest, RenameChecksAndEntries) {
  WriteCfg("ZAM_AVR.xml", std::string(kDecl) +
                              "<antivirus><software ID=\"a\" name=\"Alpha\"><infos><info name=\"TextHelp\">Alpha help</info>"
                              "</infos></software><software ID=\"b\" name=\"Beta\"/></antivirus>");
  auto a = Item("a");
  // The check skips the item's own entry, so its current name does not count as taken.
  EXPECT_TRUE(IsNameInCatalogue(*a, "Beta"));
  EXPECT_FALSE(IsNameInCatalogue(*a, "Alpha"));  // its own name
  const CatalogueTexts texts = CatalogueDefaultTexts(*a);
  EXPECT_EQ(texts.name, "Alpha");
  EXPECT_EQ(texts.help, "Alpha help");
  // With no TextHelp info, help has no value rather than an empty one.
  EXPECT_FALSE(CatalogueDefaultTexts(*Item("b")).help.has_value());

  // A help text for an item without an entry creates a whole entry.
  a->SetName("Alpha");
  a->SetTextHelp("new help");
  // The new entry gets every child, with the image ones empty.
  WriteLoadedIsoEntry(*a);
  EXPECT_EQ(PlainCfg("iso_loaded.xml"),
            std::string(kDecl) + "<ISOs><software ID=\"a\"><name>Alpha</name><nameIso/><pathIso/><version/>"
                                 "<TextHelp>new help</TextHelp></software></ISOs>");
  // A later rename updates it in place.
  a->SetName("Alpha Two");
  WriteLoadedIsoEntry(*a);
  EXPECT_NE(PlainCfg("iso_loaded.xml").find("<name>Alpha Two</name><nameIso/>"), std::string::npos);
  // IsNameInLoadedIsos also skips the asking item's own entry.
  EXPECT_TRUE(IsNameInLoadedIsos(*Item("b"), "Alpha Two"));
  EXPECT_FALSE(IsNameInLoadedIsos(*a, "Alpha Two"));
}

TEST_F(ListFilesTest, WindowsEntriesAreNumberedAfterTheBase) {
  auto base = Item("s-win-Ins-0003-01", kWindowsCatalogueFile);
  base->SetIsoVersion("22H2");
  // With no iso_loaded.xml, the expected ID is the base ID followed by 0.
  EXPECT_EQ(NewWindowsEntryId(base->GetID()), "s-win-Ins-0003-010");
  // The path is split into nameIso and pathIso (trailing slash kept), the version comes from the
  // base item, and TextHelp stays empty.
  EXPECT_EQ(WriteWindowsEntry(*base, "My Windows", "/data/iso/win.iso", ""), "s-win-Ins-0003-010");
  EXPECT_EQ(PlainCfg("iso_loaded.xml"),
            std::string(kDecl) + "<ISOs><software ID=\"s-win-Ins-0003-010\"><name>My Windows</name><nameIso>win.iso</nameIso>"
                                 "<pathIso>/data/iso/</pathIso><version>22H2</version><TextHelp/></software></ISOs>");
  WriteCfg("iso_loaded.xml", std::string(kDecl) + "<ISOs><software ID=\"s-win-Ins-0003-011\"/><software ID=\"s-win-Ins-0003-012\"/></ISOs>");
  // With suffixes 1 and 2 taken the next is 3; with only 2 taken, 1 is picked.
  EXPECT_EQ(NewWindowsEntryId(base->GetID()), "s-win-Ins-0003-013");
  WriteCfg("iso_loaded.xml", std::string(kDecl) + "<ISOs><software ID=\"s-win-Ins-0003-012\"><nameIso>w.iso</nameIso>"
                                                  "<pathIso>/d/</pathIso></software></ISOs>");
  EXPECT_EQ(NewWindowsEntryId(base->GetID()), "s-win-Ins-0003-011");
  // IsoInLoadedIsos compares the full path, pathIso followed by nameIso.
  EXPECT_TRUE(IsoInLoadedIsos("/d/w.iso"));
  EXPECT_FALSE(IsoInLoadedIsos("/d/x.iso"));
  EXPECT_EQ(NewWindowsEntryId("s-win-XP-0001-01x"), "s-win-XP-0001-011");  // 16 characters kept, then 1
}

TEST_F(ListFilesTest, DamagedListFileIsMovedAsideAndANewOneStarted) {
  // An empty list file is replaced by a new list, so the added entry reads back.
  WriteFile(Pf("CFG/charger.xml"), "");  // empty
  AddListEntry(Pf("CFG/charger.xml"), *Item("a"), 3);
  EXPECT_EQ(ReadListFile(Pf("CFG/charger.xml")).size(), 1u);
  WriteFile(Pf("CFG/iso_loaded.xml"), "ZZ not hexadecimal\n");
  auto item = Item("a");
  // A list that is not XML is moved away from its name, and two messages are shown.
  ApplyLoadedISO(*item);
  EXPECT_FALSE(Exists(Pf("CFG/iso_loaded.xml")));
  EXPECT_EQ(ui.shown.size(), 2u);
}

}  // namespace
}  // namespace velno::test
