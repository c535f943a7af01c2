// The GRUB2 main menu, category files and item menu files of whole runs in
// the three contexts, byte for byte against tests/bootmenus/golden/grub_*,
// and every written GRUB file through grub-script-check.
#include "bootmenus/grub_menu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "bootmenus/grub_template.h"
#include "bootmenus/grub_text.h"
#include "catalogue/user_catalogues.h"
#include "core/cipher.h"
#include "core/helpers.h"
#include "core/keys.h"
#include "core/messages.h"
#include "core/process.h"
#include "grub_check.h"
#include "menu_fixture.h"

namespace velno::test {
namespace {

namespace fs = std::filesystem;

class GrubMenuTest : public MenuTest {
 protected:
  GrubMenuOptions Options() const {
    GrubMenuOptions o;
    o.site = "http://www.velno.example";
    o.tools_archive = Pf("no-archive");
    return o;
  }
  // A grub.cod of these template lines (each stored as "." + line).
  static std::string Cod(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += EncipherText("." + l, GrubTemplateKey()) + "\n";
    return text;
  }
  static std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    return text;
  }
  static std::string BuiltIn(const std::string& entries = "", const std::string& site = "http://www.velno.example") {
    GrubTemplate t = BuiltInGrubTemplate(site);
    return Joined(t.head) + entries + Joined(t.tail);
  }
};

TEST_F(GrubMenuTest, WithoutTemplateOrInventoryOnlyBuiltInHeadAndTail) {
  auto ctx = MenuContext::DriveCreation(Drive(), false, Temp(), sink_);
  EXPECT_TRUE(BuildGrubEfiMenu(ctx, MenuSources{}, Options()));
  ExpectGolden(Temp(), "grub_01_no_template");
  // Every line of the shipped template but its "[...]" marker between head and tail.
  const size_t template_lines = Lines(ReadFile(std::string(VELNO_SOURCE_DIR) + "/data/grub_template.cfg")).size();
  EXPECT_EQ(Lines(ReadFile(Temp() + "/boot/grub/grub.cfg")).size(), template_lines - 1);
  EXPECT_TRUE(GrubScriptsOkBelow(Temp() + "/boot/grub"));
  EXPECT_EQ(sink_.panel, (std::vector<std::string>{Msg("rsbuildingefimenu"), Msg("rsmenuefibuilt")}));
  EXPECT_TRUE(sink_.Logged("Building menu UEFI"));
  EXPECT_TRUE(sink_.Logged("Menu EFI built"));
}

// The plain template in data/ is the built-in one, with a stand-in for the
// site address (the stored form loses the trailing blanks of a line); both
// greet with the site setting, as the syslinux menus do, kept one quoted text.
TEST_F(GrubMenuTest, ShippedTemplateIsTheBuiltInOne) {
  const std::string plain = ReadFile(std::string(VELNO_SOURCE_DIR) + "/data/grub_template.cfg");
  GrubTemplate t = BuiltInGrubTemplate(kGrubTemplateSite);
  EXPECT_EQ(plain, Joined(t.head) + "[...]\n" + Joined(t.tail));

  for (const std::string site : {"http://www.velno.example", "http://127.0.0.1:9", "http://it's.example"}) {
    SCOPED_TRACE(site);
    WriteFile(Temp() + "/efi/boot/grub.cod", Cod(Lines(plain)));
    auto ctx = MenuContext::ImageCreation(Temp(), sink_);
    GrubMenuOptions options = Options();
    options.site = site;
    EXPECT_TRUE(BuildGrubEfiMenu(ctx, MenuSources{}, options));
    std::string expected = BuiltIn("", site);
    const std::string blanks = "echo    ' Loading Grub Platform ...'  \n";
    expected.replace(expected.find(blanks), blanks.size(), "echo    ' Loading Grub Platform ...'\n");
    EXPECT_EQ(ReadFile(Temp() + "/boot/grub/grub.cfg"), expected);
    EXPECT_FALSE(Exists(Temp() + "/efi/boot/grub.cod"));
    EXPECT_TRUE(GrubScriptOk(Temp() + "/boot/grub/grub.cfg"));
  }
  EXPECT_NE(BuiltIn("", "http://it's.example").find("echo    ' http://it'\\''s.example ...'\n"), std::string::npos);
}

TEST_F(GrubMenuTest, TemplateMarkersPartHeadFromTail) {
  struct Case {
    std::vector<std::string> lines;
    std::string cfg;  // with the Linux entry marked as @
  };
  const std::string entry =
      "menuentry \" Linux\" {\n    echo \"Loading Linux menu...\"\n    configfile /boot/grub/linux.cfg\n}\n#\n";
  const std::vector<Case> cases = {
      {{"set a=1", "", "\tset b=2"}, "set a=1\n\n\tset b=2\n@"},
      {{"set a=1", "  [...]  ", "\tset t=1"}, "set a=1\n@\tset t=1\n"},
      {{"h", "[...]", "t1", "[...]", "t2"}, "h\n@t1\nt2\n"},
  };
  SoftwareList lnx{Item("s-lnx-1", "Live", "ZAM_LNX.xml", {{"PathMenuEFI", "Live|linux /k"}})};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cfg);
    WriteFile(Temp() + "/efi/boot/grub.cod", Cod(c.lines));
    auto ctx = MenuContext::ImageCreation(Temp(), sink_);
    MenuSources sources;
    sources.install = &lnx;
    EXPECT_TRUE(BuildGrubEfiMenu(ctx, sources, Options()));
    std::string expected = c.cfg;
    expected.replace(expected.find('@'), 1, entry);
    EXPECT_EQ(ReadFile(Temp() + "/boot/grub/grub.cfg"), expected);
    EXPECT_FALSE(Exists(Temp() + "/efi/boot/grub.cod"));
  }
}

TEST_F(GrubMenuTest, TemplateThatDoesNotDecipherGivesTheBuiltInOne) {
  for (const std::string& cod : {std::string("not hexadecimal\n"), EncipherText(".set a=1", "wrong") + "\n"}) {
    WriteFile(Temp() + "/efi/boot/grub.cod", cod);
    auto ctx = MenuContext::ImageCreation(Temp(), sink_);
    EXPECT_TRUE(BuildGrubEfiMenu(ctx, MenuSources{}, Options()));
    EXPECT_EQ(ReadFile(Temp() + "/boot/grub/grub.cfg"), BuiltIn());
    EXPECT_TRUE(sink_.Logged("does not decipher"));
  }
}

// Drive creation from the drive's inventory: the entry kinds, the Windows
// test, a category without GRUB2 items, an Extra kind without a category,
// hostile titles and placeholders.
TEST_F(GrubMenuTest, DriveCreationFromInventory) {
  SoftwareList av{Item("s-av-1", "Rescue \"Disk\" $root\\x", "ZAM_AVR.xml"),
                  Item("s-av-2", "Scanner", "ZAM_AVR.xml")};
  SoftwareList ut{Item("s-ut-1", "Memtest", "ZAM_UTI.xml")};
  SoftwareList lnx{Item("s-lnx-1", "Live One", "ZAM_LNX.xml"), Item("s-lnx-2", "Live Two", "ZAM_LNX.xml")};
  SoftwareList win{Item("s-win-Ins-11-a", "Windows Setup", "ZAM_WIN.xml")};
  SoftwareList ex{Item("s-ex-1", "Own Thing", "ZAM_EXT.xml"), Item("s-ex-2", "Own Win", "ZAM_EXT.xml")};
  WriteInventory(
      "  <software ID=\"s-av-1\" Der=\"\">\n    <nameXML>ZAM_AVR.xml</nameXML>\n"
      "    <PathMenuUSB>ignored</PathMenuUSB>\n"
      "    <CreaMenuGRUB2>rescue/menu.cfg|NAME_SOFTWARE \"start\"|linux /rescue/k dir=DIRESTRAZIONE|"
      "initrd /rescue/i</CreaMenuGRUB2>\n"
      "    <CreaMenuGRUB2>rescue/other.cfg|Safe mode|linux /rescue/k nomodeset</CreaMenuGRUB2>\n"
      "    <CreaMenuGRUB2Legacy>rescue\\menu.cfg|Rescue BIOS|linux16 /rescue/k</CreaMenuGRUB2Legacy>\n"
      "  </software>\n"
      "  <software ID=\"s-av-2\" Der=\"\">\n    <nameXML>ZAM_AVR.xml</nameXML>\n"
      "    <PathMenuEFI>scanner/grub.cfg</PathMenuEFI>\n"
      "    <PathMenuEFI>missing/grub.cfg</PathMenuEFI>\n"
      "    <CreaMenuGRUB2>one-piece.cfg</CreaMenuGRUB2>\n"
      "  </software>\n"
      "  <software ID=\"s-ut-1\" Der=\"\">\n    <nameXML>ZAM_UTI.xml</nameXML>\n"
      "    <PathMenuUSB>Memtest|kernel /memtest</PathMenuUSB>\n  </software>\n"
      "  <software ID=\"s-lnx-1\" Der=\"\">\n    <nameXML>ZAM_LNX.xml</nameXML>\n"
      "    <PathMenuEFI>live\\one\\grub.cfg</PathMenuEFI>\n  </software>\n"
      "  <software ID=\"s-lnx-2\" Der=\"\">\n    <nameXML>ZAM_LNX.xml</nameXML>\n"
      "    <PathMenuEFI>Live Two (name_software)|linux /two/k boot=live|initrd /two/i</PathMenuEFI>\n"
      "  </software>\n"
      "  <software ID=\"s-win-Ins-11-a\" Der=\"\">\n    <nameXML>ZAM_WIN.xml</nameXML>\n  </software>\n"
      "  <software ID=\"s-ex-1\" Der=\"\">\n    <nameXML>ZAM_EXT.xml</nameXML>\n    <tipo>Linux</tipo>\n"
      "    <PathMenuEFI>Own Thing|chainloader /own.efi</PathMenuEFI>\n  </software>\n"
      "  <software ID=\"s-ex-2\" Der=\"\">\n    <nameXML>ZAM_EXT.xml</nameXML>\n    <tipo>Windows</tipo>\n"
      "    <PathMenuEFI>Own Win|chainloader /win.efi</PathMenuEFI>\n  </software>\n"
      "  <software ID=\"s-gone\" Der=\"\">\n    <nameXML>ZAM_LNX.xml</nameXML>\n"
      "    <PathMenuEFI>Gone|linux /gone</PathMenuEFI>\n  </software>\n");
  WriteFile(Temp() + "/scanner/grub.cfg", "menuentry \"x\" {\n  true\n}\n");
  WriteFile(Temp() + "/live/one/grub.cfg", "menuentry \"y\" {\n  true\n}\n");
  MenuSources sources;
  sources.av = &av;
  sources.ut = &ut;
  sources.lnx = &lnx;
  sources.win = &win;
  sources.ex = &ex;
  auto ctx = MenuContext::DriveCreation(Drive(), false, Temp(), sink_);
  EXPECT_TRUE(BuildGrubEfiMenu(ctx, sources, Options()));
  EXPECT_TRUE(GrubScriptsOkBelow(Temp()));
  ExpectGolden(Temp(), "grub_02_drive_creation");
  EXPECT_TRUE(sink_.Logged("31020 " + Temp() + "/live/one/grub.cfg"));
  EXPECT_TRUE(sink_.Logged("CreaMenuGRUB2 without a title skipped: one-piece.cfg"));
  EXPECT_FALSE(Exists(Drive() + "/boot"));
}

// Drive update: everything from the drive, the "Found" lines, empty
// categories' files deleted, entries without placeholders filled.
TEST_F(GrubMenuTest, DriveUpdateFromInventory) {
  SoftwareList av{Item("s-av-1", "Rescue", "ZAM_AVR.xml")};
  SoftwareList lnx{Item("s-lnx-1", "Live One", "ZAM_LNX.xml"), Item("s-lnx-2", "Live Two", "ZAM_LNX.xml")};
  SoftwareList win{Item("s-win-x", "Windows Thing", "ZAM_WIN.xml"),
                   Item("s-win-PE2-01", "Windows PE", "ZAM_WIN.xml")};
  WriteInventory(
      "  <software ID=\"s-av-1\" Der=\"\">\n    <nameXML>ZAM_AVR.xml</nameXML>\n"
      "    <CreaMenuGRUB2Legacy>rescue/bios.cfg|Rescue name_software|linux16 /rescue/k</CreaMenuGRUB2Legacy>\n"
      "  </software>\n"
      "  <software ID=\"s-lnx-1\" Der=\"\">\n    <nameXML>ZAM_LNX.xml</nameXML>\n"
      "    <PathMenuEFI>live/one/grub.cfg</PathMenuEFI>\n  </software>\n"
      "  <software ID=\"s-lnx-2\" Der=\"\">\n    <nameXML>ZAM_LNX.xml</nameXML>\n"
      "    <PathMenuEFI>live/two/missing.cfg</PathMenuEFI>\n  </software>\n"
      "  <software ID=\"s-win-x\" Der=\"\">\n    <nameXML>ZAM_WIN.xml</nameXML>\n"
      "    <PathMenuEFI>Windows Thing|chainloader /x.efi</PathMenuEFI>\n  </software>\n"
      "  <software ID=\"s-win-PE2-01\" Der=\"\">\n    <nameXML>ZAM_WIN.xml</nameXML>\n"
      "    <PathMenuEFI>Windows PE|chainloader /pe.efi</PathMenuEFI>\n  </software>\n");
  WriteFile(Drive() + "/live/one/grub.cfg", "menuentry \"y\" {\n  true\n}\n");
  WriteFile(Drive() + "/rescue/bios.cfg", "# kept\n");
  for (const char* old : {"utility", "extra", "antivirus"}) WriteFile(Drive() + "/boot/grub/" + old + ".cfg", "old\n");
  MenuSources sources;
  sources.av = &av;
  sources.lnx = &lnx;
  sources.win = &win;
  auto ctx = MenuContext::DriveUpdate(Drive(), sink_);
  EXPECT_TRUE(BuildGrubEfiMenu(ctx, sources, Options()));
  // A BIOS-only item menu file holds one BIOS section however often the menus are updated.
  const std::string bios = ReadFile(Drive() + "/rescue/bios.cfg");
  const size_t logged = sink_.log.size(), reported = sink_.report.size();
  EXPECT_TRUE(BuildGrubEfiMenu(ctx, sources, Options()));
  EXPECT_EQ(ReadFile(Drive() + "/rescue/bios.cfg"), bios);
  sink_.log.resize(logged);
  sink_.report.resize(reported);
  fs::remove_all(Drive() + "/VELNO");
  fs::remove_all(Drive() + "/live");
  EXPECT_TRUE(GrubScriptsOkBelow(Drive() + "/boot"));
  EXPECT_TRUE(GrubScriptOk(Drive() + "/rescue/bios.cfg"));
  ExpectGolden(Drive(), "grub_03_drive_update");
  std::vector<std::string> found;
  for (const auto& l : sink_.log)
    if (l.rfind("Found ", 0) == 0) found.push_back(l);
  EXPECT_EQ(found, (std::vector<std::string>{"Found 1 antivirus", "Found 0 utility, if exist I delete utility.cfg",
                                             "Found 2 linux", "Found 2 Windows",
                                             "Found 0 extra, if exist I delete extra.cfg"}));
  EXPECT_EQ(sink_.report, (std::vector<std::string>{Msg("rsupdmenustartefi"), Msg("rsextractingfrom") + Pf("no-archive"),
                                                    Msg("rsupdmenuendefi"), Msg("rsmenuefibuilt")}));
  EXPECT_TRUE(sink_.Logged("31020 " + Drive() + "/live/two/missing.cfg"));
}

// Image creation: the install list's own items by catalogue file; derived
// items take their derived entry's rules and extraction folder.
TEST_F(GrubMenuTest, ImageCreationFromInstallList) {
  auto derived = Item("s-lnx-d", "Derived Live", "ZAM_LNX.xml", {{"PathMenuEFI", "dlive/DirEstrazione.cfg"}});
  derived->SetDerived(true);
  derived->SetDerivata("Live_DER");
  derived->SetDirEstrazione("dlive");
  auto extra_linux = WithTipo(Item("s-ex-1", "Extra Live", "ZAM_EXT.xml", {{"PathMenuEFI", "X|linux /x"}}), "Linux");
  auto other = Item("s-sof-1", "Useful", "ZAM_SOF.xml", {{"PathMenuEFI", "U|linux /u"}});
  SoftwareList install{derived, extra_linux, other};
  SoftwareList der{Item("", "Live_DER", "", {{"CreaMenuGRUB2Legacy", "DirEstrazione/bios.cfg|BIOS name_software|"
                                                                     "linux16 /DirEstrazione/k"},
                                             {"PathMenuEFI", "Derived|linux /DirEstrazione/vmlinuz"}})};
  WriteFile(Temp() + "/dlive/dlive.cfg", "menuentry \"d\" {\n  true\n}\n");
  MenuSources sources;
  sources.install = &install;
  sources.der = &der;
  auto ctx = MenuContext::ImageCreation(Temp(), sink_);
  EXPECT_TRUE(BuildGrubEfiMenu(ctx, sources, Options()));
  fs::remove(Temp() + "/dlive/dlive.cfg");
  EXPECT_TRUE(GrubScriptsOkBelow(Temp()));
  ExpectGolden(Temp(), "grub_04_image");
}

// Drive update takes the template out of the tools archive and leaves no copy.
TEST_F(GrubMenuTest, DriveUpdateTakesTheTemplateFromTheToolsArchive) {
  for (const char* f : {"7z", "7z.so"}) fs::copy_file(std::string("/usr/lib/p7zip/") + f, Pf(f));
  WriteFile(Pf("stage/efi/boot/grub.cod"), Cod({"set from_archive=1", "[...]", "set tail=1"}));
  WriteFile(Pf("stage/efi/boot/other.efi"), "x");
  ProcessOptions quiet;
  quiet.workdir = Pf("stage");
  ASSERT_TRUE(RunProcess(Pf("7z"), {"a", "-t7z", "-bd", "-y", Pf("VELNO_1.7z"), "."}, quiet).Ok());
  fs::rename(Pf("VELNO_1.7z"), Pf("VELNO_1"));
  WriteInventory("");
  GrubMenuOptions options = Options();
  options.tools_archive.clear();  // the program folder's VELNO_1
  auto ctx = MenuContext::DriveUpdate(Drive(), sink_);
  EXPECT_TRUE(BuildGrubEfiMenu(ctx, MenuSources{}, options));
  EXPECT_EQ(ReadFile(Drive() + "/boot/grub/grub.cfg"), "set from_archive=1\nset tail=1\n");
  EXPECT_FALSE(Exists(Drive() + "/efi/boot/grub.cod"));
  EXPECT_FALSE(Exists(Drive() + "/efi/boot/other.efi"));
}

// Items already on the drive are not extracted again into the temporary tree:
// their own menu file is found on the drive.
TEST_F(GrubMenuTest, DriveCreationFindsMenuFilesOfItemsAlreadyOnTheDrive) {
  SoftwareList lnx{Item("s-lnx-1", "On Drive", "ZAM_LNX.xml")};
  WriteInventory("<software ID=\"s-lnx-1\"><nameXML>ZAM_LNX.xml</nameXML>"
                 "<PathMenuEFI>ondrive/grub.cfg</PathMenuEFI></software>\n");
  WriteFile(Drive() + "/ondrive/grub.cfg", "true\n");
  MenuSources sources;
  sources.lnx = &lnx;
  auto ctx = MenuContext::DriveCreation(Drive(), false, Temp(), sink_);
  EXPECT_TRUE(BuildGrubEfiMenu(ctx, sources, Options()));
  EXPECT_NE(ReadFile(Temp() + "/boot/grub/grub.cfg").find("configfile /boot/grub/linux.cfg"), std::string::npos);
  EXPECT_NE(ReadFile(Temp() + "/boot/grub/linux.cfg").find("menuentry \"  On Drive\" {\n  configfile /ondrive/grub.cfg\n"),
            std::string::npos);
}

// Only in image creation does a derived item count its derived entry's rules.
TEST_F(GrubMenuTest, DerivedEntryCountsInImageCreationOnly) {
  auto item = Item("s-1", "Derived", "ZAM_LNX.xml");
  item->SetDerived(true);
  item->SetDerivata("D_DER");
  item->SetDirEstrazione("dd");
  SoftwareList der{Item("", "Other_DER", "", {{"CreaMenuGRUB2", "x.cfg|T|true"}}),
                   Item("", "D_DER", "", {{"CreaMenuGRUB2Legacy", "b.cfg|T|true"}}),
                   Item("", "D_DER", "", {{"PathMenuEFI", "DirEstrazione/grub.cfg"}})};
  MenuSources sources;
  sources.der = &der;
  auto image = MenuContext::ImageCreation(Temp(), sink_);
  auto drive = MenuContext::DriveCreation(Drive(), true, Temp(), sink_);
  EXPECT_TRUE(HasGrubMenu(image, sources, *item));
  EXPECT_TRUE(HasGrubLegacyMenu(image, sources, *item));
  EXPECT_FALSE(HasGrubMenu(drive, sources, *item));
  EXPECT_FALSE(HasGrubLegacyMenu(drive, sources, *item));
  // A later derived entry of the same name counts for HasGrubMenu: its path, with the folder filled in.
  der.erase(der.begin() + 1);
  EXPECT_FALSE(HasGrubMenu(image, sources, *item));
  WriteFile(Temp() + "/dd/grub.cfg", "true\n");
  EXPECT_TRUE(HasGrubMenu(image, sources, *item));
  EXPECT_FALSE(HasGrubLegacyMenu(image, sources, *item));
}

// Two items whose BIOS entries share one item menu file (that has no UEFI
// section) both keep them, in item order; building the menus again rebuilds
// the same file without doubling either.
TEST_F(GrubMenuTest, ItemsSharingALegacyMenuFileKeepTheirEntries) {
  const std::string file = "boot/grub/shared.cfg";
  auto first = [&] {
    return Item("s-av-1", "First", "ZAM_AVR.xml",
                {{"CreaMenuGRUB2", "boot/grub/first.cfg|First UEFI|linux /first/k"},
                 {"CreaMenuGRUB2Legacy", file + "|First BIOS|linux16 /first/k"}});
  };
  auto second = [&] {
    return Item("s-av-2", "Second", "ZAM_AVR.xml", {{"CreaMenuGRUB2Legacy", file + "|Second BIOS|linux16 /second/k"}});
  };
  auto expect_both = [&](const std::string& root) {
    const std::string text = ReadFile(root + "/" + file);
    const size_t one = text.find("First BIOS"), two = text.find("Second BIOS");
    ASSERT_NE(one, std::string::npos) << text;
    ASSERT_NE(two, std::string::npos) << text;
    EXPECT_LT(one, two);
    EXPECT_EQ(text.find("First BIOS", one + 1), std::string::npos) << text;
    EXPECT_EQ(text.find("Second BIOS", two + 1), std::string::npos) << text;
    EXPECT_TRUE(GrubScriptOk(root + "/" + file));
    const std::string category = ReadFile(root + "/boot/grub/antivirus.cfg");
    EXPECT_NE(category.find("menuentry \"  Second\" {\n    configfile /boot/grub/shared.cfg"), std::string::npos);
  };
  for (auto ctx : {MenuContext::ImageCreation(Temp(), sink_), MenuContext::DriveUpdate(Drive(), sink_)}) {
    const std::string root = ctx.IsUpdate() ? Drive() : Temp();
    SoftwareList items{first(), second()};
    for (int run = 0; run < 2; ++run) {
      EXPECT_TRUE(BuildGrubCategoryMenu(ctx, MenuSources{}, "boot/grub/antivirus.cfg", items));
      expect_both(root);
    }
  }
}

// A menu as GRUB shows it on one platform ("efi" or "pc"): its entries
// outside the other platform's section, each with the file it opens by
// configfile ("" for none).
struct ShownEntry {
  std::string title;
  std::string opens;
};
std::vector<ShownEntry> ShownEntries(const std::string& text, const std::string& platform) {
  std::vector<ShownEntry> shown;
  std::vector<bool> taken;  // one per open if
  bool in_entry = false;
  std::istringstream lines(text);
  for (std::string raw; std::getline(lines, raw);) {
    const std::string line = Trim(raw);
    const bool here = std::find(taken.begin(), taken.end(), false) == taken.end();
    if (in_entry) {
      if (line == "}") in_entry = false;
      else if (here && line.rfind("configfile ", 0) == 0) shown.back().opens = ReplaceAll(line.substr(11), "\"", "");
    } else if (line.rfind("if ", 0) == 0) {
      taken.push_back(line.find("$grub_platform") == std::string::npos ||
                      line.find("\"" + platform + "\"") != std::string::npos);
    } else if (line == "fi") {
      if (!taken.empty()) taken.pop_back();
    } else if (line.rfind("menuentry ", 0) == 0) {
      in_entry = true;
      const size_t open = line.find('"'), close = line.rfind('"');
      if (here) shown.push_back({Trim(line.substr(open + 1, close - open - 1)), ""});
    }
  }
  return shown;
}

// Items that name one item menu file: each category's menu, followed from
// grub.cfg on either platform, opens for each of its items a menu that lists
// the entries of that category's items alone, once each, in item order, and
// leads back only to that category (one back entry above them, one below).
// The items are of one category (they share the file), of two catalogue
// categories, or two "EFI File" Extra items typed Utility and Linux (on a
// drive; an image puts both in Extra). The menus are built twice; on a drive
// the menu update after a removal (of an item of a third category, which held
// the file first) gives the file to the next category, and the file that
// category had beside it goes. Every file followed passes grub-script-check,
// and no file is left beside the shared one that no menu opens.
TEST_F(GrubMenuTest, ItemsSharingAMenuFileShowEachCategoryItsOwn) {
  struct Shared {
    const char* id;
    const char* name;
    const char* catalogue;
    const char* tipo;  // an Extra item's menu type
    bool legacy;       // also a BIOS entry in the file
  };
  const struct {
    std::string file;  // as the rules name it
    std::vector<Shared> items;
  } cases[] = {
      {"boot/grub/shared.cfg",
       {{"s-av-1", "First", "ZAM_AVR.xml", "", true}, {"s-av-2", "Second", "ZAM_AVR.xml", "", false}}},
      {"boot/grub/road-shared.cfg",
       {{"s-ut-1", "Tool", "ZAM_UTI.xml", "", true}, {"s-lnx-1", "Live", "ZAM_LNX.xml", "", true}}},
      {"Extra\\tool.efi.cfg",
       {{"s-ex-ISO-1-1", "Tool", "ZAM_EXT.xml", "Utility", false},
        {"s-ex-ISO-1-2", "Live", "ZAM_EXT.xml", "Linux", false}}},
  };
  const Shared removed{"s-av-9", "Removed", "ZAM_AVR.xml", "", true};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto rules = [&](const Shared& s) {
      std::vector<std::pair<std::string, std::string>> r{
          {"CreaMenuGRUB2", c.file + "|" + s.name + " UEFI|chainloader /" + s.id + "/k"}};
      if (s.legacy) r.push_back({"CreaMenuGRUB2Legacy", c.file + "|" + s.name + " BIOS|linux16 /" + s.id + "/k"});
      return r;
    };
    for (auto ctx : {MenuContext::DriveCreation(Drive(), true, Temp(), sink_),
                     MenuContext::ImageCreation(Temp(), sink_), MenuContext::DriveUpdate(Drive(), sink_)}) {
      const std::string root = ctx.IsImage() ? Temp() : Drive();
      SCOPED_TRACE(root);
      const auto category = [&](const Shared& s) -> std::string {
        const std::string file = s.catalogue;
        if (file == "ZAM_EXT.xml") return ctx.IsImage() ? "extra" : LowerAscii(s.tipo);
        return file == "ZAM_AVR.xml" ? "antivirus" : file == "ZAM_UTI.xml" ? "utility" : "linux";
      };
      for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        // The update's first run still has the item that the second one lacks.
        std::vector<Shared> present = c.items;
        if (ctx.IsUpdate() && run == 0) present.insert(present.begin(), removed);
        SoftwareList install, av, ut, lnx, ex;
        std::string inventory;
        for (const auto& s : present) {
          auto item = Item(s.id, s.name, s.catalogue, rules(s));
          install.push_back(item);
          const std::string file = s.catalogue;
          (file == "ZAM_AVR.xml" ? av : file == "ZAM_UTI.xml" ? ut : file == "ZAM_LNX.xml" ? lnx : ex).push_back(item);
          inventory += std::string("  <software ID=\"") + s.id + "\" Der=\"\">\n    <nameXML>" + s.catalogue +
                       "</nameXML>\n";
          if (*s.tipo) inventory += std::string("    <tipo>") + s.tipo + "</tipo>\n";
          for (const auto& [name, value] : rules(s)) inventory += "    <" + name + ">" + value + "</" + name + ">\n";
          inventory += "  </software>\n";
        }
        WriteInventory(inventory);
        MenuSources sources;
        sources.install = &install;
        sources.av = &av;
        sources.ut = &ut;
        sources.lnx = &lnx;
        sources.ex = &ex;
        EXPECT_TRUE(BuildGrubEfiMenu(ctx, sources, Options()));

        std::set<std::string> opened;
        for (const std::string platform : {"efi", "pc"}) {
          SCOPED_TRACE(platform);
          std::map<std::string, std::vector<std::string>> wanted;  // category file: its items' titles
          for (const auto& s : present)
            if (platform == "efi" || s.legacy)
              wanted["/boot/grub/" + category(s) + ".cfg"].push_back(std::string(s.name) +
                                                                     (platform == "efi" ? " UEFI" : " BIOS"));
          std::set<std::string> reached;
          for (const auto& main_entry : ShownEntries(ReadFile(root + "/boot/grub/grub.cfg"), platform)) {
            const auto it = wanted.find(main_entry.opens);
            if (it == wanted.end()) continue;
            reached.insert(it->first);
            ASSERT_TRUE(GrubScriptOk(root + it->first));
            size_t items = 0;
            for (const auto& entry : ShownEntries(ReadFile(root + it->first), platform)) {
              if (entry.title == "<== back") continue;
              ++items;
              SCOPED_TRACE(it->first + " > " + entry.title);
              ASSERT_FALSE(entry.opens.empty());
              opened.insert(entry.opens);
              ASSERT_TRUE(GrubScriptOk(root + entry.opens));
              std::vector<std::string> titles, backs;
              for (const auto& item_entry : ShownEntries(ReadFile(root + entry.opens), platform))
                (item_entry.title == "<== back" ? backs : titles)
                    .push_back(item_entry.title == "<== back" ? item_entry.opens : item_entry.title);
              EXPECT_EQ(titles, it->second) << ReadFile(root + entry.opens);
              EXPECT_EQ(backs, std::vector<std::string>(2, it->first)) << ReadFile(root + entry.opens);
            }
            EXPECT_EQ(items, it->second.size());
          }
          EXPECT_EQ(reached.size(), wanted.size());
        }
        // The shared file and what lies beside it under its name.
        const fs::path shared = fs::path(ReplaceAll(c.file, "\\", "/"));
        for (const auto& e : fs::directory_iterator(fs::path(root) / shared.parent_path())) {
          const std::string name = e.path().filename().string();
          if (name.rfind(shared.stem().string(), 0) != 0) continue;
          EXPECT_TRUE(opened.count("/" + (shared.parent_path() / name).string())) << name << " opened by no menu";
        }
      }
    }
  }
}

// An Extra item in "EFI File" mode, built into an image: its own menu file
// lies in Extra/ under its image's name and its entry starts the file where
// the job copies it; two such items keep a menu file each.
TEST_F(GrubMenuTest, EfiFileExtraItemsInAnImageStartTheirCopies) {
  const std::string& efi_file = ExtraTemplate(kBootEfiFile);
  auto extra = [&](const std::string& id, const std::string& name, const std::string& image) {
    auto s = Item(id, name, "ZAM_EXT.xml", {{"CreaMenuGRUB2", efi_file}});
    s->SetIsoFile(image);
    return s;
  };
  SoftwareList install{extra("s-ex-ISO-0-1", "Tool One", "tool one.efi"), extra("s-ex-ISO-1-2", "Tool Two", "two.efi")};
  MenuSources sources;
  sources.install = &install;
  auto ctx = MenuContext::ImageCreation(Temp(), sink_);
  EXPECT_TRUE(BuildGrubEfiMenu(ctx, sources, Options()));
  EXPECT_TRUE(GrubScriptsOkBelow(Temp()));
  const std::string one = ExtraImageTargetName("tool one.efi");
  EXPECT_NE(ReadFile(Temp() + "/Extra/" + one + ".cfg").find("    chainloader /Extra/" + one + "\n"), std::string::npos)
      << ReadFile(Temp() + "/Extra/" + one + ".cfg");
  EXPECT_NE(ReadFile(Temp() + "/Extra/two.efi.cfg").find("    chainloader /Extra/two.efi\n"), std::string::npos);
  EXPECT_FALSE(Exists(Temp() + "/Extra/name_iso.cfg"));
  const std::string category = ReadFile(Temp() + "/boot/grub/extra.cfg");
  EXPECT_NE(category.find("configfile /Extra/" + one + ".cfg"), std::string::npos) << category;
  EXPECT_NE(category.find("configfile /Extra/two.efi.cfg"), std::string::npos) << category;
}

// Control bytes in an item's name or its rules' pieces never reach a GRUB file.
TEST_F(GrubMenuTest, ControlBytesBecomeBlanks) {
  using namespace std::string_literals;
  SoftwareList items{Item("s-1", "Na\0me"s, "ZAM_AVR.xml",
                          {{"PathMenuEFI", "Ti\x1btle|linux /k\0 quiet"s},
                           {"CreaMenuGRUB2", "item.cfg|U\x7f|linux /u\x01"},
                           {"CreaMenuGRUB2Legacy", "item.cfg|B\x02|linux16 /b"}})};
  auto ctx = MenuContext::ImageCreation(Temp(), sink_);
  EXPECT_TRUE(BuildGrubCategoryMenu(ctx, MenuSources{}, "boot/grub/antivirus.cfg", items));
  for (const char* rel : {"boot/grub/antivirus.cfg", "item.cfg"}) {
    const std::string text = ReadFile(Temp() + "/" + rel);
    for (char c : text) EXPECT_FALSE((static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') || c == 0x7f) << rel;
    EXPECT_TRUE(GrubScriptOk(Temp() + "/" + rel)) << rel;
  }
  EXPECT_NE(ReadFile(Temp() + "/boot/grub/antivirus.cfg").find("menuentry \"  Ti tle\" {\n    linux /k  quiet\n"),
            std::string::npos);
}

TEST_F(GrubMenuTest, EmptyCategoryFileHasOnlyItsFrame) {
  SoftwareList items{Item("s-1", "No rules", "ZAM_AVR.xml")};
  auto creation = MenuContext::DriveCreation(Drive(), false, Temp(), sink_);
  EXPECT_TRUE(BuildGrubCategoryMenu(creation, MenuSources{}, "boot/grub/antivirus.cfg", items));
  // The frame: the theme block (4 lines); the UEFI section's opening (3), back
  // entry (3) and "#", and its close with the second back entry (7); the BIOS
  // section the same (3 + 3 + 1 + 7). An update closes the BIOS section without
  // the last "#" (6).
  EXPECT_EQ(Lines(ReadFile(Temp() + "/boot/grub/antivirus.cfg")).size(), 4u + (3 + 3 + 1 + 7) + (3 + 3 + 1 + 7));
  EXPECT_TRUE(GrubScriptOk(Temp() + "/boot/grub/antivirus.cfg"));
  auto update = MenuContext::DriveUpdate(Drive(), sink_);
  EXPECT_TRUE(BuildGrubCategoryMenu(update, MenuSources{}, "boot/grub/antivirus.cfg", items));
  EXPECT_EQ(Lines(ReadFile(Drive() + "/boot/grub/antivirus.cfg")).size(), 4u + (3 + 3 + 1 + 7) + (3 + 3 + 1 + 6));
  EXPECT_TRUE(GrubScriptOk(Drive() + "/boot/grub/antivirus.cfg"));
  EXPECT_EQ(sink_.panel.front(), "...Building EFI antivirus menu... ");
}

TEST_F(GrubMenuTest, ItemMenuPathsStayBelowTheTarget) {
  SoftwareList items{Item("s-1", "Bad", "ZAM_AVR.xml",
                          {{"CreaMenuGRUB2", "../../escaped.cfg|T|linux /k"},
                           {"CreaMenuGRUB2Legacy", "/../escaped2.cfg|T|linux16 /k"}})};
  auto ctx = MenuContext::ImageCreation(Temp(), sink_);
  EXPECT_TRUE(BuildGrubCategoryMenu(ctx, MenuSources{}, "boot/grub/antivirus.cfg", items));
  EXPECT_FALSE(Exists(Pf("escaped.cfg")));
  EXPECT_FALSE(Exists(Pf("escaped2.cfg")));
  EXPECT_FALSE(Exists(Temp() + "/escaped.cfg"));
  EXPECT_TRUE(sink_.Logged("CreaMenuGRUB2: path outside the target refused: ../../escaped.cfg"));
  EXPECT_EQ(ReadFile(Temp() + "/boot/grub/antivirus.cfg").find("escaped"), std::string::npos);
}

TEST_F(GrubMenuTest, UnwritableMainMenuIsReportedAndKeepsTheTemplate) {
  WriteFile(Temp() + "/boot/grub", "a file where the folder should be\n");
  WriteFile(Temp() + "/efi/boot/grub.cod", Cod({"set a=1"}));
  auto ctx = MenuContext::ImageCreation(Temp(), sink_);
  EXPECT_FALSE(BuildGrubEfiMenu(ctx, MenuSources{}, Options()));
  // Panel 1 ends on the error with the file's path, never on "...EFI menu built...".
  ASSERT_EQ(sink_.panel.size(), 3u);
  EXPECT_EQ(sink_.panel[1].rfind("File handling error occurred. Details: FileCreateError/", 0), 0u) << sink_.panel[1];
  EXPECT_EQ(sink_.panel[2].rfind("File handling error occurred. Details: FileCreateError/", 0), 0u) << sink_.panel[2];
  EXPECT_NE(sink_.panel[2].find(Temp() + "/boot/grub/grub.cfg"), std::string::npos) << sink_.panel[2];
  EXPECT_FALSE(sink_.Logged("Menu EFI built"));
  EXPECT_TRUE(Exists(Temp() + "/efi/boot/grub.cod"));
}

}  // namespace
}  // namespace velno::test
