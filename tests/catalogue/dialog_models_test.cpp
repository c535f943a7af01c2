// The catalogue dialogs' decisions: what each shows, which field errors a
// save reports (all at once), and what it writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "catalogue/dialog_models.h"
#include "catalogue/extra_content.h"
#include "catalogue/list_files.h"
#include "catalogue/loaders.h"
#include "catalogue_fixture.h"
#include "core/ini.h"
#include "core/messages.h"
#include "core/settings.h"

namespace velno::test {
namespace {

// The declaration WriteCfg moves onto a line of its own; expected plain texts begin with it
// directly, because PlainCfg joins the stored lines without separators.
constexpr const char* kDecl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

// Extends the catalogue fixture with a reset of the extra-item ID draw and helpers that read the
// settings file and build catalogue items.
class DialogModelsTest : public CatalogueTest {
 protected:
  void TearDown() override {
    // Clears any draw hook a test installed, so a fixed ID cannot carry over into later tests;
    // this runs before the base TearDown restores the keys.
    SetExtraIdDraw(nullptr);
    CatalogueTest::TearDown();
  }
  // The raw settings text, used to prove that a key was never written at all.
  std::string Settings() const { return ReadFile(Pf("CFG/VELNO.ini")); }
  // Builds an item in memory only, with ZAM_AVR.xml as its catalogue file unless another is given;
  // nothing is written to CFG/.
  static SoftwarePtr Item(const std::string& id, const std::string& name, const std::string& file = "ZAM_AVR.xml") {
    auto s = std::make_shared<Software>();
    s->SetID(id);
    s->SetName(name);
    s->SetCatalogueFile(file);
    return s;
  }
};

// ---------------------------------------------------------------- text input, settings modes

TEST_F(DialogModelsTest, SettingsModesShowTheirValueOrTheDefault) {
  // Mode names match case-sensitively, so "iso" maps to None.
  EXPECT_EQ(InsertTextModeOf("ISO"), InsertTextMode::Iso);
  EXPECT_EQ(InsertTextModeOf("NAME_TEXT_SofEng"), InsertTextMode::NameTextSofEng);
  EXPECT_EQ(InsertTextModeOf("iso"), InsertTextMode::None);

  // With no setting written, the view shows the built-in default; settings modes take no item, so
  // the pointer is null.
  InsertTextView iso = InsertTextShow(InsertTextMode::Iso, nullptr);
  EXPECT_EQ(iso.title, "Set Boot Timeout");
  EXPECT_EQ(iso.label1, "Set timeout, in seconds, for boot ISO");
  EXPECT_EQ(iso.text1, "400");
  EXPECT_FALSE(iso.second);
  EXPECT_FALSE(iso.default1);
  EXPECT_EQ(InsertTextShow(InsertTextMode::Usb, nullptr).label1, "Set timeout, in seconds, for boot USB");
  InsertTextView ram = InsertTextShow(InsertTextMode::MemoryRam, nullptr);
  EXPECT_EQ(ram.text1, "512");
  EXPECT_EQ(ram.label1, "Set memory in Mb reserved for Qemu\n\rexample 128 for set 128 Mb");
  EXPECT_EQ(ram.title, "Set Memory RAM");

  // Once a setting exists, the view shows it in place of the default.
  WriteSettingInteger("USB", "TimeoutUSB", 30);
  WriteSetting("Download", "proxy_user", "joe");
  EXPECT_EQ(InsertTextShow(InsertTextMode::Usb, nullptr).text1, "30");
  // Only the proxy user was written, so the second field shows masked and empty.
  InsertTextView proxy = InsertTextShow(InsertTextMode::Proxy, nullptr);
  EXPECT_EQ(proxy.title, "Set proxy parameters");
  EXPECT_EQ(proxy.text1, "joe");
  EXPECT_TRUE(proxy.second);
  EXPECT_TRUE(proxy.masked2);
  EXPECT_EQ(proxy.text2, "");
  EXPECT_EQ(proxy.width1, 300);
}

// Each input is paired with whether it counts as a whole number: an optional sign and digits that
// fit a 32-bit int. 2147483648 is one past the maximum. Leading blanks, decimals, a lone sign and
// trailing letters all fail.
TEST_F(DialogModelsTest, NumberModesTakeWholeNumbersOnly) {
  struct Case {
    const char* text;
    bool ok;
  };
  for (const Case& c : {Case{"25", true}, Case{"-5", true}, Case{"+7", true}, Case{"2147483647", true},
                        Case{"-2147483648", true}, Case{"2147483648", false}, Case{"2.5", false}, Case{"", false},
                        Case{" 25", false}, Case{"-", false}, Case{"12a", false}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseWholeNumber(c.text).has_value(), c.ok);
    // Each case also goes through a save, which closes the dialog only on accepted input and
    // otherwise returns the format message.
    InsertTextOutcome out = InsertTextSave(InsertTextMode::Iso, c.text, "", nullptr);
    EXPECT_EQ(out.close, c.ok);
    EXPECT_EQ(out.message, c.ok ? "" : "Invalid format number");
  }
  // The last accepted value is the one stored.
  EXPECT_TRUE(InsertTextSave(InsertTextMode::Iso, "-5", "", nullptr).close);
  // The loop last stored -2147483648; the save of "-5" just above replaces it, so the key holds
  // the text of the latest accepted save.
  EXPECT_EQ(ReadSettingString("ISO", "TimeoutISO"), "-5");
  // Each numeric mode keeps its own section and key: USB/TimeoutUSB and Qemu/memoryRAM.
  EXPECT_TRUE(InsertTextSave(InsertTextMode::Usb, "25", "", nullptr).close);
  EXPECT_TRUE(InsertTextSave(InsertTextMode::MemoryRam, "1024", "", nullptr).close);
  EXPECT_EQ(ReadSettingString("USB", "TimeoutUSB"), "25");
  EXPECT_EQ(ReadSettingString("Qemu", "memoryRAM"), "1024");
  // The memory view reads back what the save just wrote.
  EXPECT_EQ(InsertTextShow(InsertTextMode::MemoryRam, nullptr).text1, "1024");
}

TEST_F(DialogModelsTest, ProxyNeedsBothFieldsAndLeavesTheFileOwnerOnly) {
  // An older settings file readable by all.
  WriteFile(Pf("CFG/VELNO.ini"), "[Settings]\nUEFI=GRUB2\n");
  ::chmod(Pf("CFG/VELNO.ini").c_str(), 0644);
  // Either field left empty fails the save, whichever one it is.
  for (auto [user, pass] : {std::pair{"joe", ""}, std::pair{"", "secret"}}) {
    InsertTextOutcome out = InsertTextSave(InsertTextMode::Proxy, user, pass, nullptr);
    EXPECT_FALSE(out.close);
    EXPECT_EQ(out.message, "incomplete parameters");
  }
  // The failed saves wrote nothing, so the settings file still holds no proxy key.
  EXPECT_EQ(Settings().find("proxy"), std::string::npos);
  EXPECT_TRUE(InsertTextSave(InsertTextMode::Proxy, "joe", "s3cret", nullptr).close);
  EXPECT_EQ(ReadSettingString("Download", "proxy_user"), "joe");
  EXPECT_EQ(ReadSettingString("Download", "proxy_pass"), "s3cret");
  // After a successful save the settings file is owner read/write only, although it was 0644
  // before.
  struct stat st {};
  ASSERT_EQ(::stat(Pf("CFG/VELNO.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The password must not appear in today's log.
  EXPECT_EQ(TodaysLog().find("s3cret"), std::string::npos);
}

// ---------------------------------------------------------------- text input, item modes

TEST_F(DialogModelsTest, ItemModesShowNameHelpAndTheirDefaultButtons) {
  // One item with its help text set, shown in every item mode below.
  auto item = Item("a", "Alpha");
  item->SetTextHelp("help of alpha");
  struct Case {
    InsertTextMode mode;
    bool second, default1, default2;
  };
  // For each mode: whether a second field shows, and whether each field has a Default button. The
  // two Ex modes have no Default buttons.
  for (const Case& c : {Case{InsertTextMode::NameText, true, true, true},
                        Case{InsertTextMode::NameTextEx, true, false, false},
                        Case{InsertTextMode::NameTextSofEng, true, true, true},
                        Case{InsertTextMode::TextHelp, false, true, false},
                        Case{InsertTextMode::TextHelpEx, false, false, false}}) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    InsertTextView v = InsertTextShow(c.mode, item.get());
    EXPECT_EQ(v.title, "Set text help");
    EXPECT_EQ(v.second, c.second);
    EXPECT_EQ(v.default1, c.default1);
    EXPECT_EQ(v.default2, c.default2);
    EXPECT_EQ(v.width1, 300);
    EXPECT_FALSE(v.masked2);
    // With two fields, the name comes first and the help second; with one field, the help takes
    // the first.
    if (c.second) {
      EXPECT_EQ(v.label1, "Rename the software");
      EXPECT_EQ(v.text1, "Alpha");
      EXPECT_EQ(v.label2, "Rewrite text help for Alpha");
      EXPECT_EQ(v.text2, "help of alpha");
    } else {
      EXPECT_EQ(v.label1, "Rewrite text help for Alpha");
      EXPECT_EQ(v.text1, "help of alpha");
    }
  }
  // A translated label whose placeholder does not fit falls back to English.
  ASSERT_TRUE(SetMsgTranslation("rsrewriteth", "Testo per %d"));
  EXPECT_EQ(InsertTextShow(InsertTextMode::TextHelp, item.get()).label1, "Rewrite text help for Alpha");
  ResetTranslations();
}

TEST_F(DialogModelsTest, RenameChecksBothFilesAndChangesTheItemOnlyWhenSaved) {
  // Two stores hold names: the catalogue with items a and b as attributes, and iso_loaded.xml with
  // item c, whose name is an element.
  WriteCfg("ZAM_AVR.xml", std::string(kDecl) +
                              "<antivirus><software ID=\"a\" name=\"Alpha\"><infos><info name=\"TextHelp\">Alpha help"
                              "</info></infos></software><software ID=\"b\" name=\"Beta\"/></antivirus>");
  WriteCfg("iso_loaded.xml",
           std::string(kDecl) + "<ISOs><software ID=\"c\"><name>Gamma</name><TextHelp/></software></ISOs>");
  auto a = Item("a", "Alpha");
  a->SetTextHelp("Alpha help");
  // A byte-for-byte snapshot of the store, to prove that failed renames leave it untouched.
  const std::string store = ReadFile(Pf("CFG/iso_loaded.xml"));
  // A name taken in either file is refused: Beta from the catalogue, Gamma from iso_loaded.xml.
  // Neither the item's name nor its help changes in memory.
  for (const char* taken : {"Beta", "Gamma"}) {
    InsertTextOutcome out = InsertTextSave(InsertTextMode::NameText, taken, "changed", a.get());
    EXPECT_FALSE(out.close);
    EXPECT_EQ(out.message, "Error changing name");
    EXPECT_EQ(a->GetName(), "Alpha");
    EXPECT_EQ(a->GetTextHelp(), "Alpha help");
    EXPECT_EQ(ReadFile(Pf("CFG/iso_loaded.xml")), store);
  }
  // Its own current name passes.
  EXPECT_TRUE(InsertTextSave(InsertTextMode::NameText, "Alpha", "new help", a.get()).close);
  EXPECT_EQ(a->GetTextHelp(), "new help");
  // A free name is applied to the item. Item a has no image data, so its iso_loaded.xml entry gets
  // empty nameIso, pathIso and version elements.
  EXPECT_TRUE(InsertTextSave(InsertTextMode::NameText, "Alpha 2", "new help", a.get()).close);
  EXPECT_EQ(a->GetName(), "Alpha 2");
  EXPECT_NE(PlainCfg("iso_loaded.xml").find("<software ID=\"a\"><name>Alpha 2</name><nameIso/><pathIso/><version/>"
                                            "<TextHelp>new help</TextHelp></software>"),
            std::string::npos);
  // The save logs the new name, the help and the name-check steps; only substrings are checked.
  const std::string log = TodaysLog();
  EXPECT_NE(log.find("NomeSoftware=Alpha 2"), std::string::npos);
  EXPECT_NE(log.find("TexctHelp=new help"), std::string::npos);
  EXPECT_NE(log.find("NoCheckName"), std::string::npos);
  EXPECT_NE(log.find("CheckCustomName"), std::string::npos);

  // "Default" gives back the catalogue's texts, or the item's own when the
  // catalogue has none.
  EXPECT_EQ(InsertTextDefault(InsertTextMode::NameText, 1, *a), "Alpha");
  // In NameText mode, field 2 is the help text, taken from the catalogue's TextHelp info of item
  // a.
  EXPECT_EQ(InsertTextDefault(InsertTextMode::NameText, 2, *a), "Alpha help");
  EXPECT_EQ(InsertTextDefault(InsertTextMode::TextHelp, 1, *a), "Alpha help");
  // Catalogue item b has no help, so its own help is returned, while its name still comes from the
  // catalogue ("Beta", not "Beta renamed").
  auto b = Item("b", "Beta renamed");
  b->SetTextHelp("own help");
  EXPECT_EQ(InsertTextDefault(InsertTextMode::TextHelp, 1, *b), "own help");
  EXPECT_EQ(InsertTextDefault(InsertTextMode::NameText, 1, *b), "Beta");
}

TEST_F(DialogModelsTest, HelpTextOfAnItemWithImageMakesAWholeEntry) {
  // Image file, folder and version set in memory only; the help save writes them all into the
  // store entry.
  auto item = Item("u1", "Util", "ZAM_UTI.xml");
  item->SetIsoFile("u.iso");
  item->SetPathIso("/data/");
  item->SetIsoVersion("7");
  EXPECT_TRUE(InsertTextSave(InsertTextMode::TextHelpEx, "my help", "", item.get()).close);
  EXPECT_EQ(item->GetTextHelp(), "my help");
  // iso_loaded.xml did not exist before, so the store holds only this entry.
  EXPECT_EQ(PlainCfg("iso_loaded.xml"),
            std::string(kDecl) + "<ISOs><software ID=\"u1\"><name>Util</name><nameIso>u.iso</nameIso>"
                                 "<pathIso>/data/</pathIso><version>7</version><TextHelp>my help</TextHelp>"
                                 "</software></ISOs>");
}

TEST_F(DialogModelsTest, AnUnreadableCatalogueStopsTheRenameWithItsError) {
  // A catalogue that cannot be deciphered makes the name check fail.
  WriteFile(Pf("CFG/ZAM_AVR.xml"), "not enciphered at all\n");
  auto a = Item("a", "Alpha");
  InsertTextOutcome out = InsertTextSave(InsertTextMode::NameText, "Other", "", a.get());
  EXPECT_FALSE(out.close);
  EXPECT_FALSE(out.message.empty());
  EXPECT_EQ(a->GetName(), "Alpha");
  // A failed rename leaves the item unchanged and does not create iso_loaded.xml.
  EXPECT_FALSE(Exists(Pf("CFG/iso_loaded.xml")));
  // The Default button keeps the current text.
  EXPECT_EQ(InsertTextDefault(InsertTextMode::NameText, 1, *a), "Alpha");
}

// ---------------------------------------------------------------- custom menu item

TEST_F(DialogModelsTest, CustomMenuItemChecksEveryFieldAndTakesTheFirstFreeNumber) {
  // All three fields empty: one save reports every error, writes nothing and leaves the extra ini
  // uncreated.
  ExtraItemMenuForm empty{"", "", ""};
  ExtraItemMenuSave out = SaveExtraItemMenu(empty);
  EXPECT_FALSE(out.saved);
  EXPECT_EQ(out.errors.name, "Insert the name");
  EXPECT_EQ(out.errors.kernel, "Insert the path of kernel");
  EXPECT_EQ(out.errors.append, "Insert append");
  EXPECT_FALSE(Exists(ExtraIniPath()));

  ExtraItemMenuForm form;  // the proposed kernel and append lines
  // The double space is stored exactly as typed.
  form.name = "My  entry";
  out = SaveExtraItemMenu(form);
  EXPECT_TRUE(out.saved);
  EXPECT_FALSE(out.errors.Any());
  // Section is the number in the Item_Menu_ section name, starting at 0.
  EXPECT_EQ(out.section, 0);
  IniFile ini(ExtraIniPath());
  EXPECT_EQ(ini.ReadString("Item_Menu_0", "item_name"), "My  entry");
  EXPECT_EQ(ini.ReadString("Item_Menu_0", "item_kernel"), "/boot/grub.exe");
  EXPECT_EQ(ini.ReadString("Item_Menu_0", "item_append"), "APPEND --config-file=\"");
  EXPECT_EQ(SaveExtraItemMenu(form).section, 1);  // names need not be unique
  // Each further save takes the next free number.
  EXPECT_EQ(SaveExtraItemMenu(form).section, 2);
  EXPECT_EQ(ReadExtraItemMenus().size(), 3u);
}

// ---------------------------------------------------------------- useful software

TEST_F(DialogModelsTest, UsefulSoftwareShowsBothErrorsAndPrefixesTheHomeLink) {
  SoftEngForm form;
  form.link_home = "tools.example";
  SoftEngSave out = SaveSoftEngForm(form);
  EXPECT_FALSE(out.saved);
  EXPECT_EQ(out.errors.name, "Insert the name");
  EXPECT_EQ(out.errors.name_file, "Insert the software name");
  EXPECT_EQ(out.link_home, "http://tools.example");  // the edit shows it even so
  EXPECT_FALSE(Exists(Pf("CFG/ZAM_SOF_my.xml")));

  // Categories are split on ';', with blanks and empty parts dropped, giving three Categoria infos
  // in order.
  form = SoftEngForm{"Disk Editor", "diskedit.exe", "", "", "https://de.example", "Tools; Backup;; Disk", "notes"};
  out = SaveSoftEngForm(form);
  EXPECT_TRUE(out.saved);
  EXPECT_EQ(out.link_home, "http://https://de.example");  // "https://" holds no "http://"
  const std::string plain = PlainCfg("ZAM_SOF_my.xml");
  EXPECT_NE(plain.find("<software ID=\"s-sofmy-ISO-0\" name=\"Disk Editor\" nameFile=\"diskedit.exe\"><infos>"
                       "<info name=\"LinkHome\">http://https://de.example</info><info name=\"Categoria\">Tools</info>"
                       "<info name=\"Categoria\">Backup</info><info name=\"Categoria\">Disk</info>"
                       "<info name=\"Note\">notes</info></infos></software>"),
            std::string::npos)
      << plain;

  // A stored name yields only the name error, and a stored file name only the name_file error, so
  // the two checks report independently.
  EXPECT_EQ(SaveSoftEngForm({"Disk Editor", "other.exe", "", "", "", "", ""}).errors.name, "Name already assigned");
  SoftEngSave dup = SaveSoftEngForm({"Other", "diskedit.exe", "", "", "", "", ""});
  EXPECT_EQ(dup.errors.name_file, "Name ISO already assigned");
  EXPECT_TRUE(dup.errors.name.empty());
  // A new name and file save even with the third field filled.
  EXPECT_TRUE(SaveSoftEngForm({"Other", "other.exe", "1", "", "", "", ""}).saved);
}

// ---------------------------------------------------------------- Extra item

TEST_F(DialogModelsTest, ExtraItemSaveReportsEveryErrorAtOnce) {
  // The derived box offers the names given to NewExtraForm. Ticking type without a choice, and
  // leaving name, image and derived unset, gives four errors in one save.
  ExtraForm form = NewExtraForm({"Rescue Live"});
  form.has_tipo = true;  // ticked, nothing chosen
  form.link_home = "h.example";
  ExtraSave out = SaveExtraForm(form);
  EXPECT_FALSE(out.saved);
  EXPECT_EQ(out.errors.name, "Insert the name");
  EXPECT_EQ(out.errors.name_iso, "Insert the ISO name");
  EXPECT_EQ(out.errors.derivata, "Choose a derivate");
  EXPECT_EQ(out.errors.tipo, "Choose a type");
  EXPECT_EQ(out.link_home, "http://h.example");
  EXPECT_FALSE(Exists(Pf("CFG/ZAM_EXT.xml")));

  // The image-name test follows the boot-mode box, also for the derived kind.
  form = NewExtraForm({"Rescue Live"});
  // Name and derived entry are valid, so only the image error varies between cases.
  form.name = "X";
  form.derivata_index = 0;
  struct Case {
    const char* image;
    int mode;
    bool ok;
  };
  // Upper-case extensions pass. Modes 0 and 4 accept an ISO or img image, mode 5 accepts only EFI,
  // mode 1 refuses .efi, and .iso2 is refused.
  for (const Case& c : {Case{"a.ISO", 0, true}, Case{"a.img", 4, true}, Case{"a.iso2", 0, false},
                        Case{"a.EFI", 5, true}, Case{"a.iso", 5, false}, Case{"a.efi", 1, false}}) {
    SCOPED_TRACE(c.image);
    form.name_iso = c.image;
    form.boot_mode = c.mode;
    EXPECT_EQ(SaveExtraForm(form).errors.name_iso, c.ok ? "" : "False name ISO format");
  }
}

TEST_F(DialogModelsTest, ExtraItemAddThenModifyThroughTheForm) {
  // Fixes the drawn part of new IDs at 7, which makes the ID checked below predictable.
  SetExtraIdDraw([] { return 7; });
  auto der = std::make_shared<Software>();
  der->SetName("Rescue Live");
  // The derived-box names are built from the derived items.
  const std::vector<std::string> names = ExtraDerivedNames({der});

  ExtraForm add = NewExtraForm(names);
  add.name = "My Rescue";
  add.name_iso = "rescue.iso";
  add.derivata_index = 0;
  add.has_tipo = true;
  add.tipo_index = 1;
  // Blanks and the empty part are dropped on save; the modify form later shows "A;B".
  add.categories = " A; ;B";
  add.link_home = "home.example";
  ExtraSave out = SaveExtraForm(add);
  ASSERT_TRUE(out.saved) << out.failure;

  // A non-derived item that uses a boot-mode constant in place of a derived entry.
  ExtraForm own = NewExtraForm(names);
  own.name = "Own";
  own.name_iso = "own.img";
  own.derived_kind = false;
  own.boot_mode = kBootMemdiskRaw;
  ASSERT_TRUE(SaveExtraForm(own).saved);
  // Saving the same form again is refused because the name is now stored.
  EXPECT_EQ(SaveExtraForm(own).errors.name, "Name already assigned");

  CatalogueDates dates;
  // Reads the extra catalogue back; the derived items are passed in alongside it.
  SoftwareList ex = LoadCatalog("ZAM_EXT.xml", {der}, dates);
  ASSERT_EQ(ex.size(), 2u);

  // The modify form shows the item as stored.
  ExtraForm mod = ModifyExtraForm(names, *ex[0]);
  EXPECT_TRUE(mod.modify);
  EXPECT_TRUE(mod.derived_kind);
  EXPECT_EQ(mod.derivata_index, 0);
  EXPECT_TRUE(mod.has_tipo);
  EXPECT_EQ(mod.tipo_index, 1);
  EXPECT_EQ(mod.categories, "A;B");
  EXPECT_EQ(mod.link_home, "http://home.example");
  // The stored ID ends with the drawn 7.
  EXPECT_EQ(mod.id, "s-ex-Res-0-7");
  ExtraForm mod_own = ModifyExtraForm(names, *ex[1]);
  EXPECT_FALSE(mod_own.derived_kind);
  EXPECT_EQ(mod_own.boot_mode, kBootMemdiskRaw);

  // Unchanged names save; another item's image name is refused.
  const std::string folder = ex[0]->GetDirEstrazione();
  // The extraction folder name starts from the item's name.
  EXPECT_EQ(folder.rfind("My_", 0), 0u);
  mod.version = "2";
  // Unchanged name and image are not counted as duplicates of the item itself.
  EXPECT_TRUE(SaveExtraForm(mod).saved);
  mod_own.name_iso = "rescue.iso";
  // Taking another item's image name is refused, even in modify mode.
  EXPECT_EQ(SaveExtraForm(mod_own).errors.name_iso, "Name ISO already assigned");
  ex = LoadCatalog("ZAM_EXT.xml", {der}, dates);
  ASSERT_EQ(ex.size(), 2u);
  EXPECT_EQ(ex[1]->GetID(), "s-ex-Res-0-7");  // the modified item moved to the end
  EXPECT_EQ(ex[1]->GetVersion(), "2");
  EXPECT_EQ(ex[1]->GetDirEstrazione(), folder);  // kept
}

TEST_F(DialogModelsTest, ExtraModifyOfAnItemWhoseDerivedEntryIsNotOfferedCannotSave) {
  Software item;
  item.SetID("s-ex-Win-0-1");
  item.SetName("Win Thing");
  item.SetNameISO("w.iso");
  item.SetDerived(true);
  item.SetDerivata("Windows PE Live");
  ExtraForm f = ModifyExtraForm({"Rescue Live"}, item);
  // The stored derived name is not among the offered ones, so nothing is selected and the save
  // fails.
  EXPECT_EQ(f.derivata_index, -1);
  EXPECT_EQ(SaveExtraForm(f).errors.derivata, "Choose a derivate");
  // A menu type that is none of the three shows no selection.
  item.SetHasTipo(true);
  item.SetTipo("Windows");
  EXPECT_EQ(ModifyExtraForm({"Rescue Live"}, item).tipo_index, -1);
}

// ---------------------------------------------------------------- Windows image

TEST_F(DialogModelsTest, WindowsImageChecksFieldsNamesAndPickedImages) {
  // The Windows catalogue entry whose name is checked for duplicates.
  WriteCfg(kWindowsCatalogueFile, std::string(kDecl) +
                                      "<windows><software ID=\"s-win-Ins-0003-01\" name=\"Windows 10\" "
                                      "nameISO=\"Win10*.iso\"/></windows>");
  auto base = Item("s-win-Ins-0003-01", "Windows 10", kWindowsCatalogueFile);
  base->SetIsoVersion("22H2");
  // A new form starts with the base item's name.
  WindowsImageForm form = NewWindowsImageForm(*base);
  EXPECT_EQ(form.name, "Windows 10");

  // Field order is name, image path, help.
  WindowsImageSave out = SaveWindowsImageForm(*base, {"", "", ""});
  EXPECT_EQ(out.errors.name, "Insert the name");
  EXPECT_EQ(out.errors.iso, "Insert the ISO name");
  // A .wim file is not an accepted image.
  EXPECT_EQ(SaveWindowsImageForm(*base, {"N", "/d/setup.wim", ""}).errors.iso, "False name ISO format");
  // The catalogue's names are taken.
  out = SaveWindowsImageForm(*base, {"Windows 10", "/d/setup.IMG", ""});
  EXPECT_EQ(out.errors.name, "Name already assigned");
  // The .IMG image passes; only the name fails.
  EXPECT_TRUE(out.errors.iso.empty());
  EXPECT_FALSE(Exists(Pf("CFG/iso_loaded.xml")));

  out = SaveWindowsImageForm(*base, {"My Windows", "/data/iso/Win10_x64.iso", "help"});
  ASSERT_TRUE(out.saved) << out.failure;
  // The first added entry's ID is the base ID followed by 0.
  EXPECT_EQ(out.id, "s-win-Ins-0003-010");
  // The picked path is split into file name and folder, keeping the trailing slash; the version
  // comes from the base item.
  EXPECT_EQ(PlainCfg("iso_loaded.xml"),
            std::string(kDecl) + "<ISOs><software ID=\"s-win-Ins-0003-010\"><name>My Windows</name>"
                                 "<nameIso>Win10_x64.iso</nameIso><pathIso>/data/iso/</pathIso><version>22H2</version>"
                                 "<TextHelp>help</TextHelp></software></ISOs>");
  // An earlier added entry's name does not count; its image does when picked.
  EXPECT_TRUE(SaveWindowsImageForm(*base, {"My Windows", "/data/iso/other.iso", ""}).saved);
  // A picked image whose file name is already stored is refused; a new one returns no message.
  EXPECT_EQ(WindowsImagePicked("/data/iso/Win10_x64.iso"), "Name ISO already assigned");
  EXPECT_EQ(WindowsImagePicked("/data/iso/new.iso"), "");
}

TEST_F(DialogModelsTest, WindowsImageStartFolder) {
  // An existing file's own folder is the start folder.
  WriteFile(Pf("images/x.iso"), "");
  EXPECT_EQ(WindowsImageStartFolder(Pf("images/x.iso")), Pf("images"));
  // A missing path falls back to the program's ISO folder.
  EXPECT_EQ(WindowsImageStartFolder("/nowhere/x.iso"), Pf("ISO"));
  WriteSetting("Settings", "ISO_directory", "/srv/images");
  // An empty path uses the ISO_directory setting.
  EXPECT_EQ(WindowsImageStartFolder(""), "/srv/images");
}

TEST_F(DialogModelsTest, TextSizeComesFromTheSettings) {
  // With no textsize setting, the size is 10.
  EXPECT_EQ(DialogTextSize(), 10);
  WriteSettingInteger("Settings", "textsize", 14);
  EXPECT_EQ(DialogTextSize(), 14);
}

}  // namespace
}  // namespace velno::test
