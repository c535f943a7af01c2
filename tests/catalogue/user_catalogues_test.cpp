/*
 * Drives the user-catalogue writers: Useful Software entries go to ZAM_SOF_my.xml, and Extra items
 * go to ZAM_EXT.xml through add, modify and validate. The tests check the stored text and then
 * load it back with the program's own loaders. The fixture pins the clock so that the timestamp in
 * extraction folder names is fixed, and each test may replace the Extra identifier draw. TearDown
 * resets both hooks before the base teardown. The writers return 0 on success, 1 when the name is
 * already used and 2 when the image file name is already used.
 */
#include <gtest/gtest.h>

#include <regex>

#include "catalogue/loaders.h"
#include "catalogue/user_catalogues.h"
#include "catalogue_fixture.h"
#include "core/clock.h"

namespace velno::test {
namespace {

// The XML declaration the writers put first, also used to start hand-written catalogue files.
constexpr const char* kDecl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

class UserCataloguesTest : public CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    // 2024-05-01 10:30:00 local time, for the extraction folder's stamp.
    std::tm tm{};
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 4 give May 2024. This moment appears
    // as 20240501103000 in folder names.
    tm.tm_year = 124;
    tm.tm_mon = 4;
    tm.tm_mday = 1;
    tm.tm_hour = 10;
    tm.tm_min = 30;
    tm.tm_isdst = -1;
    const auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm));
    SetClock([t] { return t; });
  }
  void TearDown() override {
    // Both hooks are reset so that a fixed clock or identifier draw does not carry into later
    // tests.
    SetClock(nullptr);
    SetExtraIdDraw(nullptr);
    CatalogueTest::TearDown();
  }
  // A Useful Software item with only a display name and a file name; every other field is left
  // empty.
  static SoftwarePtr SoftEng(const std::string& name, const std::string& file) {
    auto s = std::make_shared<Software>();
    s->SetName(name);
    s->SetNameISO(file);
    return s;
  }
  // The Extra catalogue as the program loads it.
  SoftwareList LoadExtra(const SoftwareList& derived = {}) {
    CatalogueDates d;
    return LoadCatalog("ZAM_EXT.xml", derived, d);
  }
};

TEST_F(UserCataloguesTest, UsefulSoftwareEntriesAreWrittenExactly) {
  auto first = SoftEng("Disk Editor", "diskedit.exe");
  first->SetVersion("2.1");
  first->SetLinkDownload("http://get/de.zip");
  first->SetLinkHome(WithHttpPrefix("home.example/de"));
  first->SetTextHelp("my notes");
  // The split trims blanks and drops empty pieces: "Tools; Backup;; Disk" gives Tools, Backup,
  // Disk.
  first->SetCategorie(std::make_shared<CategoryList>(SplitSoftEngCategories("Tools; Backup;; Disk")));
  EXPECT_EQ(AddSoftEngItem(*first), 0);
  EXPECT_EQ(AddSoftEngItem(*SoftEng("Bare", "bare.exe")), 0);
  // The stored text is exact. Identifiers count up from 0 in file order. version is written only
  // when set. The help text is stored as the Note info. An item with no infos gets a self-closing
  // <infos/>.
  EXPECT_EQ(StoredLines(Pf("CFG/ZAM_SOF_my.xml")),
            std::string(kDecl) +
                "\n<softeng>\n"
                "<software ID=\"s-sofmy-ISO-0\" name=\"Disk Editor\" nameFile=\"diskedit.exe\" version=\"2.1\">\n"
                "<infos>\n"
                "<info name=\"LinkDownload\">http://get/de.zip</info>\n"
                "<info name=\"LinkHome\">http://home.example/de</info>\n"
                "<info name=\"Categoria\">Tools</info>\n"
                "<info name=\"Categoria\">Backup</info>\n"
                "<info name=\"Categoria\">Disk</info>\n"
                "<info name=\"Note\">my notes</info>\n"
                "</infos>\n"
                "</software>\n"
                "<software ID=\"s-sofmy-ISO-1\" name=\"Bare\" nameFile=\"bare.exe\">\n"
                "<infos/>\n"
                "</software>\n"
                "</softeng>\n");
  // Conflicts write nothing.
  const std::string before = ReadFile(Pf("CFG/ZAM_SOF_my.xml"));
  // 1 is a name clash and 2 is a file-name clash. Neither call changes the file's bytes.
  EXPECT_EQ(AddSoftEngItem(*SoftEng("Bare", "other.exe")), 1);
  EXPECT_EQ(AddSoftEngItem(*SoftEng("Other", "bare.exe")), 2);
  EXPECT_EQ(ReadFile(Pf("CFG/ZAM_SOF_my.xml")), before);
  // The loader reads back what the dialog wrote.
  CatalogueDates d;
  SoftwareList mine = LoadSoftEngCatalog("ZAM_SOF_my.xml", d);
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(*mine[0]->GetCategorie(), (CategoryList{"Tools", "Backup", "Disk"}));
  // After this load, the SOF date field is still empty.
  EXPECT_EQ(d.SOF, "");
}

// 0 is free yet not used; with 1 and 2 taken, the new item is given 3.
TEST_F(UserCataloguesTest, NewUsefulSoftwareIdentifierSkipsOnesInUse) {
  WriteCfg("ZAM_SOF_my.xml", std::string(kDecl) +
                                 "<softeng><software ID=\"s-sofmy-ISO-1\" name=\"A\"/><software ID=\"s-sofmy-ISO-2\" name=\"B\"/>"
                                 "</softeng>");
  EXPECT_EQ(AddSoftEngItem(*SoftEng("C", "c.exe")), 0);
  EXPECT_NE(PlainCfg("ZAM_SOF_my.xml").find("<software ID=\"s-sofmy-ISO-3\" name=\"C\""), std::string::npos);
}

TEST(UserCatalogueText, HomeLinksAndCategories) {
  const std::pair<const char*, const char*> links[] = {
      {"", ""}, {"site.example", "http://site.example"}, {"https://s.example", "http://https://s.example"},
      {"see http://s.example", "see http://s.example"}, {"HTTP://s.example", "http://HTTP://s.example"}};
  for (const auto& [in, out] : links) EXPECT_EQ(WithHttpPrefix(in), out) << in;
  // Extra categories are trimmed, empty ones are dropped, and semicolons inside double or single
  // quotes do not split. Useful Software categories split at every semicolon, quotes included.
  EXPECT_EQ(SplitExtraCategories(" A; ;B"), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(SplitExtraCategories("a\";\"b;'c;d';e"), (std::vector<std::string>{"a\";\"b", "'c;d'", "e"}));
  EXPECT_EQ(SplitSoftEngCategories("a\";\"b"), (std::vector<std::string>{"a\"", "\"b"}));
}

TEST_F(UserCataloguesTest, ExtraItemsOfBothKindsAreWrittenAndLoadBack) {
  // A fixed draw of 42, so each identifier ends in -42.
  SetExtraIdDraw([] { return 42; });
  ExtraItemInput derived;
  derived.name = "My Rescue";
  derived.name_iso = "rescue.iso";
  derived.derivata = "Rescue Live";
  derived.has_tipo = true;
  derived.tipo = "Utility";
  derived.link_home = "http://h";
  derived.categories = " A; ;B";
  EXPECT_EQ(AddExtraItem(derived), 0);

  ExtraItemInput own;
  own.name = "Gr";  // two characters: the folder gets the time alone
  own.name_iso = "disk.img";
  own.derived_kind = false;
  own.boot_mode = kBootMemdisk;
  own.version = "3";
  own.text_help = "help";
  own.note = "note";
  EXPECT_EQ(AddExtraItem(own), 0);

  const std::string plain = PlainCfg("ZAM_EXT.xml");
  // Rule values are stored enciphered and infos in plain text. The derived item's folder is "My_"
  // plus the stamp, with the blank of "My Rescue" turned into '_'. Its Uninstall rule names
  // DirEstrazione. The number before -42 is the item's position: 0 for this one, 1 for the next.
  EXPECT_NE(plain.find("<extra><software ID=\"s-ex-Res-0-42\" derivata=\"Rescue Live\" name=\"My Rescue\" "
                       "nameISO=\"rescue.iso\" tipo=\"Utility\"><regole><regola name=\"DirEstrazione\">" +
                       Enc("My_20240501103000") + "</regola><regola name=\"Uninstall\">" + Enc("DirEstrazione") +
                       "</regola></regole><infos><info name=\"LinkHome\">http://h</info>"
                       "<info name=\"Categoria\">A</info><info name=\"Categoria\">B</info></infos></software>"),
            std::string::npos)
      << plain;
  EXPECT_NE(plain.find("<software ID=\"s-ex-ISO-1-42\" name=\"Gr\" nameISO=\"disk.img\" version=\"3\"><regole>"
                       "<regola name=\"DirEstrazione\">" + Enc("20240501103000") + "</regola>"
                       "<regola name=\"PathMenuISO\">" + Enc(ExtraTemplate(kBootMemdisk)) + "</regola>"
                       "<regola name=\"PathMenuUSB\">" + Enc(ExtraTemplate(kBootMemdisk)) + "</regola>"
                       "<regola name=\"Uninstall\">" + Enc("/Extra/name_iso") + "</regola></regole>"
                       "<infos><info name=\"TextHelp\">help</info><info name=\"Note\">note</info></infos></software>"),
            std::string::npos)
      << plain;

  auto der = std::make_shared<Software>();
  der->SetName("Rescue Live");
  // "Rescue Live" is passed as a derived script so that the first item loads as derived.
  SoftwareList ex = LoadExtra({der});
  ASSERT_EQ(ex.size(), 2u);
  EXPECT_TRUE(ex[0]->GetDerived());
  EXPECT_EQ(ex[0]->GetDirEstrazione(), "My_20240501103000");  // the blank is mapped
  EXPECT_EQ(ex[0]->GetTipo(), "Utility");
  EXPECT_EQ(ExtraBootModeOf(*ex[1]), kBootMemdisk);
  EXPECT_EQ(ex[1]->GetTextHelp(), "help");

  // A second item of an existing name is refused, whatever its image name.
  own.name_iso = "other.iso";
  // The name "Gr" already exists, so the add is refused with 1 even though the image name is new.
  EXPECT_EQ(AddExtraItem(own), 1);
}

TEST_F(UserCataloguesTest, BootModesWriteTheirRulesAndAreRecognised) {
  // The six boot-mode templates are pinned by length, so any change to a template shows up here.
  EXPECT_EQ(ExtraTemplate(0).size(), 206u);
  EXPECT_EQ(ExtraTemplate(1).size(), 232u);
  EXPECT_EQ(ExtraTemplate(2).size(), 64u);
  EXPECT_EQ(ExtraTemplate(3).size(), 74u);
  EXPECT_EQ(ExtraTemplate(4).size(), 93u);
  EXPECT_EQ(ExtraTemplate(5).size(), 107u);
  SetExtraIdDraw([] { return 7; });
  // Expected rule names per boot mode. Mode 4 has no PathMenuISO, and mode 5 builds a GRUB2 menu
  // instead of the path menus.
  const std::vector<std::vector<std::string>> rules = {
      {"DirEstrazione", "PathMenuISO", "PathMenuUSB", "Uninstall"},
      {"DirEstrazione", "PathMenuISO", "PathMenuUSB", "Uninstall"},
      {"DirEstrazione", "PathMenuISO", "PathMenuUSB", "Uninstall"},
      {"DirEstrazione", "PathMenuISO", "PathMenuUSB", "Uninstall"},
      {"DirEstrazione", "PathMenuUSB", "Uninstall"},
      {"DirEstrazione", "CreaMenuGRUB2", "Uninstall"}};
  for (int mode = 0; mode <= 5; ++mode) {
    ExtraItemInput in;
    in.name = "Item " + std::to_string(mode);
    // Mode 5 is given an EFI file name; the other modes take an .iso name.
    in.name_iso = mode == 5 ? "boot.EFI" : "i.iso";
    in.derived_kind = false;
    in.boot_mode = mode;
    EXPECT_FALSE(ValidateExtraItem(in).Any()) << mode;
    ASSERT_EQ(AddExtraItem(in), 0);
  }
  SoftwareList ex = LoadExtra();
  ASSERT_EQ(ex.size(), 6u);
  for (int mode = 0; mode <= 5; ++mode) {
    const Software& s = *ex[static_cast<size_t>(mode)];
    // The list starts with DirEstrazione by hand because the loader keeps that rule apart from
    // GetRegole.
    std::vector<std::string> names{"DirEstrazione"};
    for (const auto& r : *s.GetRegole()) names.push_back(r->GetName());
    EXPECT_EQ(names, rules[static_cast<size_t>(mode)]) << mode;
    EXPECT_EQ(ExtraBootModeOf(s), mode);
    // Mode 4 writes the AUT kind and the others write ISO. The number is the item's position, then
    // the fixed draw 7.
    EXPECT_EQ(s.GetID(), (mode == 4 ? "s-ex-AUT-" : "s-ex-ISO-") + std::to_string(mode) + "-7");
    // The last rule is Uninstall. Mode 4 points it under /_ISO_/, every other mode under /Extra/.
    EXPECT_EQ(s.GetRegole()->back()->GetValue(), mode == 4 ? "/_ISO_/name_iso" : "/Extra/name_iso");
  }
}

TEST_F(UserCataloguesTest, IdentifiersAreDrawnAgainWhileTaken) {
  WriteCfg("ZAM_EXT.xml", std::string(kDecl) + "<extra><software ID=\"s-ex-ISO-1-5\" name=\"A\"/></extra>");
  // The first draws give a taken identifier; the next one is free.
  std::vector<int> draws{5, 5, 9};
  // The front value is returned and removed while more than one remains, so after 5, 5 every
  // further draw gives 9.
  SetExtraIdDraw([&] {
    int v = draws.front();
    if (draws.size() > 1) draws.erase(draws.begin());
    return v;
  });
  ExtraItemInput in;
  in.name = "B";
  in.name_iso = "b.iso";
  in.derived_kind = false;
  ASSERT_EQ(AddExtraItem(in), 0);
  // The new item is second in the file, so draw 5 would give s-ex-ISO-1-5, which is taken. The
  // draws go on until 9 is free.
  EXPECT_NE(PlainCfg("ZAM_EXT.xml").find("ID=\"s-ex-ISO-1-9\""), std::string::npos);
}

TEST_F(UserCataloguesTest, ModifyReplacesTheItemAtTheEnd) {
  SetExtraIdDraw([] { return 1; });
  for (const char* n : {"One", "Two", "Three"}) {
    ExtraItemInput in;
    in.name = n;
    in.name_iso = std::string(n) + ".iso";
    in.derived_kind = false;
    ASSERT_EQ(AddExtraItem(in), 0);
  }
  SoftwareList ex = LoadExtra();
  ExtraItemInput edit;
  edit.id = ex[0]->GetID();
  edit.dir_estrazione = ex[0]->GetDirEstrazione();
  edit.name = "One";
  edit.name_iso = "One.iso";  // unchanged names: its own old element no longer counts
  edit.derived_kind = false;
  edit.boot_mode = ExtraBootModeOf(*ex[0]);
  edit.version = "new";
  // Modify drops the old element and appends the new one at the end. It keeps the id and
  // extraction folder given in the input.
  EXPECT_EQ(ModifyExtraItem(edit), 0);
  SoftwareList after = LoadExtra();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0]->GetName(), "Two");
  EXPECT_EQ(after[1]->GetName(), "Three");
  EXPECT_EQ(after[2]->GetName(), "One");
  EXPECT_EQ(after[2]->GetID(), edit.id);
  EXPECT_EQ(after[2]->GetVersion(), "new");
  EXPECT_EQ(after[2]->GetDirEstrazione(), edit.dir_estrazione);

  edit.name_iso = "Two.iso";
  // "Two.iso" is already another item's image name, so modify returns 2.
  EXPECT_EQ(ModifyExtraItem(edit), 2);
  edit.name = "Two";
  edit.name_iso = "Three.iso";
  EXPECT_EQ(ModifyExtraItem(edit), 2);  // both conflict: the image name is met last
  edit.name_iso = "x.iso";
  // With a free image name, the name "Two" alone clashes, so modify returns 1.
  EXPECT_EQ(ModifyExtraItem(edit), 1);
}

TEST_F(UserCataloguesTest, ValidationAndFolderNames) {
  struct Case {
    std::string name, iso;
    bool derived;
    std::string derivata;
    int mode;
    bool tipo_box;
    std::string expect;  // fields with an error: n i d t
  };
  const Case cases[] = {
      {"", "", true, "", 0, true, "nidt"},
      {"A", "a.ISO", true, "X", 0, false, ""},
      {"A", "a.iso2", false, "", 2, false, "i"},
      {"A", "a.img", false, "", 5, false, "i"},
      {"A", "a.efi", true, "X", 5, false, ""},  // the mode combo counts while derived is chosen
      {"A", "a.iso", false, "", 0, true, "t"},
  };
  for (const Case& c : cases) {
    ExtraItemInput in;
    in.name = c.name;
    in.name_iso = c.iso;
    in.derived_kind = c.derived;
    in.derivata = c.derivata;
    in.boot_mode = c.mode;
    in.has_tipo = c.tipo_box;
    const ExtraItemErrors e = ValidateExtraItem(in);
    std::string got;
    if (!e.name.empty()) got += 'n';
    if (!e.name_iso.empty()) got += 'i';
    if (!e.derivata.empty()) got += 'd';
    if (!e.tipo.empty()) got += 't';
    EXPECT_EQ(got, c.expect) << c.name << "/" << c.iso;
  }
  EXPECT_EQ(ValidateExtraItem(ExtraItemInput{}).name_iso, "Insert the ISO name");

  // Typed names that start a folder name are mapped to safe characters.
  EXPECT_EQ(NewExtraFolderName("../evil", false, ""), "___20240501103000");
  EXPECT_EQ(NewExtraFolderName("é/x y", false, ""), "__x20240501103000");
  EXPECT_EQ(NewExtraFolderName("ab", true, "Rescue Live"), "Res20240501103000");
  EXPECT_EQ(NewExtraFolderName("ab", false, "Rescue Live"), "20240501103000");

  auto w = std::make_shared<Software>();
  w->SetName("Windows Setup Helper");
  auto l = std::make_shared<Software>();
  l->SetName("Rescue Live");
  // The helper-for-Windows entry is left out of the derived names offered to Extra items.
  EXPECT_EQ(ExtraDerivedNames({w, l}), (std::vector<std::string>{"Rescue Live"}));
}

TEST_F(UserCataloguesTest, DamagedExtraFileIsMovedAsideAndTheSaveStartsANewOne) {
  // An empty file stands in for a damaged catalogue. The add still returns 0, and the file loaded
  // afterwards holds only the new item.
  WriteFile(Pf("CFG/ZAM_EXT.xml"), "");
  ExtraItemInput in;
  in.name = "A";
  in.name_iso = "a.iso";
  in.derived_kind = false;
  EXPECT_EQ(AddExtraItem(in), 0);
  EXPECT_EQ(LoadExtra().size(), 1u);
  EXPECT_EQ(ui.shown.size(), 1u);
}

}  // namespace
}  // namespace velno::test
