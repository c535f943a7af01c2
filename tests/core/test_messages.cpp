/*
 * Tests the message table and the guards around its texts. CheckFormatText compares the
 * placeholders of a text with an expected signature, FormatMsg puts arguments into a text, and
 * Msg, MsgDefault, HasMsg and ForEachMessage reach the 337 named entries. Translations given
 * through SetMsgTranslation are used only through GuardedMsg and GuardedMsgOrNone when their
 * placeholders fit; otherwise these give the English fallback or nullopt and add one line to the
 * day's log. Every test starts and ends with the table reset inside its own program folder, so
 * neither a translation nor a log line carries from one test to the next.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/messages.h"
#include "test_support.h"

namespace velno {
namespace {

// Each test gets its own program folder (and so its own daily log) and leaves
// the table untranslated.
class MessagesTest : public test::ProgramFolderTest {
 protected:
  // The base class runs first so the program folder exists before anything that might log;
  // resetting here drops any translation left behind by an earlier test in the same process.
  void SetUp() override {
    ProgramFolderTest::SetUp();
    ResetTranslations();
  }
  // Translations are dropped before the folder goes away, the reverse of SetUp.
  void TearDown() override {
    ResetTranslations();
    ProgramFolderTest::TearDown();
  }
  // Splits today's log on line feeds; a log line whose own line breaks were escaped still counts
  // as one entry.
  static std::vector<std::string> LogLines() {
    std::vector<std::string> lines;
    std::istringstream in(test::TodaysLog());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

// The signature is the placeholders counted, in order, joined by single spaces. A % counts only
// when directly followed by lowercase s or d, so %S, %D, %5s, %x, %n, %i and a trailing % add
// nothing. Spacing must match exactly: "%s" against " %s" or "%s " fails.
TEST_F(MessagesTest, GuardComputesTheSignatureAsSpecified) {
  struct Case {
    const char* text;
    const char* expected;
    bool ok;
  };
  // "%%s" gives "%s" and "%%%d" gives "%d": the last % before s or d still counts, so a doubled %
  // does not hide the placeholder after it.
  const Case cases[] = {
      {"File %s not found", "%s", true},
      {"File %s not found", "%s %s", false},
      {"File %s not found", "", false},
      {" ...[ %d/%d ] Copying file %s", "%d %d %s", true},
      {" ...[ %d/%d ] Copying file %s", "%d %s %s", false},
      {"Found %s software searching: %d", "%d %s", false},
      {"%d%s", "%d %s", true},
      {"100%", "", true},
      {"100%", "%s", false},
      {"%s 100%", "%s", true},
      {"%%s", "%s", true},
      {"%%%d", "%d", true},
      {"%%", "", true},
      {"%S and %D", "", true},
      {"%S and %D", "%s %d", false},
      {"%5s %-3d %1$s %x %n %i", "", true},
      {"%s and %5s", "%s", true},
      {"no placeholder", "", true},
      {"", "", true},
      {"%s", " %s", false},
      {"%s", "%s ", false},
      {"%s", "%S", false},
  };
  // The message prints both strings so a failing pair can be found among the cases.
  for (const Case& c : cases) {
    EXPECT_EQ(CheckFormatText(c.text, c.expected), c.ok) << '"' << c.text << "\" vs \"" << c.expected << '"';
  }
}

// A text that fits writes nothing, and each refusal writes exactly one line: "Error format line "
// followed by the refused text, not the expected signature.
TEST_F(MessagesTest, GuardLogsOneLinePerRefusalOnly) {
  EXPECT_TRUE(CheckFormatText("File %s not found", "%s"));
  EXPECT_EQ(test::TodaysLog(), "");
  EXPECT_FALSE(CheckFormatText("File %s not found", "%s %s"));
  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  // "DD-MM-YYYY:hh:nn:ss - " then the message.
  EXPECT_EQ(lines[0].substr(19), " - Error format line File %s not found");
  // The translation's line feed reaches the log as the two characters backslash and n, so the
  // refusal cannot open a second log line.
  EXPECT_FALSE(CheckFormatText("A\nB %d", "%s"));
  // A translation's line break stays within its one log line.
  EXPECT_NE(test::TodaysLog().find(" - Error format line A\\nB %d\n"), std::string::npos);
}

// Each % directly followed by s or d takes the next argument in order. Any other % is copied as it
// is, including both characters of "%%". A placeholder with no argument left stays as written,
// arguments beyond the placeholders are ignored, and an inserted value is not scanned again:
// "%s-%s" with {"%s", "b"} gives "%s-b".
TEST_F(MessagesTest, FormatterSubstitutesOnlyCountedPlaceholders) {
  struct Case {
    const char* text;
    std::vector<FmtArg> args;
    const char* want;
  };
  // "%d %s" with {"text", 5} gives "text 5": each argument prints according to its own type,
  // whatever letter follows the %.
  const Case cases[] = {
      {" ...[ %d/%d ] Copying file %s", {3, 7, "a.iso"}, " ...[ 3/7 ] Copying file a.iso"},
      {"%n %x %% %5d %S %i %", {"unused"}, "%n %x %% %5d %S %i %"},
      {"100%% of %s", {"x"}, "100%% of x"},
      {"%%s", {"a"}, "%a"},
      {"%s and %s", {"a"}, "a and %s"},
      {"%s", {"a", "b", 3}, "a"},
      {"%s-%s", {"%s", "b"}, "%s-b"},
      {"%d %s", {"text", 5}, "text 5"},
      {"no placeholder", {"a"}, "no placeholder"},
      {"ends with %", {}, "ends with %"},
      {"", {"a"}, ""},
  };
  // The whole case list runs even if one case fails, and the text that failed is named in the
  // message.
  for (const Case& c : cases) EXPECT_EQ(FormatMsg(c.text, c.args), c.want) << c.text;
}

// Integers of any width print in full, with no truncation or sign change at either end of the
// 64-bit range.
TEST_F(MessagesTest, FormatterIntegersAre64BitSafe) {
  EXPECT_EQ(FormatMsg("%d", {std::numeric_limits<std::int64_t>::max()}), "9223372036854775807");
  EXPECT_EQ(FormatMsg("%d", {std::numeric_limits<std::int64_t>::min()}), "-9223372036854775808");
  // The largest unsigned 64-bit value prints as an unsigned number, not as -1.
  EXPECT_EQ(FormatMsg("%d", {std::numeric_limits<std::uint64_t>::max()}), "18446744073709551615");
  EXPECT_EQ(FormatMsg("%d/%d", {std::uint64_t{5000000000}, -1}), "5000000000/-1");
  // A short is widened with its sign kept.
  EXPECT_EQ(FormatMsg("%d", {static_cast<short>(-7)}), "-7");
  const char* none = nullptr;
  // A null C string is inserted as an empty text, so the brackets come out side by side.
  EXPECT_EQ(FormatMsg("[%s]", {none}), "[]");
}

// The expected names of the table, in the order ForEachMessage must give them.
const std::vector<std::string> kNames = {
      "rshashcorrect",
      "rshashdifferent",
      "rschoose",
      "rschooseiso",
      "rspleaseselectyouriso",
      "rsexit",
      "rsneedsudo",
      "rsinsertpwd",
      "rsinsertpwdret",
      "rsinsertpwdadmin",
      "rschooseunit",
      "rsmodify",
      "rssave",
      "rsclear",
      "rsinvalidfn",
      "rssettimeoutboot",
      "rsformat",
      "rsmemory",
      "rschoosename",
      "rstestqemu",
      "rssetmemoryram",
      "rsexampleram",
      "rssetqemuvga",
      "rsfilespnotfound",
      "rsexitfromvelno",
      "rsaddiso",
      "rsmodifyiso",
      "rspathiso",
      "rssearchingiso",
      "rsfoundiso",
      "rsincorrectff",
      "rsfilenotdec",
      "rssaveselected",
      "rsloadselected",
      "rsformatusb",
      "rsformattheunit",
      "rschoosefolder",
      "rschoosefile",
      "rsopenvelnoiso",
      "rschoosevirtualhd",
      "rschangeiso",
      "rssearchiso",
      "rsremoveusba",
      "rsremoveusb",
      "rsremoveexa",
      "rsremoveex",
      "rsdragfile",
      "rsassigniso",
      "rsisona",
      "rsisoni",
      "rsopenfile",
      "rsconfirma",
      "rsconfirm",
      "rsfilenotfound",
      "rsfilenotdown",
      "rsfilenotext",
      "rsfilenotmod",
      "rsadddllist",
      "rsadddllists",
      "rsdlexist",
      "rsmissinglink",
      "rsmicrosoftsoftware",
      "rsattentionplease",
      "rsthiscannotbeanerror",
      "rsmissinglinkmes",
      "rsexistingfile",
      "rstestlinkok",
      "rstestlinkko",
      "rscat",
      "rsaskvert",
      "rsaskver",
      "rsaskdl2",
      "rsaskdl",
      "rsrememberdownload",
      "rsstopdown",
      "rsstopsingle",
      "rsremovedl",
      "rsremovedla",
      "rsextractingfrom",
      "rszamabsent",
      "rsinstalled",
      "rsnousb",
      "rsnoformat",
      "rscreateiso",
      "rscreateiso2",
      "rscreateusb",
      "rscreateusb2",
      "rsoverwriteusb",
      "rssavevelnoiso",
      "rsstartvelno",
      "rsbuildingmenu",
      "rsmenubuilt",
      "rsbuildingefimenu",
      "rsbuildingefispecmenu",
      "rsmenuefibuilt",
      "rsfileerror",
      "rsstartuninstall",
      "rssoftuninstalled",
      "rsfolderbusy",
      "rsfolderremoving",
      "rsfolderremove",
      "rsfoldernoremove",
      "rsfoldernocreate",
      "rsfilenoremoveusb",
      "rsfilenocopyusb",
      "rsfileininocreateusb",
      "rsfileininomodifyusb",
      "rserrorremdir",
      "rscreatepersistence",
      "rspersistenceok",
      "rspersistenceko",
      "rscopyjob",
      "rsusbbuilt",
      "rsisobuilt",
      "rsusberror",
      "rsusberror4gb",
      "rsready",
      "rsremovingtemp",
      "rssoftpresent",
      "rsstartusbboot",
      "rsusbbootable",
      "rsusbbootable2",
      "rsusbnobootable",
      "rsfinish",
      "rsusberr",
      "rsisoerr",
      "rsbuildingiso",
      "rsusbbuilt2",
      "rsincrementale",
      "rsisobuilt2",
      "rsextracting",
      "rsextractfnf",
      "rsextracttempfnf",
      "rsextractfailed",
      "rsmodifyingfile",
      "rschangingfile",
      "rsreplacetextfnf",
      "rsfilecopyfnf",
      "rscopyfilesprogress",
      "rscopyisoprogress",
      "rscopyingfile",
      "rscopyingfilesoft",
      "rscopyingfileextra",
      "rscopyingfileextra2",
      "rsdeletingfile",
      "rscopyfolderfnf",
      "rserrorchangevolumlabel",
      "rscopyiddestfnf",
      "rscopyimagefnf",
      "rscopyfilesdacartfnf",
      "rsprendivalorefnf",
      "rsstartdownload",
      "rsdownloaded",
      "rsdownloadedandadded",
      "rsfilewhole",
      "rserrordown",
      "rsfilecorrupted",
      "rsfilecorrupted2",
      "rsfilerename",
      "rsfileremovefnf",
      "rssavedownload",
      "rserrorspace",
      "rsnospace",
      "rsnospacepc",
      "rsburner",
      "rsburnernf",
      "rsburniso",
      "rserasedisk",
      "rsburndisk",
      "rsloadiso",
      "rsloadpers",
      "rsdeleteininf",
      "rsmenueurnf",
      "rschooseniso",
      "rssearchusb",
      "rscreatevelno",
      "rsexithint",
      "rsstartdl",
      "rsstart",
      "rspause",
      "rsopenvelnoweb",
      "rsrepeatquest",
      "rswarningcmc",
      "rswarninghd",
      "rswarningfnw",
      "rsinsertname",
      "rsinsertnameiso",
      "rsinsertnamesoft",
      "rsinsertkernel",
      "rsinsertappend",
      "rsfalsenameiso",
      "rschooseder",
      "rschoosetype",
      "rsnameisoass",
      "rsnameass",
      "rstypeass",
      "rsyes",
      "rsno",
      "rsupdmenustart",
      "rsupdmenuend",
      "rsupdmenustartefi",
      "rsupdmenuendefi",
      "rsformatstart",
      "rsformatting",
      "rsformatend",
      "rsformatfail",
      "rsfixkesstart",
      "rsfixkesend",
      "rsfixbootsectstart",
      "rsfixbootsectend",
      "rstitletout",
      "rsrenamesoft",
      "rssetnamesoft",
      "rssetproxy",
      "rssetproxyuser",
      "rssetproxypass",
      "rssettitleram",
      "rsrewriteth",
      "rssettexthelp",
      "rsusepers",
      "rsuseperst",
      "rssetpers",
      "rstimerem",
      "rsshutdownsys",
      "rsselectwin",
      "rserrorbuildiso",
      "rserrorfirew",
      "rsnointernet",
      "rsincomparam",
      "rsnewupdate",
      "rsnewupdate2",
      "rscheckforupdate",
      "rscheckingupdates",
      "rsdownloadedupdates",
      "rsloadupdate",
      "rsloadupdatefile",
      "rsupdatecomplete",
      "rsnoupdateav",
      "rswaitamoment",
      "rsstarting",
      "rslogcreate",
      "rsdeloldimage",
      "rsdeloldlog",
      "rsdeltempfile",
      "rsnooldimage",
      "rsresetset",
      "rsloadmenuisolinux",
      "rsloadmenugrub4dos",
      "rsresetmenu",
      "rsresetfiles",
      "rsremoveitemmenuhint",
      "rsremovefolderhint",
      "rsremovefilehint",
      "rsaddfolder",
      "rsaddfolder2",
      "rssoftnfw",
      "rssoftnfl",
      "rsunknownsize",
      "rscheckcopy",
      "rscheckcmcok",
      "rscheckcmcko",
      "rscheckusbok",
      "rscheckusbko",
      "rschecksofok",
      "rschecksofko",
      "rscheckok",
      "rscheckko",
      "rslistcheck",
      "rsverifylink",
      "rsfdownload",
      "rsdisabled",
      "rscheckinginternetconnetcion",
      "rsspecialcharacters",
      "rssolspecchar",
      "rssolspeccharl",
      "rssolved",
      "rsusefulsoftware",
      "rsalldone",
      "rspathofvelno",
      "rsmsgisoselected",
      "rsnoremovableconnected",
      "rswarning",
      "rscurrent",
      "rspath",
      "rsisonotcompatible",
      "rsforcezamupdates",
      "rsnotwritable",
      "rsnotreadable",
      "rscriticalerror",
      "rscheckcontiguous",
      "rsavaialbleonlyforwindows",
      "rsclickherewebpage",
      "rssecondpartition",
      "rsifsecondpartition",
      "rscreatesecondpartition",
      "rsmenu",
      "rsonlyonce",
      "rsisowinlimit",
      "rsuserfiledamaged",
      "rstempnotdeleted",
      "rstempstayed",
      "rsoldimageskept",
      "rsoldimagesunread",
      "rsclovernotshipped",
      "rsloadingisosav",
      "rsloadingisosut",
      "rsloadingisoslnx",
      "rscataloguedamaged",
      "rscataloguekept",
      "rsnotsavedlist",
      "rstempfolderrefused",
      "rsaddressnotopened",
      "rsbrokenlinkmail",
      "rsverifylinknowget",
      "rsdownloadlistnotsaved",
      "rsprogramfolderunsafe",
      "rsprogramfolderfixedmodes",
      "rsunsafeowner",
      "rsnotyours",
      "rsunsafegroup",
      "rsunsafeothers",
      "rsunsafelink",
      "rsunsafenotfolder",
      "rsunsafeunreadable",
      "rsunsafetoomanylinks",
      "rsunsafeacluser",
      "rsunsafeaclgroup",
      "rsrootjobrefused",
      "rserasedisc",
      "rsfolderrefused",
      "rstmpdirrefused",
      "rspartialnotdeleted",
      "rsdownloadstartsover",
      "rsdownloadchanged",
      "rspartialmovedaside",
      "rsnottempfolder",
      "rsnottempfolderold",
};

// Both counts are asserted first, so a length mismatch stops the test before the
// element-by-element comparison.
TEST_F(MessagesTest, TableHoldsEveryEntryInOrder) {
  ASSERT_EQ(MessageCount(), 337u);
  ASSERT_EQ(kNames.size(), 337u);
  std::vector<std::string> seen;
  // The visitor gets each entry's name, its current text and its default text; with nothing
  // translated the two texts must be equal and not empty.
  ForEachMessage([&](std::string_view name, const std::string& current, const std::string& def) {
    seen.emplace_back(name);
    EXPECT_EQ(current, def) << name;
    EXPECT_FALSE(def.empty()) << name;
    // The address checks show that Msg and MsgDefault return references to the very strings the
    // visitor sees, not copies.
    EXPECT_EQ(&Msg(name), &current) << name;
    EXPECT_EQ(&MsgDefault(name), &def) << name;
  });
  EXPECT_EQ(seen, kNames);
  // Putting the names into a set and comparing sizes finds any name that appears twice.
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size());
  EXPECT_TRUE(HasMsg("rsnousb"));
  // Lookup is exact and case-sensitive: neither a prefixed name nor one in other letter case
  // matches.
  EXPECT_FALSE(HasMsg("unitrs.rsnousb"));
  EXPECT_FALSE(HasMsg("rsNOUSB"));
  // An unknown name, the empty name included, throws std::out_of_range instead of giving an empty
  // text.
  EXPECT_THROW(Msg("rsnosuchentry"), std::out_of_range);
  EXPECT_THROW(MsgDefault(""), std::out_of_range);
}

// Leading and trailing spaces, embedded line breaks and the spelling of each default are part of
// the expected text, so each must match character for character.
TEST_F(MessagesTest, DefaultTextsKeepTheirExactForm) {
  const std::map<std::string, std::string> texts = {
      {"rsready", " Ready"},
      {"rsextractingfrom", " ...Extracting from "},
      {"rsdragfile", "Drag the file "},
      {"rsbuildingmenu", "...Building menu... "},
      {"rsthiscannotbeanerror", "Missing link isn't an error becouse some ISO aren't directly downloadable!"},
      {"rsfilenotdec", "File %s is cripted with unknown key"},
      {"rscopyingfilesoft", " ...Copying software engineers %s"},
      {"rsnousb",
       "No USB ready!\nPlease select your USB unit, or other removable unit, by pressing the relative button "
       "(magnifier with USB pendrive icon) at the top right of GUI!"},
      {"rssolspecchar", "Solution:\nPlease use path without special characters\nlike /home/user/VELNO/ "},
      {"rsnotwritable",
       "is not writable!\n\nThis problem might be due to read only attributes, Antivirus or firewall settings!"},
      {"rsisowinlimit", "Only one ISO of %s without Kestrun"},
  };
  for (const auto& [name, text] : texts) EXPECT_EQ(MsgDefault(name), text) << name;
}

// A default with no entry in this map must contain no counted placeholder at all, because the
// lookup below then uses the empty signature.
TEST_F(MessagesTest, PlaceholdersOfEveryDefaultMatchTheirSignature) {
  const std::map<std::string, std::string> signatures = {
      {"rshashcorrect", "%s"},
      {"rshashdifferent", "%s"},
      {"rssettimeoutboot", "%s"},
      {"rstestqemu", "%s"},
      {"rsfilespnotfound", "%s"},
      {"rsaddiso", "%s"},
      {"rsmodifyiso", "%s"},
      {"rssearchingiso", "%s"},
      {"rsfoundiso", "%d %s"},
      {"rsincorrectff", "%s"},
      {"rsfilenotdec", "%s"},
      {"rsformattheunit", "%s"},
      {"rschoosefolder", "%s"},
      {"rschoosefile", "%s"},
      {"rsremoveusba", "%s"},
      {"rsremoveusb", "%s"},
      {"rsremoveexa", "%s"},
      {"rsremoveex", "%s"},
      {"rsopenfile", "%s"},
      {"rsconfirma", "%s"},
      {"rsfilenotfound", "%s"},
      {"rsfilenotdown", "%s"},
      {"rsfilenotext", "%s"},
      {"rsfilenotmod", "%s"},
      {"rsadddllists", "%s"},
      {"rsmissinglinkmes", "%s"},
      {"rstestlinkok", "%s"},
      {"rstestlinkko", "%s"},
      {"rsaskdl", "%s %s"},
      {"rsstopdown", "%s"},
      {"rsremovedl", "%s"},
      {"rsremovedla", "%s"},
      {"rszamabsent", "%s"},
      {"rsstartvelno", "%s"},
      {"rsbuildingefispecmenu", "%s"},
      {"rsfileerror", "%s %s"},
      {"rsstartuninstall", "%s"},
      {"rssoftuninstalled", "%s"},
      {"rsfolderbusy", "%s"},
      {"rsfolderremoving", "%s"},
      {"rsfolderremove", "%s"},
      {"rserrorremdir", "%s"},
      {"rssoftpresent", "%s %s"},
      {"rsextracting", "%s %s"},
      {"rsextractfnf", "%s"},
      {"rsextracttempfnf", "%s"},
      {"rsextractfailed", "%s %s"},
      {"rsmodifyingfile", "%s %s"},
      {"rschangingfile", "%s"},
      {"rsreplacetextfnf", "%s"},
      {"rsfilecopyfnf", "%s"},
      {"rscopyingfile", "%d %d %s"},
      {"rscopyingfilesoft", "%s"},
      {"rscopyingfileextra", "%s"},
      {"rscopyingfileextra2", "%s %d %d"},
      {"rsdeletingfile", "%s %d %d"},
      {"rscopyfolderfnf", "%s"},
      {"rserrorchangevolumlabel", "%s"},
      {"rscopyiddestfnf", "%s"},
      {"rscopyimagefnf", "%s"},
      {"rscopyfilesdacartfnf", "%s"},
      {"rsprendivalorefnf", "%s"},
      {"rsstartdownload", "%s"},
      {"rsdownloaded", "%s %s"},
      {"rsdownloadedandadded", "%s %s"},
      {"rsfilewhole", "%s"},
      {"rserrordown", "%s"},
      {"rsfilecorrupted", "%s"},
      {"rsfilecorrupted2", "%s"},
      {"rsfilerename", "%s"},
      {"rsfileremovefnf", "%s"},
      {"rsdeleteininf", "%s"},
      {"rsmenueurnf", "%s"},
      {"rschooseniso", "%s"},
      {"rscreatevelno", "%s"},
      {"rstypeass", "%s"},
      {"rsformatstart", "%s"},
      {"rsformatting", "%s"},
      {"rsformatend", "%s"},
      {"rsformatfail", "%s"},
      {"rsrewriteth", "%s"},
      {"rsusepers", "%s"},
      {"rstimerem", "%d"},
      {"rserrorfirew", "%s"},
      {"rsnewupdate2", "%s"},
      {"rsremoveitemmenuhint", "%s"},
      {"rsremovefolderhint", "%s"},
      {"rsremovefilehint", "%s"},
      {"rssoftnfw", "%s"},
      {"rssoftnfl", "%s %s"},
      {"rschecksofok", "%s"},
      {"rschecksofko", "%s"},
      {"rslistcheck", "%s"},
      {"rsmsgisoselected", "%s"},
      {"rscurrent", "%s"},
      {"rsisonotcompatible", "%s"},
      {"rsisowinlimit", "%s"},
      {"rsuserfiledamaged", "%s %s"},
      {"rstempnotdeleted", "%s %s"},
      {"rstempstayed", "%s %s"},
      {"rsoldimageskept", "%d %d"},
      {"rscataloguedamaged", "%s"},
      {"rscataloguekept", "%s"},
      {"rsnotsavedlist", "%s"},
      {"rstempfolderrefused", "%s %s"},
      {"rsbrokenlinkmail", "%s"},
      {"rsdownloadlistnotsaved", "%s"},
      {"rsprogramfolderunsafe", "%s %s %s"},
      {"rsprogramfolderfixedmodes", "%s %s %s %s"},
      {"rsunsafeowner", "%s"},
      {"rsnotyours", "%s %s %s %s %s"},
      {"rsunsafegroup", "%s"},
      {"rsunsafelink", "%s"},
      {"rsunsafeunreadable", "%s"},
      {"rsunsafeacluser", "%s"},
      {"rsunsafeaclgroup", "%s"},
      {"rsrootjobrefused", "%s"},
      {"rsfolderrefused", "%s %s"},
      {"rstmpdirrefused", "%s %s"},
      {"rspartialnotdeleted", "%s %s"},
      {"rsdownloadstartsover", "%s %s"},
      {"rsdownloadchanged", "%s %s"},
      {"rspartialmovedaside", "%s %s %s"},
      {"rsnottempfolderold", "%s"},
  };
  // The size check keeps a duplicate key or a lost line in the map from silently weakening the
  // test.
  ASSERT_EQ(signatures.size(), 124u);
  // Each of the 337 defaults is checked against its signature, or against the empty one when it
  // has no entry.
  ForEachMessage([&](std::string_view name, const std::string&, const std::string& def) {
    auto it = signatures.find(std::string(name));
    // Checking the defaults also runs the refusal path, so any mismatch shows up both here and as
    // a line in the log.
    EXPECT_TRUE(CheckFormatText(def, it == signatures.end() ? "" : it->second)) << name;
  });
  // Every name in the map must exist, so a misspelled key cannot pass simply by never being looked
  // up.
  for (const auto& [name, sig] : signatures) EXPECT_TRUE(HasMsg(name)) << name;
  // No default was refused, so the day's log is still empty.
  EXPECT_EQ(test::TodaysLog(), "");
}

// A translation whose placeholders are swapped is stored as it is but never used for formatting.
TEST_F(MessagesTest, SwappedTranslationFallsBackToEnglishAndLogsOnce) {
  // SetMsgTranslation accepts the text without checking its placeholders and returns true, and Msg
  // then returns it unformatted.
  ASSERT_TRUE(SetMsgTranslation("rsfoundiso", "Trovati %s programmi cercando: %d"));
  EXPECT_EQ(Msg("rsfoundiso"), "Trovati %s programmi cercando: %d");
  EXPECT_EQ(MsgDefault("rsfoundiso"), "Found %d software searching: %s");
  // The signature "%d %s" does not fit the swapped translation, so the fallback given as the third
  // argument is formatted: 12 goes into %d and "linux" into %s.
  EXPECT_EQ(GuardedMsg("rsfoundiso", "%d %s", "Found %d software searching: %s", {12, "linux"}),
            "Found 12 software searching: linux");
  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(19), " - Error format line Trovati %s programmi cercando: %d");
  // Without a fallback the guarded call gives nullopt, and the second refusal adds a second log
  // line.
  EXPECT_EQ(GuardedMsgOrNone("rsfoundiso", "%d %s", {12, "linux"}), std::nullopt);
  EXPECT_EQ(LogLines().size(), 2u);
}

// Shows how references behave across translations. A reference taken before keeps its text, a
// translated text stays readable after a reset, and setting the same translation again reuses the
// stored string.
TEST_F(MessagesTest, FittingTranslationIsUsedUntilReset) {
  // A text read before keeps its words: a worker may still be reading it.
  const std::string& before = Msg("rsremoveusba");
  // The translation fits "%s", so both guarded forms below use it and nothing is logged.
  ASSERT_TRUE(SetMsgTranslation("rsremoveusba", "Cancellare %s dalla USB?"));
  EXPECT_EQ(before, "Do you want to delete %s from USB?");
  EXPECT_EQ(Msg("rsremoveusba"), "Cancellare %s dalla USB?");
  EXPECT_EQ(GuardedMsg("rsremoveusba", "%s", "Do you want to delete %s from USB?", {"Tool 1.0"}),
            "Cancellare Tool 1.0 dalla USB?");
  EXPECT_EQ(GuardedMsgOrNone("rsremoveusba", "%s", {"x"}), "Cancellare x dalla USB?");
  EXPECT_EQ(test::TodaysLog(), "");
  // Translating an unknown name is refused with false and adds no entry.
  EXPECT_FALSE(SetMsgTranslation("rsnosuchentry", "x"));
  const std::string& translated = Msg("rsremoveusba");
  // After the reset the translated text stays readable through the reference held before it.
  ResetTranslations();
  EXPECT_EQ(translated, "Cancellare %s dalla USB?");
  // Msg returns the very default string again, so a reference from before any translation stays
  // valid through a translate-and-reset cycle.
  EXPECT_EQ(&Msg("rsremoveusba"), &before) << "the default text is the one it was";
  ASSERT_TRUE(SetMsgTranslation("rsremoveusba", "Cancellare %s dalla USB?"));
  // Setting the same words again gives back the string kept from before, at the same address, so
  // repeated switches do not add a new copy each time.
  EXPECT_EQ(&Msg("rsremoveusba"), &translated) << "a text held before is taken again, not held twice";
  ResetTranslations();
}

// Workers read texts while the GUI thread switches the language back and
// forth (as Options > Language does during a job): every text read is whole,
// the default or the translation. Under the sanitizers a text freed or
// rewritten under a reader is reported at once.
TEST_F(MessagesTest, TextsReadOnWorkersStayWholeWhileTheLanguageSwitches) {
  // The whole "language" is every default plus a longer suffix, so a reader that copied a text
  // while it was being replaced would see a text matching neither whole form.
  std::vector<std::pair<std::string, std::string>> language;
  ForEachMessage([&](std::string_view name, const std::string&, const std::string& def) {
    language.emplace_back(std::string(name), def + " (in a language whose words run longer than these)");
  });
  std::atomic<bool> stop{false};
  // Both counters are atomic because three workers update them while the main thread reads reads
  // in its loop condition.
  std::atomic<long> reads{0}, broken{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w)
    workers.emplace_back([&] {
      while (!stop)
        for (const auto& [name, text] : language) {
          // The copy is the step that would tear or read freed memory if a switch changed the text
          // under the reader.
          const std::string read = Msg(name);
          // A read counts as broken only when it equals neither the default nor the translation;
          // either whole form is allowed at any moment.
          if (read != MsgDefault(name) && read != text) ++broken;
          ++reads;
        }
    });
  // The two-minute limit ends the loop on a slow machine; the EXPECT_GE below then reports that
  // too few reads were made.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  int switches = 0;
  // The loop needs both at least 50 full switches and at least 200000 reads before it stops early.
  while ((switches < 50 || reads < 200000) && std::chrono::steady_clock::now() < limit) {
    // Each switch translates every entry and then resets them all, so both forms of every text are
    // in use while the workers read.
    for (const auto& [name, text] : language) SetMsgTranslation(name, text);
    ResetTranslations();
    ++switches;
  }
  stop = true;
  for (std::thread& w : workers) w.join();
  EXPECT_GE(reads, 200000);
  EXPECT_EQ(broken, 0);
  // The last action of the loop was a reset, so the table is back to the defaults once the workers
  // have stopped.
  EXPECT_EQ(Msg("rsnousb"), MsgDefault("rsnousb"));
}

// A translation may carry printf directives such as %n, %x and %p; only %s and %d are ever
// replaced, and the rest is copied as text.
TEST_F(MessagesTest, TranslationWithPrintfDirectivesIsNeverInterpreted) {
  ASSERT_TRUE(SetMsgTranslation("rsfilespnotfound", "%n%n%s %x %p"));
  // "%n%n%s %x %p" counts as the signature "%s", so the translation is used and only its %s is
  // filled.
  EXPECT_EQ(GuardedMsg("rsfilespnotfound", "%s", "File %s not found", {"VELNO_1"}), "%n%nVELNO_1 %x %p");
  ASSERT_TRUE(SetMsgTranslation("rsfilespnotfound", "File %s %s not found"));
  // Two counted placeholders do not fit "%s", so the English fallback is formatted instead of the
  // translation.
  EXPECT_EQ(GuardedMsg("rsfilespnotfound", "%s", "File %s not found", {"VELNO_1"}), "File VELNO_1 not found");
}

}  // namespace
}  // namespace velno
