// The catalogue dialogs as widgets (GTK, run under Xvfb): which controls each
// mode shows, the red error lines that a save shows all at once and that a
// change of their field hides again, the controls that follow the kind of an
// Extra item, and the Extra menu that mirrors CFG/extra.ini.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include "catalogue/catalogue.h"
#include "catalogue/extra_content.h"
#include "catalogue/list_files.h"
#include "catalogue/loaders.h"
#include "catalogue/ui/dialog_extra.h"
#include "catalogue/ui/dialog_extra_item.h"
#include "catalogue/ui/dialog_insert_text.h"
#include "catalogue/ui/dialog_other.h"
#include "catalogue/ui/dialog_win.h"
#include "catalogue/ui/dialogs_binding.h"
#include "catalogue/ui/dialog_port.h"
#include "catalogue_fixture.h"
#include "core/events.h"
#include "core/ini.h"
#include "core/settings.h"
#include "core/ui/gtkloop.h"
#include "core/ui/gtkui.h"
#include "core/ui/mainwindow.h"
#include "gtk_test_support.h"

namespace velno::test {
namespace {

// Prefix for the catalogue files the tests write with WriteCfg, so each written file is a complete
// XML document.
constexpr const char* kDecl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

// Short name for ui::ErrorShown, which tells whether a red error label is currently displayed.
bool Shown(const Gtk::Label& l) { return ui::ErrorShown(l); }

// Reads the font size set on the widget's modifier style and converts it from Pango units to
// points by dividing by Pango::SCALE. A widget with no modifier style reads as 0, so a dialog that
// never applied the textsize setting fails the comparison.
int FontSize(Gtk::Widget& w) {
  auto style = w.get_modifier_style();
  return style ? style->get_font().get_size() / Pango::SCALE : 0;
}

class DialogsUiTest : public CatalogueTest {
 protected:
  // Each test starts with a VELNO.ini holding only the UEFI setting. Tests that need other
  // settings, such as textsize or the proxy password, write them before building their dialog.
  void SetUp() override {
    CatalogueTest::SetUp();
    WriteFile(Pf("CFG/VELNO.ini"), "[Settings]\nUEFI=GRUB2\n");
  }
  // Flattens every box the scripted UI recorded into "what|title|text", so a whole sequence of
  // messages compares as one vector. An empty title shows as two bars in a row.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& s : ui.shown) out.push_back(s.what + "|" + s.title + "|" + s.text);
    return out;
  }
};

// ---------------------------------------------------------------- custom menu item

TEST_F(DialogsUiTest, CustomMenuItemShowsEveryErrorAndTypingHidesOnlyItsOwn) {
  // The text size is written before the dialog is built, because LabelName and EditAppend are
  // checked for 14 points right after construction.
  WriteSettingInteger("Settings", "textsize", 14);
  ui::TFormExtraItem d(nullptr);
  EXPECT_EQ(d.get_title(), "Useful tools to be used combined with VELNO");
  EXPECT_EQ(d.EditKernel.get_text(), "/boot/grub.exe");
  EXPECT_EQ(d.EditAppend.get_text(), "APPEND --config-file=\"");
  EXPECT_EQ(d.BtnSave.get_label(), "Save");
  EXPECT_EQ(FontSize(d.LabelName), 14);
  EXPECT_EQ(FontSize(d.EditAppend), 14);
  for (Gtk::Label* l : {&d.LabelNameErr, &d.LabelKernelErr, &d.LabelAppendErr}) EXPECT_FALSE(Shown(*l));

  // Clearing the prefilled kernel and append fields leaves all three required fields empty. One
  // save must then show every error at once rather than stopping at the first.
  d.EditKernel.set_text("");
  d.EditAppend.set_text("");
  d.BtnSave.clicked();
  EXPECT_TRUE(Shown(d.LabelNameErr));
  EXPECT_TRUE(Shown(d.LabelKernelErr));
  EXPECT_TRUE(Shown(d.LabelAppendErr));
  EXPECT_EQ(d.LabelKernelErr.get_text(), "Insert the path of kernel");
  // A save that shows errors writes nothing: extra.ini is still absent.
  EXPECT_FALSE(Exists(ExtraIniPath()));

  // Typing a name hides only the name error. The kernel and append errors stay until their own
  // fields change.
  d.EditName.set_text("Boot my disk");
  EXPECT_FALSE(Shown(d.LabelNameErr));
  EXPECT_TRUE(Shown(d.LabelKernelErr));
  EXPECT_TRUE(Shown(d.LabelAppendErr));
  d.EditKernel.set_text("/boot/k");
  // The semicolon in the append text is stored unchanged as item_append of the first custom item,
  // section Item_Menu_0.
  d.EditAppend.set_text("a;b");
  d.BtnSave.clicked();
  EXPECT_EQ(IniFile(ExtraIniPath()).ReadString("Item_Menu_0", "item_append"), "a;b");
}

// ---------------------------------------------------------------- text input

TEST_F(DialogsUiTest, TextInputShowsTheControlsOfItsMode) {
  // The saved password seeds the masked second field of the proxy mode.
  WriteSetting("Download", "proxy_pass", "old");
  {
    ui::TInsertText d(nullptr, "proxy");
    EXPECT_EQ(d.get_title(), "Set proxy parameters");
    EXPECT_TRUE(d.EditText2.get_visible());
    EXPECT_FALSE(d.EditText2.get_visibility());  // the password is masked
    EXPECT_EQ(d.EditText2.get_text(), "old");
    EXPECT_FALSE(d.Default1.get_visible());
    EXPECT_EQ(d.BtnClear.get_label(), "Clear");
    // An empty user name brings one message box with an empty title, and nothing is saved.
    d.EditText.set_text("");
    d.BtnSaveClick();
    EXPECT_EQ(Messages(), std::vector<std::string>{"message||incomplete parameters"});
    d.EditText.set_text("joe");
    d.BtnSaveClick();
    EXPECT_EQ(ReadSettingString("Download", "proxy_user"), "joe");
  }
  {
    // The RAM mode uses a single field prefilled with 512; the second field and its description
    // stay hidden.
    ui::TInsertText d(nullptr, "memoryRAM");
    EXPECT_EQ(d.LabelDescr.get_text(), "Set memory in Mb reserved for Qemu\nexample 128 for set 128 Mb");
    EXPECT_EQ(d.EditText.get_text(), "512");
    EXPECT_FALSE(d.EditText2.get_visible());
    EXPECT_FALSE(d.LabelDescr2.get_visible());
  }
  // A shipped utility catalogue whose TextHelp differs from the item's own help, so Default1 has a
  // distinct value to restore.
  WriteCfg("ZAM_UTI.xml", std::string(kDecl) +
                              "<utility><software ID=\"u1\" name=\"Tool\"><infos><info name=\"TextHelp\">shipped help"
                              "</info></infos></software></utility>");
  auto item = std::make_shared<Software>();
  item->SetID("u1");
  item->SetName("Tool");
  item->SetCatalogueFile("ZAM_UTI.xml");
  item->SetTextHelp("my help");
  {
    // In help mode, Default1 reads the help back from the item's catalogue file and replaces "my
    // help" with "shipped help".
    ui::TInsertText d(nullptr, "Text_help", item);
    EXPECT_TRUE(d.Default1.get_visible());
    EXPECT_FALSE(d.Default2.get_visible());
    EXPECT_EQ(d.LabelDescr.get_text(), "Rewrite text help for Tool");
    d.Default1.clicked();
    EXPECT_EQ(d.EditText.get_text(), "shipped help");
  }
  {
    // The name mode edits the shared Software passed in, so after the save the test's own pointer
    // sees the new name.
    ui::TInsertText d(nullptr, "NAME_TEXT_Ex", item);
    EXPECT_FALSE(d.Default1.get_visible());
    EXPECT_FALSE(d.Default2.get_visible());
    EXPECT_TRUE(d.EditText2.get_visible());
    EXPECT_TRUE(d.EditText2.get_visibility());
    d.EditText.set_text("Tool 2");
    d.BtnSaveClick();
    EXPECT_EQ(item->GetName(), "Tool 2");  // the row's item changed in place
  }
  // An item mode without an item shows nothing.
  ui::TInsertText none(nullptr, "NAME_TEXT");
  // Without an item the mode resolves to None, and ShowModal returns false.
  EXPECT_EQ(none.Mode(), InsertTextMode::None);
  EXPECT_FALSE(none.ShowModal());
}

// ---------------------------------------------------------------- useful software

TEST_F(DialogsUiTest, UsefulSoftwareShowsBothErrorsAndThePrefixedLink) {
  ui::TFormOther d(nullptr);
  EXPECT_EQ(d.get_title(), "Add Useful Software");
  d.EditHome.set_text("tools.example");
  d.BtnSave.clicked();
  EXPECT_TRUE(Shown(d.LabelNameErr));
  EXPECT_TRUE(Shown(d.LabelNameISOErr));
  EXPECT_EQ(d.LabelNameISOErr.get_text(), "Insert the software name");
  EXPECT_EQ(d.EditHome.get_text(), "http://tools.example");
  // Filling the file name hides its own error; the name error stays shown.
  d.EditNameISO.set_text("t.exe");
  EXPECT_TRUE(Shown(d.LabelNameErr));
  EXPECT_FALSE(Shown(d.LabelNameISOErr));
  d.EditName.set_text("Tool");
  d.BtnSave.clicked();
  // User-added useful software goes to ZAM_SOF_my.xml, where the software name field is stored as
  // nameFile.
  EXPECT_NE(PlainCfg("ZAM_SOF_my.xml").find("name=\"Tool\" nameFile=\"t.exe\""), std::string::npos);
}

// ---------------------------------------------------------------- Extra item

TEST_F(DialogsUiTest, ExtraItemControlsFollowTheKindAndShowEveryError) {
  // Built with two derivative names and no item, this is an add dialog. The Derivata radio is
  // chosen, so only the derivative combo is enabled and the boot-mode combo waits at row 0.
  ui::TFormExtra d(nullptr, {"Rescue Live", "Tiny Linux"});
  EXPECT_EQ(d.BtnSave.get_label(), "Save");
  EXPECT_TRUE(d.RadioDerivata.get_active());
  EXPECT_TRUE(d.ComboDerivata.get_sensitive());
  EXPECT_FALSE(d.ComboMode.get_sensitive());
  EXPECT_EQ(d.ComboMode.get_active_row_number(), 0);
  EXPECT_FALSE(d.ComboType.get_sensitive());
  // CheckType gates the type combo, and the two radios move sensitivity between the derivative and
  // mode combos. The test switches back so the save below uses a derivative.
  d.CheckType.set_active(true);
  EXPECT_TRUE(d.ComboType.get_sensitive());
  d.RadioMode.set_active(true);
  EXPECT_FALSE(d.ComboDerivata.get_sensitive());
  EXPECT_TRUE(d.ComboMode.get_sensitive());
  d.RadioDerivata.set_active(true);

  // With nothing filled in, one save shows all four error labels together.
  d.BtnSave.clicked();
  for (Gtk::Label* l : {&d.LabelNameErr, &d.LabelNameISOErr, &d.LabelDerivErr, &d.LabelTypeErr})
    EXPECT_TRUE(Shown(*l)) << l->get_text();
  // Choosing a derivative row, and then a type row, each clears only its matching error.
  d.ComboDerivata.set_active(1);
  EXPECT_FALSE(Shown(d.LabelDerivErr));
  d.ComboType.set_active(2);
  EXPECT_FALSE(Shown(d.LabelTypeErr));
  d.EditName.set_text("Mine");
  d.EditNameISO.set_text("mine.iso");
  d.EditHome.set_text("home.example");
  d.BtnSave.clicked();
  EXPECT_EQ(d.EditHome.get_text(), "http://home.example");
  ASSERT_TRUE(Exists(Pf("CFG/ZAM_EXT.xml")));
  // The saved element holds the chosen derivative by name and type row 2 as tipo="Linux", with
  // attributes sorted by name.
  EXPECT_NE(PlainCfg("ZAM_EXT.xml").find("derivata=\"Tiny Linux\" name=\"Mine\" nameISO=\"mine.iso\" tipo=\"Linux\""),
            std::string::npos)
      << PlainCfg("ZAM_EXT.xml");

  // Modify: kind and boot mode are shown and cannot change.
  auto der = std::make_shared<Software>();
  // The derivative list given to LoadCatalog holds a Software with the same name as the stored
  // derivata value.
  der->SetName("Tiny Linux");
  CatalogueDates dates;
  SoftwareList ex = LoadCatalog("ZAM_EXT.xml", {der}, dates);
  ASSERT_EQ(ex.size(), 1u);
  // Passing the loaded item makes a modify dialog: fields prefilled, the button labelled Modify,
  // and the combos on the item's rows. The kind and mode controls are insensitive, and no error
  // shows before a save.
  ui::TFormExtra m(nullptr, {"Rescue Live", "Tiny Linux"}, *ex[0]);
  EXPECT_EQ(m.BtnSave.get_label(), "Modify");
  EXPECT_EQ(m.EditName.get_text(), "Mine");
  EXPECT_EQ(m.ComboDerivata.get_active_row_number(), 1);
  EXPECT_EQ(m.ComboType.get_active_row_number(), 2);
  for (Gtk::Widget* w : {static_cast<Gtk::Widget*>(&m.RadioDerivata), static_cast<Gtk::Widget*>(&m.RadioMode),
                         static_cast<Gtk::Widget*>(&m.ComboDerivata), static_cast<Gtk::Widget*>(&m.ComboMode)})
    EXPECT_FALSE(w->get_sensitive());
  for (Gtk::Label* l : {&m.LabelNameErr, &m.LabelNameISOErr, &m.LabelDerivErr, &m.LabelTypeErr})
    EXPECT_FALSE(Shown(*l));
}

// ---------------------------------------------------------------- Windows image

TEST_F(DialogsUiTest, WindowsImageChooseRefusesAnImageInUse) {
  // The store already assigns used.iso in img/ to another item, so choosing that path must be
  // refused.
  WriteCfg("iso_loaded.xml", std::string(kDecl) + "<ISOs><software ID=\"x\"><nameIso>used.iso</nameIso><pathIso>" +
                                 Pf("img/") + "</pathIso></software></ISOs>");
  auto base = std::make_shared<Software>();
  base->SetID("s-win-Ins-0003-01");
  base->SetName("Windows 10");
  ui::TFormWIN d(nullptr, base);
  EXPECT_EQ(d.get_title(), "Add Windows");
  EXPECT_EQ(d.EditName.get_text(), "Windows 10");
  EXPECT_EQ(d.BtnChoose.get_label(), "Choose");
  // ui.texts scripts the path the open dialog returns; each click on Choose takes the next one.
  ui.texts.push_back(Pf("img/used.iso"));
  d.BtnChoose.clicked();
  EXPECT_TRUE(Shown(d.LabelISOErr));
  EXPECT_EQ(d.LabelISOErr.get_text(), "Name ISO already assigned");
  // A refused choice leaves EditISO empty. The open dialog was still recorded, titled Load ISO.
  EXPECT_EQ(d.EditISO.get_text(), "");
  ASSERT_FALSE(ui.shown.empty());
  EXPECT_EQ(ui.shown.back().what, "open");
  EXPECT_EQ(ui.shown.back().title, "Load ISO");
  ui.texts.push_back(Pf("img/new.img"));
  d.BtnChoose.clicked();
  // Filling the field with an accepted path hides the ISO error, as any change of that field does.
  EXPECT_FALSE(Shown(d.LabelISOErr));  // the field changed
  EXPECT_EQ(d.EditISO.get_text(), Pf("img/new.img"));
  d.EditName.set_text("");
  d.BtnSave.clicked();
  EXPECT_TRUE(Shown(d.LabelNameErr));
  d.EditName.set_text("My Windows");
  d.BtnSave.clicked();
  // Adjacent literals concatenate, so the expected id is the base item's id with "1" appended.
  EXPECT_EQ(d.SavedId(), "s-win-Ins-0003-01" "1");
}

// ---------------------------------------------------------------- the Extra menu on the main window

class ExtraMenuTest : public DialogsUiTest {
 protected:
  // Builds a real main window on a GtkEventLoop and sends message boxes to the scripted UI. It
  // then binds the catalogue dialogs to the window and the model, which fills the dialog port.
  void SetUp() override {
    DialogsUiTest::SetUp();
    services_ = NullServices();
    gtk_ui_ = std::make_unique<ui::GtkUi>();
    SetUi(&ui);
    loop_ = std::make_unique<ui::GtkEventLoop>();
    window_ = std::make_unique<ui::TFormMain>(services_, *gtk_ui_, workers_, *loop_);
    ui::BindCatalogueDialogs(*window_, model_);
  }
  void TearDown() override {
    // The port is reset first, so no bound dialog callback remains once the window is destroyed.
    // Pending GTK events are drained before the window goes, and the loop is closed only
    // afterwards.
    ui::CatalogueDialogPort() = ui::CatalogueDialogs();
    PumpGtk();
    window_.reset();
    loop_->Close();
    loop_.reset();
    gtk_ui_.reset();
    SetUi(&ui);
    DialogsUiTest::TearDown();
  }
  // Captions of a submenu's entries in menu order; Entry finds the entry with one caption.
  std::vector<std::string> Entries(const char* submenu) { return SubmenuCaptions(window_->MenuItem(submenu)); }
  Gtk::MenuItem* Entry(const char* submenu, const std::string& caption) {
    return SubmenuEntry(window_->MenuItem(submenu), caption);
  }

  // window_ is declared after model_, the services and the loop, so by member order it is
  // destroyed before any of them.
  Services services_;
  WorkerRegistry workers_;
  std::unique_ptr<ui::GtkUi> gtk_ui_;
  std::unique_ptr<ui::GtkEventLoop> loop_;
  Catalogue model_;
  std::unique_ptr<ui::TFormMain> window_;
};

TEST_F(ExtraMenuTest, TheMenuMirrorsTheFileAndRemovesAfterAQuestion) {
  // The folder value holds two paths split by '|', next to one custom item and one two-part file
  // entry. Each becomes a submenu entry of its own.
  WriteFile(ExtraIniPath(),
            "[Extra]\nPersonal_folder=/data/a|/data/b\n[Item_Menu_0]\nitem_name=A_1\nitem_kernel=k\nitem_append=x\n"
            "[Extra2pFile0]\nPersonal_file=/data/f\nDestination_file=/p2/\n");
  // Every dialog of the tabs is filled.
  const ui::CatalogueDialogs& dialogs = ui::CatalogueDialogPort();
  EXPECT_TRUE(dialogs.add_extra_item && dialogs.modify_extra_item && dialogs.add_useful_software &&
              dialogs.add_windows_image && dialogs.change_name);

  // Until the model loads the file, there is nothing to reset, and the reset entry stays
  // insensitive.
  EXPECT_FALSE(window_->MenuItem("MenuExtraResetFile")->get_sensitive());
  model_.Extra().Load();
  PumpGtk();  // the first drawing waits for the main loop
  // Each submenu starts with its fixed add entries, and the file's values follow. A file entry
  // shows its source and destination joined by " | ".
  EXPECT_EQ(Entries("MenuExtraFolder"),
            (std::vector<std::string>{"Add personal folder", "Add personal folder - 2 part", "/data/a", "/data/b"}));
  EXPECT_EQ(Entries("MenuExtraItemMenu"), (std::vector<std::string>{"Add item to menu", "A_1"}));
  EXPECT_EQ(Entries("MenuExtraFile"),
            (std::vector<std::string>{"Add personal file", "Add personal file - 2 part", "/data/f | /p2/"}));
  EXPECT_TRUE(window_->MenuItem("MenuExtraResetFile")->get_sensitive());
  EXPECT_FALSE(window_->MenuItem("MenuExtraResetmenu")->get_sensitive());
  EXPECT_EQ(Entry("MenuExtraFolder", "/data/b")->get_tooltip_text(), "Click to remove folder /data/b");
  // The user's caption is shown as it is: no mnemonic eats its underscore.
  EXPECT_FALSE(Entry("MenuExtraItemMenu", "A_1")->get_use_underline());

  // A click asks first; No keeps everything.
  ui.answers.push_back(MsgAnswer::No);
  // Answers are taken from ui.answers in order; No leaves the ini value unchanged.
  Entry("MenuExtraFolder", "/data/b")->activate();
  PumpGtk();
  EXPECT_EQ(ui.shown.back().title, "Remove /data/b");
  EXPECT_EQ(IniFile(ExtraIniPath()).ReadString("Extra", "Personal_folder"), "/data/a|/data/b");
  ui.answers.push_back(MsgAnswer::Yes);
  Entry("MenuExtraFolder", "/data/b")->activate();
  PumpGtk();
  // Yes rewrites Personal_folder without the removed path. The submenu shrinks to its two add
  // entries plus /data/a.
  EXPECT_EQ(IniFile(ExtraIniPath()).ReadString("Extra", "Personal_folder"), "/data/a");
  EXPECT_EQ(Entries("MenuExtraFolder").size(), 3u);

  // "Reset personal files/folders" empties both submenus and disables itself.
  window_->MenuItem("MenuExtraResetFile")->activate();
  PumpGtk();
  EXPECT_EQ(Entries("MenuExtraFolder").size(), 2u);
  EXPECT_EQ(Entries("MenuExtraFile").size(), 2u);
  EXPECT_FALSE(window_->MenuItem("MenuExtraResetFile")->get_sensitive());
  EXPECT_EQ(Entries("MenuExtraItemMenu").size(), 2u);  // custom entries stay
}

}  // namespace
}  // namespace velno::test

// The test binary enters through RunGtkTests instead of gtest's default main.
int main(int argc, char** argv) { return velno::test::RunGtkTests(argc, argv); }
