// The main window on a real display (Xvfb): the menus as the user sees them,
// the language switch and the report page.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <cstdlib>
#include <map>
#include <sstream>

#include "core/events.h"
#include "core/globals.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/ui/gtkloop.h"
#include "core/ui/gtkui.h"
#include "core/ui/mainwindow.h"
#include "core/ui/po_reader.h"
#include "core/translator.h"
#include "gtk_test_support.h"
#include "test_support.h"

namespace velno::test {
namespace {

// Each test gets a freshly built main window over the program folder, and TearDown takes it apart
// in the reverse of the order SetUp built it in.
class MainWindowTest : public ProgramFolderTest {
 protected:
  void SetUp() override {
    ProgramFolderTest::SetUp();
    // The settings file is written before the window is built, so the window reads UEFI=GRUB2
    // while it is being made.
    WriteFile(Pf("CFG/VELNO.ini"), "[Settings]\nUEFI=GRUB2\n");
    services_ = NullServices();
    gtk_ui_ = std::make_unique<ui::GtkUi>();
    // The global UI is scripted_, whose shown list records every message the code under test
    // shows; gtk_ui_ is handed to the window on its own.
    SetUi(&scripted_);
    loop_ = std::make_unique<ui::GtkEventLoop>();
    // window_ is built last from the fixture's other members and reset first in TearDown, so
    // everything given to it outlives it.
    window_ = std::make_unique<ui::TFormMain>(services_, *gtk_ui_, workers_, *loop_);
    PumpGtk();
  }
  void TearDown() override {
    // Pending GTK work runs while the window still exists, before anything is freed.
    PumpGtk();
    window_.reset();
    // The loop is closed and freed only after the window is gone, and the GtkUi after the loop.
    loop_->Close();
    loop_.reset();
    gtk_ui_.reset();
    // The global UI is set back to scripted_ after gtk_ui_ is freed, so it never points at the
    // destroyed GtkUi.
    SetUi(&scripted_);
    ProgramFolderTest::TearDown();
  }

  // One line per menu entry, indented by depth: name, caption and its state.
  static void Dump(Gtk::MenuShell& shell, int depth, std::ostringstream& out) {
    // Only menu items are listed; anything else in the shell is skipped. Each level indents by two
    // spaces: MenuFont at depth 1 gets 2 spaces, MenuFont25 under it gets 4.
    for (Gtk::Widget* child : shell.get_children()) {
      auto* item = dynamic_cast<Gtk::MenuItem*>(child);
      if (!item) continue;
      out << std::string(depth * 2, ' ');
      if (dynamic_cast<Gtk::SeparatorMenuItem*>(item)) {
        out << "---";
        // A name containing "Gtk" is taken as the toolkit's default name, so only separators given
        // their own name print it, as in "--- MenuUSBSeparator1".
        if (item->get_name().find("Gtk") == std::string::npos) out << " " << item->get_name();
        if (item->get_child()) out << " with-label";  // drawn as a blank item, not a line
      } else {
        out << item->get_name() << " \"";
        if (auto* label = dynamic_cast<Gtk::Label*>(item->get_child())) out << label->get_label();
        out << "\"";
        // Check and radio items are told apart by draw-as-radio, and " on" is added only for an
        // active one.
        if (auto* check = dynamic_cast<Gtk::CheckMenuItem*>(item))
          out << (check->get_draw_as_radio() ? " radio" : " check") << (check->get_active() ? " on" : "");
      }
      // "kept-hidden" marks no-show-all, which keeps an item hidden even when the whole window is
      // shown.
      if (!item->get_visible()) out << " hidden";
      if (item->get_no_show_all()) out << " kept-hidden";
      if (!item->get_sensitive()) out << " disabled";
      out << "\n";
      // The recursion walks every submenu to any depth.
      if (Gtk::Menu* sub = item->get_submenu()) Dump(*sub, depth + 1, out);
    }
  }
  std::string MenuTree() {
    std::ostringstream out;
    // The shell is taken as the parent of MenuFile's item, so the dump covers every top-level menu
    // in bar order.
    Dump(*dynamic_cast<Gtk::MenuShell*>(window_->MenuItem("MenuFile")->get_parent()), 0, out);
    return out.str();
  }

  // The members are declared in dependency order, so the implicit destruction order matches the
  // order TearDown uses.
  ScriptedUi scripted_;
  Services services_;
  WorkerRegistry workers_;
  std::unique_ptr<ui::GtkUi> gtk_ui_;
  std::unique_ptr<ui::GtkEventLoop> loop_;
  std::unique_ptr<ui::TFormMain> window_;
};

// The whole menu bar as designed: names, captions, order, hidden and
// disabled entries, check and radio items.
TEST_F(MainWindowTest, TheMenusAsDesigned) {
  // The expected text is exactly what Dump prints, so any change to a name, caption, order, check
  // state or visibility flag fails this test. The "menu" raw-string delimiter lets the text
  // contain quotes and parentheses.
  EXPECT_EQ(MenuTree(), R"menu(MenuFile "_File"
  MenuFileChooseISO "Choose ISO Folder"
  MenuFileRefresh "Refresh"
  ---
  MenuFileSelectAll "Select all ISOs availables"
  MenuFileDeselect "Deselect all ISO's availables"
  MenuFileSaveList "Save selected images list"
  MenuFileLoadList "Load selected images saved"
  ---
  MenuFileOpenISO "Open ISO Folder"
  MenuFileISOIntegrity "Check ISO integrity"
  MenuFileCheckHash "Check image Hash"
  MenuFileCompHashText "Compare image Hash with text"
  MenuFileCompHashFile "Compare two images Hash"
  MenuFileCheckFunct "Check elementary actions"
  ---
  MenuFileDeleteOLDIm "Delete old images"
  MenuFileDeleteLog "Delete old logs"
  MenuFileDeleteTemp "Delete temporary files"
  MenuFileCleanReport "Clean report"
  MenuFileSaveReport "Save report"
  ---
  MenuFont "Font size"
    MenuFont25 "Show font at 25%"
    MenuFont50 "Show font at 50%"
    MenuFontDecrease "Decrease Font"
    MenuFontIncrease "Increase Font"
    MenuFontReset "Reset"
  MenuFileReset "Reset settings"
  ---
  MenuFileExit "Exit"
MenuUSB "_USB"
  MenuUSBCrea "Create USB"
  MenuUSBSearch "Search USB"
  MenuUSBFormat "Format USB"
  MenuUSBUpdateMenu "Update menu"
  --- MenuUSBSeparator1
  MenuUSBPartition "Partition USB" disabled
  MenuUSBRebuildPartition "Rebuild USB Partition" disabled
  MenuUSBFixKestrun "Fix old kestrun"
  MenuUSBFixBootsect "Fix boot sector"
  --- MenuUSBSeparator9
  MenuUSBMenuEFI "Menu EFI"
    MenuUSBEFI "Use menu EFI" check
    MenuUsbEfiSB "Enable Signed for Secure Boot" hidden kept-hidden
    MenuUsbEfiScanfor "Customized Scanfor" hidden kept-hidden
  MenuUSBPersistence "Persistence"
    MenuUSBPersistenceOn "Active persistence" check
    MenuUSBFormatPers "Format persistence"
  MenuUSBTimeUse "Enable boot timeout" check
  MenuUSBTimeout "Set boot timeout"
  MenuUSBChangeTemp "Change temporary folder"
  MenuUSBEstDir "Direct Extraction" check
  MenuUSBRWiso "Rewrite ISO" check
  MenuUSBNTFS "Enable NTFS Support" check
  MenuUSBHideHD "Hide HardDisks" check
  MenuUSBuseoldgrub "Use old GRUB 0.4.4" check
  MenuUSBDisabKestrun "Disable kestrun" check
  --- MenuUSBSeparator2
  MenuBlackList "BlackList Unit"
    MenuBLEn "Enable remove blacklist" check
    MenuBLList "Black List Unit USB"
  MenuUSBShutd "Enable auto shutdown" check
MenuISO "_ISO"
  MenuISOCrea "Create ISO"
  ---
  MenuISOTimeUse "Enable boot timeout" check
  MenuISOTimeout "Set boot timeout"
  MenuISOShutd "Enable auto shutdown" check
  ---
  MenuBurn "Burn ISO"
    searchBurn "Search Burner"
    eraseDisk "Erase"
    BurnISO "Burn ISO"
    MediaInfo "Check media info" disabled
MenuUEFI "U_EFI"
  UefiGrubItem "GRUB 2" radio
  UefiRefindItem "rEFInd" radio
  UefiCloverItem "Clover" radio
MenuQEMU "_QEmu"
  MenuTestISO "Test ISO"
  MenuTestUSB "Test USB"
  ---
  MenuQEMUAdvanced "Advanced"
    MenuQEMU64bit "Use the 64 bit version" check
    MenuQEMUF12 "Use the menu(F12) at boot of QEMU" check
    MenuQEMUKVM "Enable KVM" check
    ---
    MenuQEMUSetVHD "Set Virtual HD"
    MenuQEMUEnVHD "Enable Virtual HD" check disabled
    MenuQEMUUseVHD "Use Virtual HD as hda" check disabled
    MenuQEMUBuildVHD "Build Virtual HD"
    ---
    MenuQEMUSetRAM "Set memory RAM"
    MenuQEMUSetVGA "Set VGA"
MenuDownloader "Do_wnloader"
  MenuDownFolder "Select ISO folder"
  --- MenuDownSeparator1
  MenuDownMsgBox "Enable adding message box" check
  MenuDownVerifyLink "Verify all link"
  --- MenuDownSeparator2
  MenuDownRepo "Use wget from repository" check hidden kept-hidden
  MenuDownProxy "Proxy" hidden kept-hidden
    MenuDownProxyEn "Enable Proxy" check hidden
    MenuDownProxyParam "Parameters" hidden
  MenuDownTimeWait "Time waiting between download"
    MenuDown20 "2 seconds" radio
    MenuDown50 "5 seconds" radio
    MenuDown100 "10 seconds" radio
  --- MenuDownSeparator3
  MenuDownSaveList "Save download list"
  MenuDownLoadList "Load download list"
MenuExtra "E_xtra"
  MenuExtraAdd "Add Extra ISO"
  ---
  MenuExtraLoadMenuCFG "Load menu isolinux (.cfg)"
  MenuExtraLoadMenuLST "Load menu GRUB4DOS (.lst)"
  MenuExtraResetmenu "Reset Extra menu" disabled
  ---
  MenuExtraItemMenu "Item extra menu"
    MenuExtraAddItemMenu "Add item to menu"
  ---
  MenuExtraFolder "Personal folders"
    MenuExtraAddFolder "Add personal folder"
    ---
    MenuExtraAddFolder2part "Add personal folder - 2 part" disabled
  MenuExtraFile "Personal files"
    MenuExtraAddFile "Add personal file"
    ---
    MenuExtraAddFile2part "Add personal file - 2 part" disabled
  MenuExtraResetFile "Reset personal files/folders" disabled
MenuLingua "_Language"
  MenuLanguage "Language"
MenuHelp "?"
  MenuHelpUpdate "Check for update"
  ForceUpdate "Force ZAM Updates"
  MenuHelpImportUpdate "Import update file"
  ---
  MenuHelpFAQ "FAQ"
  MenuHelpHowTo "How to"
  MenuHelpMail "Write to us"
  ---
  MenuHelpInfo "Info"
)menu");
}

// The plain option items: choosing one stores its setting and checks it;
// choosing it again clears both.
TEST_F(MainWindowTest, OptionItemsToggleTheirSettings) {
  // Each row gives a menu item name and the settings section and key its toggle writes.
  const struct {
    const char* item;
    const char* section;
    const char* key;
  } toggles[] = {
      {"MenuUSBuseoldgrub", "USB", "old_grub"},   {"MenuUSBPersistenceOn", "USB", "Persistence"},
      {"MenuUSBTimeUse", "USB", "TimeoutUseUSB"}, {"MenuUSBRWiso", "USB", "RWiso"},
      {"MenuUSBShutd", "USB", "Shutdown"},        {"MenuISOTimeUse", "ISO", "TimeoutUseISO"},
      {"MenuISOShutd", "ISO", "Shutdown"},        {"MenuQEMU64bit", "Qemu", "64bit"},
      {"MenuQEMUF12", "Qemu", "F12menu"},         {"MenuQEMUKVM", "Qemu", "KVM"},
      {"MenuQEMUUseVHD", "Qemu", "UseVHDhda"},    {"MenuUSBHideHD", "USB", "HideHD"},
      {"MenuBLEn", "USB", "BlackList"},
  };
  // Each item is activated twice: first it must be checked with "1" stored, then unchecked with
  // "0". The default "?" would expose a key that was never written.
  for (const auto& t : toggles) {
    window_->MenuItem(t.item)->activate();
    EXPECT_TRUE(window_->IsChecked(t.item)) << t.item;
    EXPECT_EQ(ReadSettingString(t.section, t.key, "?"), "1") << t.item;
    window_->MenuItem(t.item)->activate();
    EXPECT_FALSE(window_->IsChecked(t.item)) << t.item;
    EXPECT_EQ(ReadSettingString(t.section, t.key, "?"), "0") << t.item;
  }
}

// While a job or a removal runs ("USB": Create USB and the removal, "ISO":
// Create ISO), nothing empties or exchanges the temporary and image folders it
// works in (the self-tests empty the temporary folder too); its end gives the
// commands back.
TEST_F(MainWindowTest, FolderCommandsWaitForTheRunningJob) {
  // WorkMode is a global that DisableControls reads; it is saved here and restored at the end so
  // later tests see its earlier value.
  const std::string saved_mode = WorkMode;
  // "ISOfold" is looked up with Control like the rest, so names that are not menu items are
  // checked too.
  const char* const names[] = {"MenuFileDeleteTemp", "MenuFileChooseISO", "MenuUSBChangeTemp", "ISOfold",
                               "MenuDownFolder", "MenuFileCheckFunct"};
  for (const char* mode : {"USB", "ISO"}) {
    WorkMode = mode;
    // Both modes must disable every listed control, and EnableControls must make each one
    // sensitive again.
    window_->DisableControls();
    for (const char* name : names)
      EXPECT_FALSE(window_->Control(name)->is_sensitive()) << mode << " job: " << name;
    window_->EnableControls();
    for (const char* name : names)
      EXPECT_TRUE(window_->Control(name)->is_sensitive()) << "after the " << mode << " job: " << name;
  }
  WorkMode = saved_mode;
}

// Lines added while another page is shown, some longer than the page is wide:
// the report opens at the start of its lines, on its last line.
TEST_F(MainWindowTest, TheReportShowsTheStartOfItsLinesAndFollowsTheLast) {
  // The window is shown so the report's text view gets a real size that it can scroll within.
  window_->show();
  PumpGtk();
  // Lines whose i is a multiple of 3 get 400 x's and the rest get 10, so with i=0, 3, 6 … about 40
  // lines are wider than the page.
  for (int i = 0; i < 120; ++i) window_->AddToReport(LogLine("line %d %s", {i, std::string(i % 3 ? 10 : 400, 'x')}));
  window_->AddToReport(LogLine("the last line is long %s", {std::string(600, 'y')}));
  // The report page is opened only after all lines were added while another page was shown.
  window_->ImageREPClick();
  auto* scroll = dynamic_cast<Gtk::ScrolledWindow*>(window_->Control("ReportEdit")->get_parent());
  ASSERT_NE(scroll, nullptr);
  // About one second of pumping, 100 rounds of 10 ms, lets layout and the scroll to the end
  // settle.
  for (int i = 0; i < 100; ++i) {
    PumpGtk();
    g_usleep(10000);
  }
  // The upper bound exceeds the page size, so there is room to scroll sideways, and a value of 0
  // proves the view sits at the start of its lines.
  EXPECT_GT(scroll->get_hadjustment()->get_upper(), scroll->get_hadjustment()->get_page_size());  // it can scroll sideways
  EXPECT_EQ(scroll->get_hadjustment()->get_value(), 0);
  // The last line is in view.
  auto* view = dynamic_cast<Gtk::TextView*>(window_->Control("ReportEdit"));
  Gdk::Rectangle visible, last;
  view->get_visible_rect(visible);
  view->get_iter_location(view->get_buffer()->end(), last);
  // A visible top above 0 shows the view has scrolled down, and the two checks below require the
  // end iterator's whole line box to lie inside the visible rectangle.
  EXPECT_GT(visible.get_y(), 0);
  EXPECT_GE(last.get_y(), visible.get_y());
  EXPECT_LE(last.get_y() + last.get_height(), visible.get_y() + visible.get_height());
}

// Every activation gives the layout its fixed sizes back, whatever changed them.
TEST_F(MainWindowTest, TheActivationRestoresTheFixedSizes) {
  // The search box and column 2 are given wrong sizes first, so AdjustMainLayout has something to
  // restore.
  auto* search = window_->Control("AVSearch");
  auto* list = dynamic_cast<Gtk::TreeView*>(window_->Control("ListAntivirus"));
  auto* band = window_->Control("ShapeAntivirus");
  ASSERT_TRUE(search && list && band && window_->Control("ShapeReport"));
  search->set_size_request(-1, 12);
  list->get_column(2)->set_fixed_width(300);
  window_->AdjustMainLayout();
  auto request = [](Gtk::Widget* w) {
    int width = 0, height = 0;
    w->get_size_request(width, height);
    return std::to_string(width) + "x" + std::to_string(height);
  };
  // -1 is the size request's "unset" width; only the height is fixed to 30.
  EXPECT_EQ(request(search), "-1x30");
  EXPECT_EQ(request(band), "642x34");
  EXPECT_EQ(request(window_->Control("ShapeReport")), "642x-1");
  EXPECT_EQ(list->get_column(1)->get_fixed_width(), 25);
  EXPECT_EQ(list->get_column(2)->get_fixed_width(), 140);
  EXPECT_EQ(list->get_column(7)->get_fixed_width(), 25);
}

// The fixed font sizes reach the text a combo shows (the cell of a drop-down
// list, the entry of an editable combo), also after the user's text size
// changed them: the next activation gives them back, and the state combo is
// as high as before.
TEST_F(MainWindowTest, TheFixedFontSizesReachTheTextOfTheCombos) {
  window_->show();
  PumpGtk();
  window_->AdjustMainLayout();
  PumpGtk();
  // Pango sizes are in Pango::SCALE units, so dividing gives the size in points that the combo's
  // text child is drawn with.
  auto text_size = [&](const char* combo) {
    Gtk::Widget* text = dynamic_cast<Gtk::Bin*>(window_->Control(combo))->get_child();
    return text->get_style()->get_font().get_size() / Pango::SCALE;
  };
  auto height = [&](const char* name) { return window_->Control(name)->size_request().height; };
  const std::pair<const char*, int> fixed[] = {{"USBCombo", 8}, {"AVComboSt", 10}, {"AVComboCat", 10}};
  for (const auto& [combo, size] : fixed) EXPECT_EQ(text_size(combo), size) << combo;
  const int state_height = height("AVComboSt");

  // The user's size of 14 reaches all three combos and makes the state combo taller; the next
  // activation must restore both the sizes and that height.
  window_->SetFontSize(14);
  PumpGtk();
  for (const auto& [combo, size] : fixed) EXPECT_EQ(text_size(combo), 14) << combo;
  EXPECT_GT(height("AVComboSt"), state_height);
  window_->AdjustMainLayout();
  PumpGtk();
  for (const auto& [combo, size] : fixed) EXPECT_EQ(text_size(combo), size) << combo;
  EXPECT_EQ(height("AVComboSt"), state_height);
}

// The wget choice and the proxy settings stay out of the Downloader menu,
// also once the window is shown whole and activated.
TEST_F(MainWindowTest, TheDownloaderKeepsTheWgetChoiceAndTheProxyOutOfSight) {
  // show_all would reveal hidden items unless they are set to no-show-all, which is what keeps the
  // wget choice and the proxy out of sight.
  window_->show_all();
  window_->AdjustMainLayout();
  PumpGtk();
  std::vector<std::string> shown;
  // Only visible entries are collected, in menu order, and separators are counted as well.
  for (Gtk::MenuItem* item : SubmenuEntries(window_->MenuItem("MenuDownloader")))
    if (item->get_visible()) shown.push_back(item->get_name());
  EXPECT_EQ(shown, (std::vector<std::string>{"MenuDownFolder", "MenuDownMsgBox", "MenuDownVerifyLink",
                                             "MenuDownTimeWait", "MenuDownSaveList", "MenuDownLoadList"}));
}

// The disc commands under ISO > Burn ISO, in English and with the shipped
// Italian translation.
TEST_F(MainWindowTest, TheDiscSubmenuSpeaksBothLanguages) {
  // The shipped Italian and English po files are copied from the source tree into the program
  // folder's languages directory.
  for (const char* code : {"it", "en"}) {
    const std::string file = std::string("/VELNO.") + code + ".po";
    WriteFile(Pf("languages" + file), ReadFile(std::string(VELNO_SOURCE_DIR) + "/data/languages" + file));
  }
  // The translator reads real po files with ReadPoFile; it is a local, so SetTranslator(nullptr)
  // at the end clears the global before it is destroyed.
  Translator translator(ui::ReadPoFile);
  SetTranslator(&translator);
  auto captions = [&] {
    std::vector<std::string> out{window_->MenuItem("MenuBurn")->get_label()};
    for (Gtk::MenuItem* item : SubmenuEntries(window_->MenuItem("MenuBurn"))) out.push_back(item->get_label());
    return out;
  };
  // Activating MenuLanguage fills the MenuLingua submenu with one item per language, labelled with
  // its code.
  window_->MenuItem("MenuLanguage")->activate();  // lists the languages
  PumpGtk();
  // If no item's label equals the code, nothing is activated and the captions stay as they were,
  // which the following expectation would catch.
  auto choose = [&](const std::string& code) {
    for (Gtk::MenuItem* item : SubmenuEntries(window_->MenuItem("MenuLingua")))
      if (item->get_label() == code) {
        item->activate();
        break;
      }
    PumpGtk();
  };
  ASSERT_EQ(window_->MenuItem("MenuBurn")->get_parent(), window_->MenuItem("MenuISO")->get_submenu());
  // "Burn ISO" appears twice: once as the submenu's caption and once as its BurnISO entry.
  const std::vector<std::string> english = {"Burn ISO", "Search Burner", "Erase", "Burn ISO", "Check media info"};
  EXPECT_EQ(captions(), english);
  choose("it");
  EXPECT_EQ(captions(), (std::vector<std::string>{"Masterizza la ISO", "Cerca il masterizzatore", "Cancella",
                                                  "Masterizza la ISO", "Informazioni sul supporto"}));
  choose("en");
  EXPECT_EQ(captions(), english);
  SetTranslator(nullptr);
}

// A page or mail address that no program opens (no opener installed, or an
// opener that finds no browser) is shown to the user, who can open it by hand.
TEST_F(MainWindowTest, AnAddressNoProgramOpensIsShownToTheUser) {
  // Two PATH settings are tried: one with no xdg-open at all, and one whose xdg-open exits with
  // status 3.
  TempDir no_opener, failing_opener;
  WriteScript(failing_opener / "xdg-open", "exit 3\n");
  // getenv can return null, and in that case PATH is restored as empty.
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  const struct {
    std::string path, url, shown;
  } cases[] = {
      {no_opener.path(), "https://127.0.0.1:9/faq.php", "https://127.0.0.1:9/faq.php"},
      {failing_opener.path(), "mailto:info@velno.example", "info@velno.example"},
  };
  for (const auto& c : cases) {
    setenv("PATH", c.path.c_str(), 1);
    scripted_.shown.clear();
    gtk_ui_->OpenUrl(c.url);
    // GTK is pumped until a message arrives or the limit of 20000 runs out; exactly one message
    // must arrive.
    EXPECT_TRUE(PumpGtkUntil([&] { return !scripted_.shown.empty(); }, 20000)) << c.url;
    EXPECT_EQ(scripted_.shown.size(), 1u) << c.url;
    if (!scripted_.shown.empty()) {
      EXPECT_EQ(scripted_.shown[0].text,
                "No program on this system opens this address. Please open it yourself:\n" + c.shown);
    }
  }
  // No assertion inside the loop can leave the test early, so PATH is always restored.
  setenv("PATH", saved_path.c_str(), 1);
}

// A program folder whose path holds dots: the language menu lists its files;
// Italian reaches the menus, the column headers, the filter rows and the
// toolkit's own buttons; "en" brings every English text back.
TEST_F(MainWindowTest, LanguagesSwitchBothWaysInADottedProgramFolder) {
  // The program folder is moved to a path containing dots, with its own settings file, before it
  // is admitted.
  ProgramFolder = Pf("velno-4.0.0");
  WriteFile(Pf("velno-4.0.0/CFG/VELNO.ini"), "[Settings]\nUEFI=GRUB2\n");
  AdmitProgramFolder();
  // The English file holds only a header, so choosing "en" must bring back the built-in English
  // texts.
  WriteFile(Pf("velno-4.0.0/languages/VELNO.en.po"), "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n");
  // Only the File caption is found by its context; "Name", "Status" and "_Yes" are found by their
  // English text.
  WriteFile(Pf("velno-4.0.0/languages/VELNO.it.po"),
            "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
            "msgctxt \"tformmain.menufile.caption\"\nmsgid \"_File\"\nmsgstr \"_Archivio\"\n\n"
            "msgid \"Name\"\nmsgstr \"Nome\"\n\n"
            "msgid \"Status\"\nmsgstr \"Stato\"\n\n"
            "msgid \"_Yes\"\nmsgstr \"_Sì\"\n");
  Translator translator(ui::ReadPoFile);
  SetTranslator(&translator);
  auto shown = [&] {
    auto* list = dynamic_cast<Gtk::TreeView*>(window_->Control("ListAntivirus"));
    auto* state = dynamic_cast<Gtk::ComboBoxText*>(window_->Control("AVComboSt"));
    // A new dialog is built on each call, so its Yes label shows whether the toolkit's own buttons
    // are translated at that moment; untranslated it reads "gtk-yes".
    Gtk::MessageDialog box("?", false, Gtk::MESSAGE_QUESTION, Gtk::BUTTONS_YES_NO);
    box.show();  // translated as it is shown
    std::string yes;
    for (Gtk::Widget* b : box.get_action_area()->get_children())
      if (box.get_response_for_widget(*b) == Gtk::RESPONSE_YES) yes = dynamic_cast<Gtk::Button*>(b)->get_label();
    // LabelGroupUSB has no entry in either file, so it reads "USB" in every state.
    return std::string(window_->MenuItem("MenuFile")->get_label()) + "|" + list->get_column(1)->get_title() + "|" +
           state->get_active_text() + "|" + yes + "|" +
           dynamic_cast<Gtk::Label*>(window_->Control("LabelGroupUSB"))->get_label();
  };
  auto language_items = [&] {
    std::map<std::string, Gtk::MenuItem*> items;
    for (Gtk::MenuItem* item : SubmenuEntries(window_->MenuItem("MenuLingua"))) items[item->get_label()] = item;
    return items;
  };
  EXPECT_EQ(shown(), "_File|Name|Status|gtk-yes|USB");
  window_->MenuItem("MenuLanguage")->activate();
  PumpGtk();
  auto items = language_items();
  // Exactly two languages must be listed, which shows that the dots in the folder path are not
  // mistaken for parts of a file name.
  ASSERT_EQ(items.size(), 2u);
  ASSERT_TRUE(items.count("it") && items.count("en"));
  items["it"]->activate();
  PumpGtk();
  EXPECT_EQ(shown(), "_Archivio|Nome|Stato|_Sì|USB");
  // Choosing a language also stores its code under Settings/language.
  EXPECT_EQ(ReadSettingString("Settings", "language"), "it");
  // The items are looked up again rather than reusing the earlier map.
  language_items()["en"]->activate();
  PumpGtk();
  EXPECT_EQ(shown(), "_File|Name|Status|gtk-yes|USB");
  EXPECT_EQ(ReadSettingString("Settings", "language"), "en");
  SetTranslator(nullptr);
}

}  // namespace
}  // namespace velno::test

// The test binary's entry point hands control to RunGtkTests with the command line.
int main(int argc, char** argv) { return velno::test::RunGtkTests(argc, argv); }
