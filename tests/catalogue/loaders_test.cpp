/*
 * Checks the catalogue loaders against small catalogues written for each test, one loader per kind
 * of file: the main category catalogues (with the derived list that can keep an item), the
 * useful-software catalogues and the derived list. The same `dates` object is handed to each call,
 * so a test can see which loader sets which date field and which leaves it alone. Damaged,
 * foreign-key, special and missing files are checked through the box shown, today's log and what
 * is left on disk. The last tests check the text helpers the loaders rely on.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "catalogue/loaders.h"
#include "catalogue_fixture.h"
#include "core/clock.h"
#include "core/ini.h"
#include "core/messages.h"

namespace velno::test {
namespace {

// Every test in this group shares the fixture's catalogue folder and one `CatalogueDates`, which
// loaders fill field by field and never clear.
class LoadersTest : public CatalogueTest {
 protected:
  // A derived list with two entries, one of which asks for persistence.
  void WriteDerived() {
    // Three entries go in: "wl" and "L" are kept, and "w" alone is dropped. The rules of the
    // second entry sit under elements with other names, so rules are read by position, not by tag.
    WriteCfg("ZAM_DER.xml",
             "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
             "<derivate date=\"2024-01-02-03:04\">\n"
             "<software name=\"Rescue Live\" supporto=\"wl\"><regole>\n"
             "<regola name=\"Extract\">" + Enc("x|*|DirEstrazione") + "</regola>\n"
             "<regola name=\"CreaPersistenza\">" + Enc("casper-rw|1|1") + "</regola>\n"
             "</regole></software>\n"
             "<software name=\"Plain Boot\" supporto=\"L\"><r><x n=\"PathMenuUSB\">" + Enc("a|b|c") + "</x></r></software>\n"
             "<software name=\"Windows Only\" supporto=\"w\"><regole/></software>\n"
             "</derivate>\n");
  }
  // Fills `dates.DER` from the root's date attribute as it loads.
  SoftwareList Derived() { return LoadDerivedCatalog("ZAM_DER.xml", dates); }
  CatalogueDates dates;
};

// The main catalogue test below depends on these entries: "Rescue Live" is the one a derivata can
// name, and its persistence is passed on.
TEST_F(LoadersTest, DerivedListKeepsLinuxEntriesAndEveryRule) {
  WriteDerived();
  SoftwareList der = Derived();
  ASSERT_EQ(der.size(), 2u);  // "w" only: not for this platform
  // The date attribute "2024-01-02-03:04" is reshaped into date, space, hour, dot, minute.
  EXPECT_EQ(dates.DER, "2024-01-02 03.04");
  EXPECT_EQ(der[0]->GetName(), "Rescue Live");
  EXPECT_TRUE(der[0]->GetCreaPersistenza());
  ASSERT_EQ(der[0]->GetRegole()->size(), 2u);
  EXPECT_EQ((*der[0]->GetRegole())[0]->GetName(), "Extract");
  EXPECT_EQ((*der[0]->GetRegole())[0]->GetValue(), "x|*|DirEstrazione");
  EXPECT_EQ((*der[0]->GetRegole())[1]->GetName(), "CreaPersistenza");
  // The rule holder and the rules may have any element names.
  ASSERT_EQ(der[1]->GetRegole()->size(), 1u);
  EXPECT_EQ((*der[1]->GetRegole())[0]->GetName(), "PathMenuUSB");
  EXPECT_FALSE(der[1]->GetCreaPersistenza());
  // Each item records the file it came from, so a later look-up can say which catalogue holds an
  // ID.
  for (const auto& d : der) EXPECT_EQ(d->GetCatalogueFile(), "ZAM_DER.xml");
}

TEST_F(LoadersTest, MainCatalogueFillsFieldsAcceptsAndRecordsDisp) {
  WriteDerived();
  // The derived list has to be loaded first, because the main loader only resolves a derivata
  // against the list it is given.
  SoftwareList der = Derived();
  WriteCfg("ZAM_AVR.xml",
           "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<antivirus date=\"2023-04-17-09:45\">\n"
           // Upper-case L only: kept.
           "<software ID=\"av-1\" name=\"Scanner One\" nameISO=\"scan-*.iso\" version=\"1.2\" supporto=\"wL\" disp=\"ui\" "
           "tipo=\"Antivirus\" unknown=\"x\">\n"
           "<infos><info name=\"TextHelp\">Help one</info><info name=\"LinkDownload\">http://d/1</info>"
           "<info name=\"LinkHome\">http://h/1</info><info name=\"Note\">n1</info>"
           "<info name=\"Categoria\">LIVE cd</info><info name=\"Categoria\"></info></infos>\n"
           "<regole><regola name=\"DirEstrazione\">" + Enc("scan1") + "</regola>"
           "<regola name=\"NomeBCD\">" + Enc("bcd") + "</regola>"
           "<regola name=\"Uninstall\">" + Enc("DirEstrazione") + "</regola>"
           "<regola name=\"CreaPersistenza\">" + Enc("yes") + "</regola></regole>\n"
           "</software>\n"
           // No L, no derived entry: dropped, but its disp still lands in ISO.ini.
           "<software ID=\"av-2\" name=\"Dropped\" supporto=\"w\" disp=\"i\"/>\n"
           // No L but a derived entry with persistence: kept, derived.
           "<software ID=\"av-3\" name=\"Derived One\" supporto=\"w\" derivata=\"Rescue Live\" disp=\"u\"/>\n"
           // A derivata that names nothing does not keep the item.
           "<software ID=\"av-4\" name=\"Nobody\" derivata=\"Missing Entry\"/>\n"
           "</antivirus>\n");
  // Records both callbacks in call order: the report line and the status caption come as pairs
  // that are mirrored, one empty and one with the text.
  struct Progress : LoadProgress {
    std::vector<std::string> report, status;
    void AddToReport(const LogLine& l_line) override {
    const std::string& l = l_line.text();
    report.push_back(l);
  }
    void SetStatusCaption(const std::string& t) override { status.push_back(t); }
  } progress;
  // Of four items, only av-1 (an upper-case L) and av-3 (a derivata that resolves) are kept; av-2
  // and av-4 are dropped.
  SoftwareList av = LoadCatalog("ZAM_AVR.xml", der, dates, &progress);
  ASSERT_EQ(av.size(), 2u);
  EXPECT_EQ(dates.AV, "2023-04-17 09.45");
  // The report gets an empty line before the loading line, while the status caption shows the line
  // first and then clears it.
  EXPECT_EQ(progress.report, (std::vector<std::string>{"", "... Loading ISOs Antivirus ..."}));
  EXPECT_EQ(progress.status, (std::vector<std::string>{"... Loading ISOs Antivirus ...", ""}));
  // The line is a text of the message table: it follows the interface language.
  SetMsgTranslation("rsloadingisosav", "... Caricamento ISO Antivirus ...");
  progress.report.clear();
  // The second load is only there for its report line, so its result is thrown away.
  LoadCatalog("ZAM_AVR.xml", der, dates, &progress);
  // Translations are reset right after the load, so no later check sees the Italian text.
  ResetTranslations();
  EXPECT_EQ(progress.report, (std::vector<std::string>{"", "... Caricamento ISO Antivirus ..."}));

  const Software& a = *av[0];
  EXPECT_EQ(a.GetID(), "av-1");
  EXPECT_EQ(a.GetName(), "Scanner One");
  EXPECT_EQ(a.GetNameISO(), "scan-*.iso");
  EXPECT_EQ(a.GetVersion(), "1.2");
  EXPECT_TRUE(a.GetHasTipo());
  EXPECT_EQ(a.GetTipo(), "Antivirus");
  EXPECT_FALSE(a.GetDerived());
  EXPECT_EQ(a.GetTextHelp(), "Help one");
  EXPECT_EQ(a.GetLinkDownload(), "http://d/1");
  EXPECT_EQ(a.GetLinkHome(), "http://h/1");
  EXPECT_EQ(a.GetNote(), "n1");
  // One tidied category; the empty second one clears HasCategoria.
  ASSERT_TRUE(a.GetCategorie());
  // "LIVE cd" is tidied to "Live Cd", and the empty second category adds nothing to the list.
  EXPECT_EQ(*a.GetCategorie(), (CategoryList{"Live Cd"}));
  EXPECT_FALSE(a.GetHasCategoria());
  // Field rules only in their fields; CreaPersistenza in both places.
  EXPECT_EQ(a.GetDirEstrazione(), "scan1");
  EXPECT_EQ(a.GetNomeBCD(), "bcd");
  EXPECT_TRUE(a.GetCreaPersistenza());
  // Of four rules, DirEstrazione and NomeBCD are taken into fields and removed, so only Uninstall
  // and CreaPersistenza stay, in file order.
  ASSERT_EQ(a.GetRegole()->size(), 2u);
  EXPECT_EQ((*a.GetRegole())[0]->GetName(), "Uninstall");
  EXPECT_EQ((*a.GetRegole())[1]->GetName(), "CreaPersistenza");
  EXPECT_EQ(a.GetCatalogueFile(), "ZAM_AVR.xml");

  const Software& d = *av[1];
  EXPECT_EQ(d.GetID(), "av-3");
  EXPECT_TRUE(d.GetDerived());
  EXPECT_EQ(d.GetDerivata(), "Rescue Live");
  EXPECT_TRUE(d.GetCreaPersistenza());  // inherited from the derived entry
  // An item without an infos block has no category list at all, while a soft-eng item gets an
  // empty list.
  EXPECT_FALSE(d.GetCategorie());       // no infos: no list
  EXPECT_TRUE(d.GetRegole()->empty());

  // ISO.ini takes the disp of every item, dropped or not. "i" alone lands under NotUSB and "u"
  // alone under NotISO, and av-1's "ui" writes neither key.
  IniFile iso(Pf("CFG/ISO.ini"));
  EXPECT_EQ(iso.ReadString("NotUSB", "av-2"), "i");
  EXPECT_EQ(iso.ReadString("NotISO", "av-3"), "u");
  EXPECT_FALSE(iso.ValueExists("NotISO", "av-1"));
  EXPECT_FALSE(iso.ValueExists("NotUSB", "av-1"));
}

// Items are checked one by one: one bad ID or folder drops only that item. ok-2 climbs with "..",
// ok-3 has an absolute second part, and ok-4's "usb/dir" is relative, so only ok-1 and ok-4 are
// left.
TEST_F(LoadersTest, UnsafeIdentifiersAndFoldersAreSkipped) {
  WriteCfg("ZAM_UTI.xml",
           "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<utility>\n"
           "<software ID=\"ok-1\" name=\"Fine\" supporto=\"l\" disp=\"u\"/>\n"
           "<software ID=\"bad]id\" name=\"Bracket\" supporto=\"l\" disp=\"u\"/>\n"
           "<software ID=\"bad=id\" name=\"Equals\" supporto=\"l\"/>\n"
           "<software ID=\"bad&#10;01-01-2026:00:00:00 - FORGED\" name=\"Line feed\" supporto=\"l\"/>\n"
           "<software ID=\"ok-2\" name=\"Up\" supporto=\"l\"><regole><regola name=\"DirEstrazione\">" + Enc("a/../../etc") +
           "</regola></regole></software>\n"
           "<software ID=\"ok-3\" name=\"Root\" supporto=\"l\"><regole><regola name=\"DirEstrazione\">" + Enc("img|/boot") +
           "</regola></regole></software>\n"
           "<software ID=\"ok-4\" name=\"Two parts\" supporto=\"l\"><regole><regola name=\"DirEstrazione\">" +
           Enc("img|usb/dir") + "</regola></regole></software>\n"
           "</utility>\n");
  // Passing an empty derived list means an item is kept only through its own "l" support.
  SoftwareList ut = LoadCatalog("ZAM_UTI.xml", {}, dates);
  ASSERT_EQ(ut.size(), 2u);
  EXPECT_EQ(ut[0]->GetID(), "ok-1");
  EXPECT_EQ(ut[1]->GetID(), "ok-4");
  // A rejected ID must not reach ISO.ini, where a "]" would break the section syntax.
  EXPECT_FALSE(IniFile(Pf("CFG/ISO.ini")).SectionExists("bad]id"));
  const std::string log = TodaysLog();
  EXPECT_NE(log.find("identifier not usable: bad]id"), std::string::npos);
  EXPECT_NE(log.find("extraction folder not usable: ok-2"), std::string::npos);
  // An identifier with a line feed is logged escaped, on its message's line.
  EXPECT_NE(log.find("identifier not usable: bad\\n01-01-2026:00:00:00 - FORGED"), std::string::npos) << log;
  // Had the line feed been written raw, the forged text would begin a line of its own in the log.
  EXPECT_EQ(log.find("\n01-01-2026:00:00:00 - FORGED"), std::string::npos) << log;
}

// The extra catalogue ignores support flags and keeps an item that has only an ID and a name. The
// empty `<software/>` is still dropped, so one item is left.
TEST_F(LoadersTest, ExtraItemsWithAnyAttributeAreKeptAndCarryNoDate) {
  WriteCfg("ZAM_EXT.xml",
           "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<extra date=\"2020-01-01-00:00\">\n"
           "<software ID=\"s-ex-ISO-0-5\" name=\"Mine\"/>\n<software/>\n</extra>\n");
  // Setting a sentinel shows that the extra catalogue's date attribute is written to no date
  // field.
  dates.AV = "kept";
  SoftwareList ex = LoadCatalog("ZAM_EXT.xml", {}, dates);
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ex[0]->GetName(), "Mine");
  EXPECT_EQ(dates.AV, "kept");
}

// Both the shipped and the user's soft-eng file share the same body, so one loop checks that
// either is read the same way.
TEST_F(LoadersTest, SoftEngCataloguesReadTheirFieldsOnly) {
  const std::string body =
      "<software ID=\"sof-1\" name=\"Disk Editor\" nameFile=\"diskedit.exe\" version=\"3\">"
      "<infos><info name=\"TextHelp\">t</info><info name=\"Note\">ignored</info>"
      "<info name=\"Categoria\">disk TOOLS</info></infos>"
      "<regole><regola name=\"DirEstrazione\">" + Enc("x") + "</regola></regole></software>\n"
      "<software ID=\"sof-2\" name=\"Bare\" nameFile=\"bare.exe\"/>\n";
  WriteCfg("ZAM_SOF.xml", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<softeng date=\"2022-02-02-02:02\">\n" + body + "</softeng>\n");
  WriteCfg("ZAM_SOF_my.xml", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<softeng>\n" + body + "</softeng>\n");
  for (const char* file : {"ZAM_SOF.xml", "ZAM_SOF_my.xml"}) {
    SoftwareList sof = LoadSoftEngCatalog(file, dates);
    ASSERT_EQ(sof.size(), 2u) << file;
    // nameFile is read into the NameISO field, while Note and the DirEstrazione rule are not read
    // for this kind of catalogue.
    EXPECT_EQ(sof[0]->GetNameISO(), "diskedit.exe");
    EXPECT_EQ(sof[0]->GetVersion(), "3");
    EXPECT_EQ(sof[0]->GetTextHelp(), "t");
    EXPECT_EQ(sof[0]->GetNote(), "");
    EXPECT_EQ(sof[0]->GetDirEstrazione(), "");
    EXPECT_EQ(*sof[0]->GetCategorie(), (CategoryList{"Disk Tools"}));
    EXPECT_TRUE(sof[0]->GetHasCategoria());
    // Without infos, a soft-eng item still gets an empty list, unlike a main catalogue item.
    ASSERT_TRUE(sof[1]->GetCategorie());  // an empty list, not none
    EXPECT_TRUE(sof[1]->GetCategorie()->empty());
    EXPECT_EQ(sof[1]->GetCatalogueFile(), file);
  }
  // The date read from the shipped file in the first pass survives the second load, because the
  // user's file has no date to write.
  EXPECT_EQ(dates.SOF, "2022-02-02 02.02");  // the user's file has no date
}

// A missing main or soft-eng catalogue gives an empty list and shows no box; only the derived list
// is required.
TEST_F(LoadersTest, MissingMainCatalogueIsEmpty) {
  EXPECT_TRUE(LoadCatalog("ZAM_LNX.xml", {}, dates).empty());
  EXPECT_TRUE(LoadSoftEngCatalog("ZAM_SOF.xml", dates).empty());
  EXPECT_TRUE(ui.shown.empty());
}

// A file ciphered with another key ends the program with exit code 0. The stored bytes are moved
// to a .bak copy unchanged, and the .xml is removed.
TEST_F(LoadersTest, UndecipherableShippedCatalogueEndsTheProgramAndLeavesABakCopy) {
  WriteCipheredFileWithKey(Pf("CFG/ZAM_AVR.xml"), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<a/>\n", "another key 1234");
  const std::string stored = ReadFile(Pf("CFG/ZAM_AVR.xml"));
  try {
    LoadCatalog("ZAM_AVR.xml", {}, dates);
    FAIL() << "the program should have ended";
  } catch (const ProgramExit& e) {
    EXPECT_EQ(e.code, 0);
  }
  ASSERT_EQ(ui.shown.size(), 1u);
  EXPECT_EQ(ui.shown[0].text, "File ZAM_AVR.xml is cripted with unknown key");
  EXPECT_FALSE(Exists(Pf("CFG/ZAM_AVR.xml")));
  EXPECT_EQ(ReadFile(Pf("CFG/ZAM_AVR.bak")), stored);
}

// A damaged shipped catalogue is told apart from one with a foreign key, in
// the box and in the log; it ends the program the same way.
TEST_F(LoadersTest, DamagedShippedCatalogueIsNotCalledAForeignKey) {
  // A valid ciphered catalogue, written and then cut or extended in each case, so every damage
  // starts from a real cipher text.
  const std::string whole = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<antivirus date=\"2023-04-17-09:45\">\n"
                            "<software ID=\"a\" name=\"A\" supporto=\"L\"/>\n</antivirus>\n";
  // Each case names its damage, writes the file and gives the reason expected in the log.
  struct Case {
    const char* what;
    std::function<void()> write;
    const char* reason;
  };
  const Case cases[] = {
      {"empty", [&] { WriteFile(Pf("CFG/ZAM_AVR.xml"), ""); }, "empty"},
      {"blank lines only", [&] { WriteFile(Pf("CFG/ZAM_AVR.xml"), "\n\r\n\n"); }, "empty"},
      {"cut after a whole line",
       [&] {
         WriteCfg("ZAM_AVR.xml", whole);
         std::string stored = ReadFile(Pf("CFG/ZAM_AVR.xml"));
         // Keeps the first two lines with their line feeds: the second find starts one past the
         // first line feed.
         WriteFile(Pf("CFG/ZAM_AVR.xml"), stored.substr(0, stored.find('\n', stored.find('\n') + 1) + 1));
       },
       "not well-formed"},
      {"cut in the middle of a line",
       [&] {
         WriteCfg("ZAM_AVR.xml", whole);
         std::string stored = ReadFile(Pf("CFG/ZAM_AVR.xml"));
         WriteFile(Pf("CFG/ZAM_AVR.xml"), stored.substr(0, stored.size() - 45));
       },
       "not well-formed"},
      {"cut in its first line",
       [&] {
         WriteCfg("ZAM_AVR.xml", whole);
         WriteFile(Pf("CFG/ZAM_AVR.xml"), ReadFile(Pf("CFG/ZAM_AVR.xml")).substr(0, 50));
       },
       "first line cut short"},
      // Cut on a block boundary: the whole blocks left decipher to the start of
      // the declaration, which no foreign key gives.
      {"cut after its first block",
       [&] {
         WriteCfg("ZAM_AVR.xml", whole);
         WriteFile(Pf("CFG/ZAM_AVR.xml"), ReadFile(Pf("CFG/ZAM_AVR.xml")).substr(0, 32));
       },
       "first line cut short"},
      {"cut after its second block",
       [&] {
         WriteCfg("ZAM_AVR.xml", whole);
         WriteFile(Pf("CFG/ZAM_AVR.xml"), ReadFile(Pf("CFG/ZAM_AVR.xml")).substr(0, 64));
       },
       "first line cut short"},
      {"a line that is no cipher text",
       [&] {
         WriteCfg("ZAM_AVR.xml", whole);
         WriteFile(Pf("CFG/ZAM_AVR.xml"), ReadFile(Pf("CFG/ZAM_AVR.xml")) + "zz not hex\n");
       },
       "a line is no cipher text"},
  };
  // Each pass resets the box list, the .bak copy and today's log, so a leftover from an earlier
  // case cannot satisfy the checks.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ui.shown.clear();
    std::filesystem::remove(Pf("CFG/ZAM_AVR.bak"));
    std::filesystem::remove(Pf("log/log_" + FormatLocalTime(Now(), "%Y-%m-%d") + ".log"));
    c.write();
    // The bytes are read back after writing, so the .bak comparison uses exactly what was on disk.
    const std::string stored = ReadFile(Pf("CFG/ZAM_AVR.xml"));
    EXPECT_THROW(LoadCatalog("ZAM_AVR.xml", {}, dates), ProgramExit);
    ASSERT_EQ(ui.shown.size(), 1u);
    EXPECT_EQ(ui.shown[0].text, "File ZAM_AVR.xml is damaged or incomplete");
    const std::string log = TodaysLog();
    EXPECT_NE(log.find("File ZAM_AVR.xml is damaged: " + std::string(c.reason)), std::string::npos) << log;
    // The damaged reason must replace the foreign-key wording, not sit beside it.
    EXPECT_EQ(log.find("unknown key"), std::string::npos) << log;
    EXPECT_FALSE(Exists(Pf("CFG/ZAM_AVR.xml")));
    EXPECT_EQ(ReadFile(Pf("CFG/ZAM_AVR.bak")), stored);
  }
  // The other two loaders take the same road.
  WriteFile(Pf("CFG/ZAM_SOF.xml"), "");
  // The loop's last pass left one box, so these two calls bring the count to three.
  EXPECT_THROW(LoadSoftEngCatalog("ZAM_SOF.xml", dates), ProgramExit);
  WriteFile(Pf("CFG/ZAM_DER.xml"), "");
  EXPECT_THROW(LoadDerivedCatalog("ZAM_DER.xml", dates), ProgramExit);
  ASSERT_EQ(ui.shown.size(), 3u);
  EXPECT_EQ(ui.shown[1].text, "File ZAM_SOF.xml is damaged or incomplete");
  EXPECT_EQ(ui.shown[2].text, "File ZAM_DER.xml is damaged or incomplete");
  EXPECT_TRUE(Exists(Pf("CFG/ZAM_SOF.bak")));
  EXPECT_TRUE(Exists(Pf("CFG/ZAM_DER.bak")));
}

// When its copy cannot be made (a full disk; here a folder holds the copy's
// name) the only copy of the catalogue is kept, and the box says so.
TEST_F(LoadersTest, CatalogueWithoutAWholeCopyIsKept) {
  WriteCipheredFileWithKey(Pf("CFG/ZAM_LNX.xml"), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<a/>\n", "another key 1234");
  const std::string stored = ReadFile(Pf("CFG/ZAM_LNX.xml"));
  std::filesystem::create_directory(Pf("CFG/ZAM_LNX.bak"));
  EXPECT_THROW(LoadCatalog("ZAM_LNX.xml", {}, dates), ProgramExit);
  EXPECT_EQ(ReadFile(Pf("CFG/ZAM_LNX.xml")), stored);
  ASSERT_EQ(ui.shown.size(), 1u);
  // The box adds the full path and the reason after a blank line.
  EXPECT_EQ(ui.shown[0].text, "File ZAM_LNX.xml is cripted with unknown key\n\n" + Pf("CFG/ZAM_LNX.xml") +
                                  " was kept: no copy of it could be made.");
  EXPECT_NE(TodaysLog().find("kept: no whole copy of it was made"), std::string::npos);
  // No temporary copy is left beside it.
  for (const auto& e : std::filesystem::directory_iterator(Pf("CFG")))
    EXPECT_EQ(e.path().filename().string().find("tmp"), std::string::npos) << e.path();
}

// The translated text carries UTF-8 bytes, which must pass to the report as they are.
TEST_F(LoadersTest, LoadingLineSpeaksTheInterfaceLanguage) {
  WriteCfg("ZAM_UTI.xml", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<utility date=\"2023-04-17-09:45\"/>\n");
  ASSERT_TRUE(SetMsgTranslation("rsloadingisosut", "... Caricamento ISO Utilit\xC3\xA0 ..."));
  struct Progress : LoadProgress {
    std::vector<std::string> report;
    void AddToReport(const LogLine& l_line) override {
    const std::string& l = l_line.text();
    report.push_back(l);
  }
  } progress;
  LoadCatalog("ZAM_UTI.xml", {}, dates, &progress);
  ResetTranslations();
  EXPECT_EQ(progress.report, (std::vector<std::string>{"", "... Caricamento ISO Utilit\xC3\xA0 ..."}));
}

// Unlike the main catalogues, a missing derived list ends the program.
TEST_F(LoadersTest, MissingDerivedListEndsTheProgram) {
  EXPECT_THROW(LoadDerivedCatalog("ZAM_DER.xml", dates), ProgramExit);
  ASSERT_EQ(ui.shown.size(), 1u);
  EXPECT_EQ(ui.shown[0].text, "File ZAM_DER.xml not found");
}

// A user catalogue that deciphers but is cut short only empties its own list. The file is renamed
// with ".damaged-" in its name and one box is shown for each file.
TEST_F(LoadersTest, DamagedUserCatalogueIsMovedAsideAndLoadingGoesOn) {
  for (const char* file : {"ZAM_EXT.xml", "ZAM_SOF_my.xml"}) {
    // Deciphers, but is cut off in the middle of an element.
    WriteCfg(file, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<extra>\n<software ID=\"a\" name=\"b\"\n");
    const SoftwareList got = std::string(file) == "ZAM_EXT.xml" ? LoadCatalog(file, {}, dates)
                                                                  : LoadSoftEngCatalog(file, dates);
    EXPECT_TRUE(got.empty());
    EXPECT_FALSE(Exists(Pf(std::string("CFG/") + file)));
  }
  // Counts the renamed copies: one is expected for each of the two user files.
  int aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(Pf("CFG")))
    if (e.path().filename().string().find(".damaged-") != std::string::npos) ++aside;
  EXPECT_EQ(aside, 2);
  EXPECT_EQ(ui.shown.size(), 2u);
  EXPECT_NE(TodaysLog().find("ZAM_EXT.xml damaged"), std::string::npos);
}

// A FIFO or a link to a device in place of a user file never hangs the load
// nor fills the memory: it counts as damaged and the load goes on.
TEST_F(LoadersTest, SpecialFilesInPlaceOfUserCataloguesCountAsDamaged) {
  // A FIFO with no writer would block a plain open for reading, and /dev/zero never ends, so the
  // loader must refuse both before reading.
  ASSERT_EQ(::mkfifo(Pf("CFG/ZAM_EXT.xml").c_str(), 0644), 0);
  std::filesystem::create_symlink("/dev/zero", Pf("CFG/ZAM_SOF_my.xml"));
  EXPECT_TRUE(LoadCatalog("ZAM_EXT.xml", {}, dates).empty());
  EXPECT_TRUE(LoadSoftEngCatalog("ZAM_SOF_my.xml", dates).empty());
  // symlink_status looks at the link itself; exists() would follow it to /dev/zero and report
  // true.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(Pf("CFG/ZAM_EXT.xml"))));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(Pf("CFG/ZAM_SOF_my.xml"))));
  EXPECT_NE(TodaysLog().find("not a regular file"), std::string::npos);
}

// The first letter of each space-separated word is raised and the rest lowered. A hyphen does not
// start a word ("a-B c" gives "A-b C"), and non-ASCII letters are left as they are.
TEST(CatalogueText, TidyCategoryName) {
  const std::pair<const char*, const char*> cases[] = {
      {"LIVE cd", "Live Cd"}, {" x", " X"}, {"", ""}, {"backup  TOOLS", "Backup  Tools"},
      {"été àb", "été àb"},   {"a-B c", "A-b C"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(TidyCategoryName(in), out) << in;
}

// Empty dash pieces and extra text after the fourth piece are ignored, but a date without the hour
// piece gives an empty string.
TEST(CatalogueText, CatalogueDate) {
  const std::pair<const char*, const char*> cases[] = {
      {"2023-04-17-09:45", "2023-04-17 09.45"},
      {"2023--04- 17-09:45-extra", "2023-04-17 09.45"},
      {"2023-04-17", ""},
      {"", ""}};
  for (const auto& [in, out] : cases) EXPECT_EQ(ParseCatalogueDate(in), out) << in;
}

// An identifier is refused for brackets, "=", ";", CR, LF or a leading "#". A folder value is
// refused if any "|"-separated part is absolute, uses a backslash, or holds "..".
TEST(CatalogueText, SafeValues) {
  EXPECT_TRUE(IsSafeIdentifier("s-av-0001 x"));
  for (const char* id : {"a[b", "a]b", "a=b", "a;b", "a\nb", "a\rb", "#a"}) EXPECT_FALSE(IsSafeIdentifier(id)) << id;
  EXPECT_TRUE(IsSafeFolderValue(""));
  EXPECT_TRUE(IsSafeFolderValue("rescue|usb/rescue"));
  for (const char* v : {"/boot", "a/../b", "..", "ok| /abs", "\\win"}) EXPECT_FALSE(IsSafeFolderValue(v)) << v;
}

}  // namespace
}  // namespace velno::test
