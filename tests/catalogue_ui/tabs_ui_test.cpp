// The catalogue tabs on a real main window (GTK, run under Xvfb): ticks and
// totals, code that never fires the user's handlers, filters through their
// widgets, the popup menus' states and commands, the double click, and image
// assignment by dialog and by a dropped file (a synthetic drag-data event),
// and the row hints, which never stay over a box.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "catalogue/list_files.h"
#include "catalogue/ui/catalogue_service.h"
#include "catalogue/ui/dialog_port.h"
#include "catalogue/ui/tabs.h"
#include "catalogue_fixture.h"
#include "core/events.h"
#include "core/null_services.h"
#include "core/helpers.h"
#include "core/ini.h"
#include "core/ui/gtkloop.h"
#include "core/ui/gtkui.h"
#include "core/ui/mainwindow.h"
#include "core/ui/widgets.h"
#include "core/ui/about.h"
#include "drives/hash.h"
#include "gtk_test_support.h"

namespace velno::test {
namespace {

using ui::CatalogueTabs;

constexpr const char* kDecl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
constexpr int64_t kBase = 14696448;

struct FakeConnectivity : ConnectivityTest {
  std::atomic<bool> online{true};
  std::atomic<int> calls{0};
  std::atomic<bool> hold{false};  // the answer waits while set
  std::thread::id thread;
  bool Test(int, bool, bool) override {
    ++calls;
    thread = std::this_thread::get_id();
    while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return online;
  }
};

class TabsUiTest : public CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    WriteCfg("ZAM_DER.xml", std::string(kDecl) + "<derivate><software name=\"Live\" supporto=\"l\"/></derivate>");
    WriteCfg("ZAM_AVR.xml",
             std::string(kDecl) +
                 "<antivirus date=\"2024-02-03-04:05\">"
                 "<software ID=\"av-1\" name=\"Scanner\" nameISO=\"scan-*.iso\" supporto=\"l\" version=\"2\">"
                 "<infos><info name=\"Categoria\">backup</info><info name=\"LinkDownload\">http://x/s.iso</info>"
                 "<info name=\"LinkHome\">http://www.velno.example/scanner</info></infos></software>"
                 "<software ID=\"av-2\" name=\"Live Scan\" nameISO=\"live.iso\" supporto=\"l\">"
                 "<infos><info name=\"Categoria\">rescue</info><info name=\"LinkDownload\">http://x/l.iso</info>"
                 "<info name=\"LinkHome\">file:///etc/passwd</info></infos></software>"
                 "<software ID=\"av-3\" name=\"No Image\" nameISO=\"none.iso\" supporto=\"l\"/>"
                 "</antivirus>");
    WriteCfg("ZAM_UTI.xml", std::string(kDecl) +
                                "<utility><software ID=\"ut-1\" name=\"Partition Tool\" nameISO=\"part.iso\" "
                                "supporto=\"l\"/><software ID=\"ut-2\" name=\"Another Tool\" nameISO=\"x.iso\" "
                                "supporto=\"l\"/></utility>");
    WriteCfg("ZAM_LNX.xml", std::string(kDecl) + "<linux/>");
    WriteCfg("ZAM_EXT.xml", std::string(kDecl) +
                                "<extra><software ID=\"ex-1\" name=\"My Extra\" nameISO=\"my.iso\"/>"
                                "<software ID=\"ex-2\" name=\"Other Extra\" nameISO=\"other.iso\"/></extra>");
    WriteCfg("ZAM_SOF.xml", std::string(kDecl) +
                                "<softeng><software ID=\"sof-1\" name=\"Disk Editor\" nameFile=\"de.exe\">"
                                "<infos><info name=\"LinkDownload\">http://x/de.exe</info></infos>"
                                "</software></softeng>");
    WriteCfg("ZAM_SOF_my.xml", std::string(kDecl) +
                                   "<softeng><software ID=\"my-1\" name=\"My Tool\" nameFile=\"mt.exe\"/></softeng>");
    WriteFile(Pf("img/scan-1.iso"), std::string(1000, 'x'));
    WriteFile(Pf("img/scan-2.iso"), std::string(3000, 'x'));
    WriteFile(Pf("img/part.iso"), std::string(500, 'x'));
    WriteFile(Pf("img/my.iso"), std::string(200, 'x'));
    WriteFile(Pf("img/de.exe"), std::string(100, 'x'));
    std::string store = std::string(kDecl) + "<ISOs>";
    for (const auto& [id, file] : std::vector<std::pair<std::string, std::string>>{
             {"av-1", "scan-1.iso"}, {"ut-1", "part.iso"}, {"ex-1", "my.iso"}, {"sof-1", "de.exe"}})
      store += "<software ID=\"" + id + "\"><nameIso>" + file + "</nameIso><pathIso>" + Pf("img/") +
               "</pathIso><version>1</version></software>";
    WriteCfg("iso_loaded.xml", store + "</ISOs>");
    WriteFile(Pf("CFG/VELNO.ini"), "[Settings]\nUEFI=GRUB2\n");

    services_ = NullServices();
    services_.connectivity = &connectivity_;
    services_.downloads = &downloads_service_;
    services_.creation = &creation_;
    gtk_ui_ = std::make_unique<ui::GtkUi>();
    SetUi(&ui);  // the scripted answers, not real boxes
    loop_ = std::make_unique<ui::GtkEventLoop>();
    service_ = std::make_unique<ui::GtkCatalogueService>(services_);
    services_.catalogue = service_.get();
    window_ = std::make_unique<ui::TFormMain>(services_, *gtk_ui_, workers_, *loop_);
    service_->AttachWindow(*window_);
    ui::CatalogueDialogPort() = ui::CatalogueDialogs();
    service_->LoadDerived();
    service_->LoadAntivirus();
    service_->LoadUtility();
    service_->LoadLinux();
    service_->ClearWindows();
    service_->LoadExtra();
    service_->LoadUseful();
    service_->LoadSelectionList(Pf("CFG/charger.xml"));
    PumpGtk();
    ui.shown.clear();
  }
  void TearDown() override {
    ui::CatalogueDialogPort() = ui::CatalogueDialogs();
    PumpGtk();
    service_->DetachWindow();
    window_.reset();
    service_.reset();
    loop_->Close();
    loop_.reset();
    gtk_ui_.reset();
    SetUi(&ui);
    CatalogueTest::TearDown();
  }

  CatalogueTabs& Tabs() { return *service_->Tabs(); }
  Catalogue& Model() { return service_->Model(); }
  std::string Label(const std::string& name) { return LabelText(*window_, name); }
  std::string Panel(int n) { return dynamic_cast<ui::OwnerStatusBar*>(window_->Control("StatusBar1"))->PanelText(n); }
  bool BadgeShown(const std::string& name) { return window_->Control(name)->get_visible(); }
  void Toggle(CatalogueTab tab, const std::string& caption) {
    auto path = Tabs().PathOf(tab, caption);
    ASSERT_TRUE(path) << caption;
    Tabs().UserToggled(tab, *path);
    Settle();
  }
  // The connection tests of download commands have answered and their
  // answers have been taken on the GUI thread.
  void Settle() {
    for (int i = 0; i < 2500 && workers_.Running(ui::GtkCatalogueService::kPingJob) > 0; ++i) {
      PumpGtk();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (int i = 0; i < 5; ++i) PumpGtk();
  }
  bool Popup(CatalogueTab tab, const std::string& caption) {
    auto path = Tabs().PathOf(tab, caption);
    return path && Tabs().OpenPopup(tab, *path, 3, GDK_CURRENT_TIME);
  }
  void Activate(const std::string& entry) {
    Tabs().PopupListMenu().popdown();
    Tabs().PopupSoftEngMenu().popdown();
    Tabs().PopupEntry(entry)->activate();
    PumpGtk();
  }
  std::vector<std::string> ChargerIds() {
    std::vector<std::string> ids;
    for (const auto& e : ReadListFile(Pf("CFG/charger.xml"))) ids.push_back(e.id);
    return ids;
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& s : ui.shown) out.push_back(s.what + "|" + s.title + "|" + s.text);
    return out;
  }

  // The download queue and removal as the tabs call them.
  struct Downloads : NullDownloadService {
    explicit Downloads(std::vector<std::string>& log) : log_(log) {}
    void AddDownload(const SoftwarePtr& item, bool ask) override { log_.push_back(item->GetID() + (ask ? "/ask" : "")); }
    void ResetCounters() override { calls.push_back("reset counters"); }
    void LoadDownloadList(const std::string& path) override { calls.push_back("load " + path); }
    std::vector<std::string>& log_;
    std::vector<std::string> calls;  // counters and list loads, in order
  };
  struct Creation : NullCreationService {
    explicit Creation(std::vector<std::string>& log) : log_(log) {}
    void StartUninstall(const SoftwarePtr& item) override { log_.push_back(item->GetID()); }
    std::vector<std::string>& log_;
  };

  std::vector<std::string> downloads_, uninstalled_;
  Downloads downloads_service_{downloads_};
  Creation creation_{uninstalled_};
  Services services_;
  FakeConnectivity connectivity_;
  WorkerRegistry workers_;
  std::unique_ptr<ui::GtkUi> gtk_ui_;
  std::unique_ptr<ui::GtkEventLoop> loop_;
  std::unique_ptr<ui::GtkCatalogueService> service_;
  std::unique_ptr<ui::TFormMain> window_;
};

TEST_F(TabsUiTest, RowsAreBuiltSortedWithTheirPictures) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Tabs().Captions(CatalogueTab::Antivirus), (V{"Live Scan", "No Image", "Scanner"}));
  EXPECT_EQ(Tabs().Captions(CatalogueTab::Utility), (V{"Partition Tool", "Another Tool"}));  // descending
  EXPECT_EQ(Tabs().Captions(CatalogueTab::Extra), (V{"My Extra", "Other Extra"}));          // catalogue order
  EXPECT_EQ(Tabs().Captions(CatalogueTab::SoftEng), (V{"My Tool", "Disk Editor"}));
  auto row = Tabs().Row(CatalogueTab::Antivirus, "Scanner");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->content.image, RowIcon::ImageAssigned);
  EXPECT_EQ(row->content.path, Pf("img/scan-1.iso"));
  EXPECT_EQ(row->content.size, "1000.00 b");
  EXPECT_EQ(row->content.link, RowIcon::Download);
  EXPECT_EQ(row->content.col7, RowIcon::Globe);
  row = Tabs().Row(CatalogueTab::Antivirus, "No Image");
  EXPECT_EQ(row->content.image, RowIcon::NoImage);
  EXPECT_EQ(row->content.link, RowIcon::NoDownload);
  EXPECT_EQ(row->content.path, "");
  EXPECT_NE(Tabs().Row(CatalogueTab::SoftEng, "Disk Editor")->content.date, "");
  // The Windows list has no eighth column; the useful software calls it "Date".
  EXPECT_EQ(Tabs().View(CatalogueTab::Windows)->get_columns().size(), 7u);
  EXPECT_EQ(Tabs().View(CatalogueTab::SoftEng)->get_column(7)->get_title(), "Date");
  // Category combos: "Category" and the tab's categories.
  auto* cat = dynamic_cast<Gtk::ComboBoxEntryText*>(window_->Control("AVComboCat"));
  EXPECT_EQ(std::string(cat->get_entry()->get_text()), "Category");
}

TEST_F(TabsUiTest, TickAndUntickKeepSelectionTotalsAndSavedSelectionInStep) {
  Toggle(CatalogueTab::Antivirus, "Scanner");
  EXPECT_EQ(Tabs().IsChecked(CatalogueTab::Antivirus, "Scanner"), true);  // also after the list's rebuild
  ASSERT_EQ(Model().Selection.size(), 1u);
  EXPECT_EQ(Model().SelectionSize, kBase + 1000);
  EXPECT_EQ(ChargerIds(), std::vector<std::string>{"av-1"});
  EXPECT_EQ(Label("AVSelect"), "1");
  EXPECT_TRUE(BadgeShown("ShapeNAV"));
  EXPECT_EQ(Panel(4), "1");
  EXPECT_EQ(Label("SpazioISO"), FormatByteSize(static_cast<double>(kBase + 1000)));

  Toggle(CatalogueTab::Utility, "Partition Tool");
  EXPECT_EQ(Tabs().IsChecked(CatalogueTab::Utility, "Partition Tool"), true);
  EXPECT_EQ(Panel(4), "2");
  EXPECT_EQ(Label("UTSelect"), "1");

  Toggle(CatalogueTab::Antivirus, "Scanner");
  EXPECT_EQ(Tabs().IsChecked(CatalogueTab::Antivirus, "Scanner"), false);
  EXPECT_EQ(Model().SelectionSize, kBase + 500);
  EXPECT_EQ(ChargerIds(), std::vector<std::string>{"ut-1"});
  EXPECT_EQ(Label("AVSelect"), "0");
  EXPECT_FALSE(BadgeShown("ShapeNAV"));
  EXPECT_TRUE(ui.shown.empty()) << Messages().front();

  // The useful software counts in its own label only.
  Toggle(CatalogueTab::SoftEng, "Disk Editor");
  EXPECT_EQ(Label("SOFENGSelect"), "1");
  EXPECT_EQ(Panel(4), "2");
}

TEST_F(TabsUiTest, TickWithoutImageIsTakenBack) {
  // No link: the user is told that no image is assigned.
  Toggle(CatalogueTab::Antivirus, "No Image");
  EXPECT_EQ(Tabs().IsChecked(CatalogueTab::Antivirus, "No Image"), false);
  EXPECT_EQ(Messages(), std::vector<std::string>{
                            "message||No Image --> ISO ISO NOT ASSIGNED\nPlease select or download your ISO"});
  // A download link: the connection is tested and the download queued, asking.
  ui.shown.clear();
  Toggle(CatalogueTab::Antivirus, "Live Scan");
  EXPECT_EQ(Tabs().IsChecked(CatalogueTab::Antivirus, "Live Scan"), false);
  EXPECT_EQ(downloads_, std::vector<std::string>{"av-2/ask"});
  EXPECT_TRUE(Model().Selection.empty());
  // Without a connection nothing is queued.
  connectivity_.online = false;
  Toggle(CatalogueTab::Antivirus, "Live Scan");
  EXPECT_EQ(downloads_.size(), 1u);
  EXPECT_EQ(Messages(), std::vector<std::string>{"message||Connection absent or limited!"});
  // A useful-software item without image and without link.
  ui.shown.clear();
  Toggle(CatalogueTab::SoftEng, "My Tool");
  EXPECT_EQ(Messages(), std::vector<std::string>{"message||ISO NOT IMPORTED"});
}

TEST_F(TabsUiTest, CodeNeverRunsTheUsersHandlers) {
  // The user types a search: the list narrows.
  auto* search = dynamic_cast<Gtk::Entry*>(window_->Control("AVSearch"));
  search->set_text("SCAN");
  PumpGtk();
  EXPECT_EQ(Tabs().Captions(CatalogueTab::Antivirus), (std::vector<std::string>{"Live Scan", "Scanner"}));
  // A reload refills the rows and the category combo from code: no rebuild
  // runs (every row is back, the search text still there).
  Model().LoadAntivirusList();
  PumpGtk();
  EXPECT_EQ(Tabs().Captions(CatalogueTab::Antivirus).size(), 3u);
  EXPECT_EQ(std::string(search->get_text()), "SCAN");
  // Ticks set from code do not reach the selection.
  Tabs().SetRowChecked(CatalogueTab::Antivirus, Model().ListaSoftAV[0], true);
  PumpGtk();
  EXPECT_TRUE(Model().Selection.empty());
  EXPECT_FALSE(Exists(Pf("CFG/charger.xml")));
  // The saved selection ticks its rows without a tick handler: no message,
  // no second entry.
  Tabs().UncheckAllRows();
  Toggle(CatalogueTab::Antivirus, "Scanner");
  const std::string saved = ReadFile(Pf("CFG/charger.xml"));
  Tabs().UncheckAllRows();
  service_->LoadSelectionList(Pf("CFG/charger.xml"));
  PumpGtk();
  EXPECT_EQ(Tabs().IsChecked(CatalogueTab::Antivirus, "Scanner"), true);
  EXPECT_EQ(Model().Selection.size(), 1u);
  EXPECT_EQ(ReadFile(Pf("CFG/charger.xml")), saved);
  EXPECT_TRUE(ui.shown.empty());
}

TEST_F(TabsUiTest, FiltersThroughTheirControls) {
  auto* state = dynamic_cast<Gtk::ComboBoxText*>(window_->Control("AVComboSt"));
  auto* cat = dynamic_cast<Gtk::ComboBoxEntryText*>(window_->Control("AVComboCat"));
  using V = std::vector<std::string>;
  state->set_active(kStateAvailable);
  PumpGtk();
  EXPECT_EQ(Tabs().Captions(CatalogueTab::Antivirus), (V{"Scanner"}));
  state->set_active(kStateUnavailable);
  PumpGtk();
  EXPECT_EQ(Tabs().Captions(CatalogueTab::Antivirus), (V{"Live Scan", "No Image"}));
  state->set_active(0);
  // One category starts with the typed letters: it is chosen as stored.
  cat->get_entry()->set_text("RES");
  PumpGtk();
  EXPECT_EQ(std::string(cat->get_entry()->get_text()), "Rescue");
  EXPECT_EQ(Tabs().Captions(CatalogueTab::Antivirus), (V{"Live Scan"}));
  // Cleared: every category offered again, every row back.
  cat->get_entry()->set_text("");
  PumpGtk();
  EXPECT_EQ(std::string(cat->get_entry()->get_text()), "Category");
  EXPECT_EQ(Tabs().Captions(CatalogueTab::Antivirus).size(), 3u);
  // Selected rows stay ticked through a rebuild; "Selected" shows them only.
  Toggle(CatalogueTab::Antivirus, "Scanner");
  state->set_active(kStateSelected);
  PumpGtk();
  EXPECT_EQ(Tabs().Captions(CatalogueTab::Antivirus), (V{"Scanner"}));
  EXPECT_EQ(Tabs().IsChecked(CatalogueTab::Antivirus, "Scanner"), true);
  // The search over all lists ignores the tabs' own filters.
  Tabs().SearchAll("TOOL");
  EXPECT_EQ(Tabs().Captions(CatalogueTab::Antivirus), V{});
  EXPECT_EQ(Tabs().Captions(CatalogueTab::Utility), (V{"Partition Tool", "Another Tool"}));
  Tabs().SearchAll("scan");
  EXPECT_EQ(Tabs().Captions(CatalogueTab::Antivirus), (V{"Live Scan", "Scanner"}));
  EXPECT_EQ(Tabs().IsChecked(CatalogueTab::Antivirus, "Scanner"), true);
  EXPECT_EQ(Tabs().Captions(CatalogueTab::SoftEng).size(), 2u);  // not searched
}

// The "Installed" state filter comes with a drive's items and goes with the
// drive, except on the Extra tab, which keeps it.
TEST_F(TabsUiTest, TheInstalledFilterGoesExceptOnTheExtraTab) {
  auto entries = [&](const char* combo) {
    return dynamic_cast<Gtk::ComboBox*>(window_->Control(combo))->get_model()->children().size();
  };
  Tabs().AddInstalledFilter(CatalogueTab::Antivirus);
  Tabs().AddInstalledFilter(CatalogueTab::Extra);
  Tabs().AddInstalledFilter(CatalogueTab::Extra);  // never twice
  EXPECT_EQ(entries("AVComboSt"), 5u);
  EXPECT_EQ(entries("EXComboSt"), 5u);
  Tabs().RemoveInstalledFilter();
  EXPECT_EQ(entries("AVComboSt"), 4u);
  EXPECT_EQ(entries("EXComboSt"), 5u);
}

TEST_F(TabsUiTest, PopupStatesAndRemoveImage) {
  EXPECT_TRUE(Popup(CatalogueTab::Antivirus, "No Image"));
  EXPECT_FALSE(Tabs().PopupEntry("PopupItemCheck")->get_sensitive());
  EXPECT_EQ(std::string(Tabs().PopupEntry("PopupSelectISO")->get_label()), "Search ISO");
  EXPECT_FALSE(Tabs().PopupEntry("PopupOpenISO")->get_visible());
  EXPECT_FALSE(Tabs().PopupEntry("PopupRemove")->get_visible());
  EXPECT_FALSE(Tabs().PopupEntry("PopupDelete")->get_visible());
  EXPECT_FALSE(Tabs().PopupEntry("PopupModifyExtra")->get_visible());
  EXPECT_FALSE(Tabs().PopupEntry("PopupChangeTextHelp")->get_visible());
  Tabs().PopupListMenu().popdown();

  // Select from the menu, then "Remove ISO Path" on the ticked row.
  ASSERT_TRUE(Popup(CatalogueTab::Antivirus, "Scanner"));
  EXPECT_EQ(std::string(Tabs().PopupEntry("PopupItemCheck")->get_label()), "Select");
  Activate("PopupItemCheck");
  EXPECT_EQ(Tabs().IsChecked(CatalogueTab::Antivirus, "Scanner"), true);
  EXPECT_EQ(Model().SelectionSize, kBase + 1000);
  ASSERT_TRUE(Popup(CatalogueTab::Antivirus, "Scanner"));
  EXPECT_EQ(std::string(Tabs().PopupEntry("PopupItemCheck")->get_label()), "Deselect");
  EXPECT_EQ(std::string(Tabs().PopupEntry("PopupSelectISO")->get_label()), "Change ISO");
  Activate("PopupRemove");
  EXPECT_EQ(Model().SelectionSize, kBase);
  EXPECT_TRUE(Model().Selection.empty());
  auto row = Tabs().Row(CatalogueTab::Antivirus, "Scanner");
  EXPECT_EQ(row->content.image, RowIcon::NoImage);
  EXPECT_FALSE(row->checked);
  EXPECT_EQ(PlainCfg("iso_loaded.xml").find("scan-1.iso"), std::string::npos);

  // The Extra tab offers Modify and Delete; Delete removes the user's item.
  ASSERT_TRUE(Popup(CatalogueTab::Extra, "My Extra"));
  EXPECT_TRUE(Tabs().PopupEntry("PopupModifyExtra")->get_visible());
  EXPECT_TRUE(Tabs().PopupEntry("PopupDelete")->get_visible());
  ui.answers = {MsgAnswer::Yes};
  Activate("PopupDelete");
  EXPECT_EQ(ui.shown.back().title, "Remove My Extra");
  EXPECT_EQ(ui.shown.back().text, "Do you want to delete My Extra?");
  EXPECT_EQ(Tabs().Captions(CatalogueTab::Extra), std::vector<std::string>{"Other Extra"});
  EXPECT_EQ(PlainCfg("ZAM_EXT.xml").find("ex-1"), std::string::npos);
  EXPECT_EQ(PlainCfg("iso_loaded.xml").find("my.iso"), std::string::npos);
}

TEST_F(TabsUiTest, UsefulSoftwareDeleteTouchesOnlyTheUsersOwnItems) {
  ui.answers = {MsgAnswer::Yes};
  ASSERT_TRUE(Popup(CatalogueTab::SoftEng, "Disk Editor"));  // a shipped item
  Activate("PopupDeleteSE");
  EXPECT_EQ(ui.shown.back().text, "Do you want to delete Disk Editor?");
  EXPECT_EQ(Tabs().Captions(CatalogueTab::SoftEng).size(), 2u);
  EXPECT_NE(PlainCfg("iso_loaded.xml").find("de.exe"), std::string::npos);
  ui.answers = {MsgAnswer::Yes};
  ASSERT_TRUE(Popup(CatalogueTab::SoftEng, "My Tool"));
  Activate("PopupDeleteSE");
  EXPECT_EQ(Tabs().Captions(CatalogueTab::SoftEng), std::vector<std::string>{"Disk Editor"});
  EXPECT_FALSE(Exists(Pf("CFG/ZAM_SOF_my.xml")));  // its last entry went
}

TEST_F(TabsUiTest, HomePagesOpenOnlyAsWebAddresses) {
  ASSERT_TRUE(Popup(CatalogueTab::Antivirus, "Scanner"));
  Activate("PopupHome");
  ASSERT_EQ(ui.shown.size(), 1u);
  EXPECT_EQ(ui.shown[0].what, "url");
  EXPECT_EQ(ui.shown[0].text, "http://www.velno.example/scanner");
  ui.shown.clear();
  ASSERT_TRUE(Popup(CatalogueTab::Antivirus, "Live Scan"));  // a file:// "home page"
  Activate("PopupHome");
  EXPECT_EQ(Messages(), std::vector<std::string>{"message||Missing link"});
  ui.shown.clear();
  ASSERT_TRUE(Popup(CatalogueTab::Antivirus, "No Image"));
  Activate("PopupHome");
  EXPECT_EQ(Messages(), std::vector<std::string>{"message||Missing link"});
}

TEST_F(TabsUiTest, AssignImageByDialog) {
  Toggle(CatalogueTab::Antivirus, "Scanner");
  // The item's image name is now that of its assigned image, so another file
  // is confirmed first; the ticked item's totals follow the new size.
  ui.texts = {Pf("img/scan-2.iso")};
  ui.answers = {MsgAnswer::Yes};
  ASSERT_TRUE(Popup(CatalogueTab::Antivirus, "Scanner"));
  Activate("PopupSelectISO");
  ASSERT_EQ(ui.shown.size(), 2u);
  EXPECT_EQ(ui.shown[0].what, "open");
  EXPECT_EQ(ui.shown[0].title, "Open file scan-1.iso");
  EXPECT_EQ(ui.shown[1].text, "Are you sure you want to choose scan-2.iso ?");
  EXPECT_EQ(Model().SelectionSize, kBase + 3000);
  EXPECT_EQ(Tabs().Row(CatalogueTab::Antivirus, "Scanner")->content.path, Pf("img/scan-2.iso"));
  EXPECT_EQ(Model().Selection[0]->GetIsoFile(), "scan-2.iso");
  // A name outside the pattern asks first; the choice is remembered.
  WriteFile(Pf("img/other.iso"), std::string(10, 'x'));
  ui.shown.clear();
  ui.texts = {Pf("img/other.iso")};
  ui.answers = {MsgAnswer::Yes};
  ASSERT_TRUE(Popup(CatalogueTab::Antivirus, "No Image"));
  Activate("PopupSelectISO");
  EXPECT_EQ(ui.shown.back().text, "Are you sure you want to choose other.iso ?");
  auto row = Tabs().Row(CatalogueTab::Antivirus, "No Image");
  EXPECT_EQ(row->content.image, RowIcon::ImageAssigned);
  EXPECT_EQ(row->content.size, "10.00 b");
  IniFile names(Pf("CFG/ISO-Name.ini"));
  EXPECT_EQ(names.ReadString("av-3", "Default"), "none.iso");
  EXPECT_EQ(names.ReadString("av-3", "Select"), "other.iso");
  EXPECT_NE(PlainCfg("iso_loaded.xml").find("other.iso"), std::string::npos);
}

// A drop as the window receives it: a drag-data event with a URI list.
void SyntheticDrop(Gtk::Window& window, const std::vector<std::string>& paths) {
  GdkDragContext* context = gdk_drag_context_new();
  context->protocol = GDK_DRAG_PROTO_NONE;
  GtkSelectionData* data = g_slice_new0(GtkSelectionData);  // freed by gtk_selection_data_free
  data->target = gdk_atom_intern("text/uri-list", FALSE);
  data->display = gdk_display_get_default();
  std::vector<gchar*> uris;
  for (const auto& p : paths) uris.push_back(g_filename_to_uri(p.c_str(), nullptr, nullptr));
  uris.push_back(nullptr);
  gtk_selection_data_set_uris(data, uris.data());
  g_signal_emit_by_name(window.gobj(), "drag-data-received", context, 10, 10, data, 0u, GDK_CURRENT_TIME);
  for (gchar* u : uris) g_free(u);
  gtk_selection_data_free(data);
  g_object_unref(context);
}

TEST_F(TabsUiTest, AssignImageByDrop) {
  WriteFile(Pf("img/TOOL.ISO"), "x");
  WriteFile(Pf("drop/none.iso"), std::string(3000, 'x'));
  WriteFile(Pf("drop/unknown.iso"), "x");
  ui.answers = {MsgAnswer::Ok, MsgAnswer::Yes};
  SyntheticDrop(*window_, {Pf("img/TOOL.ISO"), Pf("drop/unknown.iso"), Pf("drop/none.iso")});
  PumpGtk();
  ASSERT_EQ(ui.shown.size(), 2u) << Messages().front();
  EXPECT_EQ(ui.shown[0].text, "Incorrect file format: " + Pf("img/TOOL.ISO"));
  EXPECT_EQ(ui.shown[1].title, "Path ISO");
  EXPECT_EQ(ui.shown[1].text, "Do you want add ISO of No Image ?");
  auto row = Tabs().Row(CatalogueTab::Antivirus, "No Image");
  EXPECT_EQ(row->content.image, RowIcon::ImageAssigned);
  EXPECT_EQ(row->content.path, Pf("drop/none.iso"));
  EXPECT_EQ(row->content.size, "2.93 Kb");
  EXPECT_NE(PlainCfg("iso_loaded.xml").find("none.iso"), std::string::npos);
  // Dropped onto a changed image: asked as a change.
  WriteFile(Pf("drop/scan-1.iso"), "y");
  ui.answers = {MsgAnswer::Yes};
  SyntheticDrop(*window_, {Pf("drop/scan-1.iso")});
  PumpGtk();
  EXPECT_EQ(ui.shown.back().text, "Do you want change ISO of Scanner ?");
  EXPECT_EQ(Tabs().Row(CatalogueTab::Antivirus, "Scanner")->content.path, Pf("drop/scan-1.iso"));
}

TEST_F(TabsUiTest, DoubleClickRemovesFromTheDriveOrQueuesTheDownload) {
  // Mark an item as on the drive, as the drive inventory does.
  Model().ListaSoftAV[0]->SetInstalled(true);  // Scanner (catalogue order)
  Model().ListaSoftSOF[0]->SetInstalled(true);  // Disk Editor
  Tabs().RebuildAll();
  EXPECT_EQ(Tabs().Row(CatalogueTab::Antivirus, "Scanner")->content.col8, RowIcon::OnDrive);
  ui.answers = {MsgAnswer::No};
  Tabs().RowDoubleClicked(CatalogueTab::Antivirus, *Tabs().PathOf(CatalogueTab::Antivirus, "Scanner"));
  EXPECT_EQ(ui.shown.back().title, "Remove Scanner");
  EXPECT_EQ(ui.shown.back().text, "Do you want to delete Scanner from USB?");
  EXPECT_TRUE(uninstalled_.empty());
  EXPECT_EQ(Tabs().Row(CatalogueTab::Antivirus, "Scanner")->content.col8, RowIcon::OnDrive);
  ui.answers = {MsgAnswer::Yes};
  Tabs().RowDoubleClicked(CatalogueTab::Antivirus, *Tabs().PathOf(CatalogueTab::Antivirus, "Scanner"));
  EXPECT_EQ(uninstalled_, std::vector<std::string>{"av-1"});
  EXPECT_EQ(Tabs().Row(CatalogueTab::Antivirus, "Scanner")->content.col8, RowIcon::None);
  // A row with a download link, not on the drive: queued without asking;
  // already queued: told so.
  ui.shown.clear();
  Tabs().RowDoubleClicked(CatalogueTab::Antivirus, *Tabs().PathOf(CatalogueTab::Antivirus, "Live Scan"));
  EXPECT_EQ(downloads_, std::vector<std::string>{"av-2"});
  AddListEntry(Pf("CFG/d_list.xml"), *Model().ListaSoftAV[1], 0);
  Tabs().RowDoubleClicked(CatalogueTab::Antivirus, *Tabs().PathOf(CatalogueTab::Antivirus, "Live Scan"));
  EXPECT_EQ(downloads_.size(), 1u);
  EXPECT_EQ(Messages(), std::vector<std::string>{"message||Already in download list!"});
  // The useful software never offers removal.
  ui.shown.clear();
  Tabs().RowDoubleClicked(CatalogueTab::SoftEng, *Tabs().PathOf(CatalogueTab::SoftEng, "Disk Editor"));
  EXPECT_TRUE(ui.shown.empty());
  EXPECT_EQ(downloads_.back(), "sof-1");
}

TEST_F(TabsUiTest, RefreshZeroesTheDownloadCountersGivesTheUsbMenuBackAndResetsTheStatus) {
  window_->EnableMenuUSB(false);
  window_->SetStatusText("Building the drive");
  window_->SetPanelText(2, "00:01:02");
  window_->SetProgressMain(40);
  downloads_service_.calls.clear();
  window_->MenuItem("MenuFileRefresh")->activate();
  PumpGtk();
  EXPECT_EQ(downloads_service_.calls,
            (std::vector<std::string>{"reset counters", "load " + Pf("CFG/d_list.xml")}));
  EXPECT_TRUE(window_->Control("MenuUSB")->is_sensitive());
  EXPECT_EQ(Label("Status"), "");
  EXPECT_EQ(Panel(2), "");
  EXPECT_EQ(dynamic_cast<ui::ColorProgress*>(window_->Control("ProgressBarF1C"))->Position(), 0);
  EXPECT_EQ(Panel(0), " Ready");
}

TEST_F(TabsUiTest, TheConnectionTestOfADownloadRunsOffTheWindowsThread) {
  // A tick on an item without image but with a link queues its download
  // once the connection test has answered.
  const auto live = *Tabs().PathOf(CatalogueTab::Antivirus, "Live Scan");
  connectivity_.hold = true;
  Tabs().UserToggled(CatalogueTab::Antivirus, live);
  // The command has returned while the test still waits for its answer.
  for (int i = 0; i < 500 && connectivity_.calls == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(connectivity_.calls, 1);
  EXPECT_NE(connectivity_.thread, std::this_thread::get_id());
  EXPECT_EQ(Panel(1), "Checking Internet connection...");
  PumpGtk();
  EXPECT_TRUE(downloads_.empty());
  connectivity_.hold = false;
  Settle();
  EXPECT_EQ(downloads_, std::vector<std::string>{"av-2/ask"});
  EXPECT_EQ(Panel(1), "");
  // An answer that comes once the window has gone is dropped.
  connectivity_.hold = true;
  Tabs().UserToggled(CatalogueTab::Antivirus, live);
  service_->DetachWindow();
  connectivity_.hold = false;
  Settle();
  EXPECT_EQ(downloads_.size(), 1u);
  EXPECT_TRUE(ui.shown.empty());
}

TEST_F(TabsUiTest, MenuItemsHiddenForTheRunStayHiddenAfterShowAll) {
  window_->HideUnavailableMenuItems();
  window_->show_all();
  PumpGtk();
  for (const char* name : {"MenuUsbEfiSB", "MenuUsbEfiScanfor", "MenuUSBHideHD", "MenuQEMUKVM"})
    EXPECT_FALSE(window_->MenuItem(name)->get_visible()) << name;
  EXPECT_TRUE(window_->MenuItem("MenuUSBEFI")->get_visible());
}

// A mouse button event on a list view at a point of its rows' window.
bool Press(Gtk::TreeView& view, GdkEventType type, guint button, int x, int y) {
  GdkEvent* ev = gdk_event_new(type);
  ev->button.window = GDK_WINDOW(g_object_ref(view.get_bin_window()->gobj()));
  ev->button.send_event = TRUE;
  ev->button.time = GDK_CURRENT_TIME;
  ev->button.x = x;
  ev->button.y = y;
  ev->button.button = button;
  ev->button.device = gdk_device_get_core_pointer();
  const bool handled = gtk_widget_event(GTK_WIDGET(view.gobj()), ev);
  gdk_event_free(ev);
  return handled;
}

TEST_F(TabsUiTest, MouseOnTheRows) {
  window_->show();
  window_->resize(800, 640);
  for (int i = 0; i < 20; ++i) PumpGtk();
  Gtk::TreeView& view = *Tabs().View(CatalogueTab::Antivirus);
  ASSERT_TRUE(view.get_bin_window());
  auto path = *Tabs().PathOf(CatalogueTab::Antivirus, "Live Scan");
  Gdk::Rectangle name_cell, check_cell;
  view.get_cell_area(path, *view.get_column(0), name_cell);
  int start = 0, width = 0;
  std::vector<Gtk::CellRenderer*> cells = view.get_column(0)->get_cell_renderers();
  ASSERT_TRUE(view.get_column(0)->get_cell_position(*cells[0], start, width));
  const int y = name_cell.get_y() + name_cell.get_height() / 2;

  // A double click on the name queues the download; on the check box it is
  // only two clicks of the check box.
  Press(view, GDK_2BUTTON_PRESS, 1, name_cell.get_x() + start + width / 2, y);
  EXPECT_TRUE(downloads_.empty());
  Press(view, GDK_2BUTTON_PRESS, 1, name_cell.get_x() + name_cell.get_width() - 10, y);
  EXPECT_EQ(downloads_, std::vector<std::string>{"av-2"});
  // Below the last row: nothing.
  Press(view, GDK_2BUTTON_PRESS, 1, 50, 400);
  EXPECT_EQ(downloads_.size(), 1u);

  // A right click on a row opens the menu for it; below the rows, no menu.
  Press(view, GDK_BUTTON_PRESS, 3, 50, 400);
  EXPECT_EQ(Tabs().PopupItem(), nullptr);
  EXPECT_FALSE(Tabs().PopupListMenu().get_visible());
  Press(view, GDK_BUTTON_PRESS, 3, name_cell.get_x() + 40, y);
  ASSERT_NE(Tabs().PopupItem(), nullptr);
  EXPECT_EQ(Tabs().PopupItem()->GetName(), "Live Scan");
  Tabs().PopupListMenu().popdown();
  PumpGtk();
}

// Clicks as the display sends them: a click is a press and a release; a
// double click is two clicks with a double-click press between them.
void Click(Gtk::TreeView& view, int x, int y) {
  Press(view, GDK_BUTTON_PRESS, 1, x, y);
  Press(view, GDK_BUTTON_RELEASE, 1, x, y);
}
void DoubleClick(Gtk::TreeView& view, int x, int y) {
  Press(view, GDK_BUTTON_PRESS, 1, x, y);
  Press(view, GDK_BUTTON_RELEASE, 1, x, y);
  Press(view, GDK_BUTTON_PRESS, 1, x, y);
  Press(view, GDK_2BUTTON_PRESS, 1, x, y);
  Press(view, GDK_BUTTON_RELEASE, 1, x, y);
}

// Only the check box ticks a row. A double click on the name is one action:
// a row without an image queues its download once, without asking and
// without a tick, and an item already queued is not queued again.
TEST_F(TabsUiTest, OnlyTheCheckBoxTicksAndADoubleClickIsOneAction) {
  window_->show();
  window_->resize(800, 640);
  for (int i = 0; i < 20; ++i) PumpGtk();
  Gtk::TreeView& view = *Tabs().View(CatalogueTab::Antivirus);
  ASSERT_TRUE(view.get_bin_window());
  struct Spot {
    int check_x, name_x, y;
  };
  auto spot = [&](const std::string& caption) {
    Gdk::Rectangle cell;
    view.get_cell_area(*Tabs().PathOf(CatalogueTab::Antivirus, caption), *view.get_column(0), cell);
    int start = 0, width = 0;
    std::vector<Gtk::CellRenderer*> cells = view.get_column(0)->get_cell_renderers();
    view.get_column(0)->get_cell_position(*cells[0], start, width);
    return Spot{cell.get_x() + start + width / 2, cell.get_x() + cell.get_width() - 10,
                cell.get_y() + cell.get_height() / 2};
  };

  // A click on the name selects the row and ticks nothing.
  Click(view, spot("Scanner").name_x, spot("Scanner").y);
  Settle();
  EXPECT_EQ(Tabs().IsChecked(CatalogueTab::Antivirus, "Scanner"), false);
  EXPECT_TRUE(Model().Selection.empty());
  EXPECT_TRUE(ui.shown.empty());
  // A click on its check box ticks it.
  Click(view, spot("Scanner").check_x, spot("Scanner").y);
  Settle();
  EXPECT_EQ(Tabs().IsChecked(CatalogueTab::Antivirus, "Scanner"), true);
  EXPECT_EQ(ChargerIds(), std::vector<std::string>{"av-1"});

  // A double click on the name of a row without an image: one download,
  // not asked for, no tick taken back, no box.
  ui.shown.clear();
  DoubleClick(view, spot("Live Scan").name_x, spot("Live Scan").y);
  Settle();
  EXPECT_EQ(downloads_, std::vector<std::string>{"av-2"});
  EXPECT_EQ(connectivity_.calls, 0);
  EXPECT_EQ(Tabs().IsChecked(CatalogueTab::Antivirus, "Live Scan"), false);
  EXPECT_TRUE(ui.shown.empty());
  EXPECT_EQ(ChargerIds(), std::vector<std::string>{"av-1"});
  // Once it stands in the queue, a double click only says so.
  AddListEntry(Pf("CFG/d_list.xml"), *Model().ListaSoftAV[1], 0);
  DoubleClick(view, spot("Live Scan").name_x, spot("Live Scan").y);
  Settle();
  EXPECT_EQ(downloads_.size(), 1u);
  EXPECT_EQ(Messages(), std::vector<std::string>{"message||Already in download list!"});
}

// The hint windows of the display that are on screen.
int HintsShown() {
  int shown = 0;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    if (std::string(gtk_widget_get_name(w)) == "gtk-tooltip" && gtk_widget_get_mapped(w)) ++shown;
  }
  g_list_free(all);
  return shown;
}

// The modal dialog on screen, if any.
GtkDialog* OpenDialog() {
  GtkDialog* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (GTK_IS_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data)) && gtk_window_get_modal(GTK_WINDOW(l->data)))
      found = GTK_DIALOG(l->data);
  g_list_free(all);
  return found;
}

TEST_F(TabsUiTest, RowHintGoesAwayWhileABoxOrDialogIsOpen) {
  Gtk::Settings::get_default()->property_gtk_tooltip_timeout() = 50;
  Gtk::Settings::get_default()->property_gtk_tooltip_browse_timeout() = 50;
  window_->show();
  window_->move(0, 0);
  window_->resize(800, 640);
  for (int i = 0; i < 20; ++i) PumpGtk();
  Gtk::TreeView& view = *Tabs().View(CatalogueTab::Antivirus);
  auto path = *Tabs().PathOf(CatalogueTab::Antivirus, "Live Scan");
  Gdk::Rectangle cell;
  view.get_cell_area(path, *view.get_column(0), cell);
  int ox = 0, oy = 0;
  view.get_bin_window()->get_origin(ox, oy);
  auto hover = [&] {
    for (int i = 0; i < 600 && HintsShown() == 0; ++i) {
      if (i % 50 == 0)
        gdk_display_warp_pointer(gdk_display_get_default(), gdk_screen_get_default(), ox + cell.get_x() + 60 + i / 50,
                                 oy + cell.get_y() + cell.get_height() / 2);
      PumpGtk();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return HintsShown();
  };
  ASSERT_EQ(hover(), 1);

  // A plain control's hint in another window of the program.
  Gtk::Window other;
  Gtk::Button button("Plain");
  button.set_tooltip_text("A plain hint");
  other.add(button);
  other.move(850, 600);
  other.show_all();
  for (int i = 0; i < 20; ++i) PumpGtk();
  int bx = 0, by = 0;
  other.get_window()->get_origin(bx, by);

  // While a box is open no hint is on screen, even with the pointer moving
  // over the rows below it, or over a control with a plain hint.
  std::vector<int> seen;
  auto warp = [](int x, int y) {
    gdk_display_warp_pointer(gdk_display_get_default(), gdk_screen_get_default(), x, y);
  };
  auto watch = Glib::signal_timeout().connect(
      [&] {
        GtkDialog* dlg = OpenDialog();
        if (!dlg) return true;
        seen.push_back(HintsShown());
        if (seen.size() == 1) warp(ox + cell.get_x() + 70, oy + cell.get_y() + cell.get_height() / 2);
        if (seen.size() == 2) warp(bx + 10, by + 10);
        if (seen.size() == 3) gtk_dialog_response(dlg, GTK_RESPONSE_OK);
        return true;
      },
      600);
  gtk_ui_->MessageBox("", "A box", MsgKind::Info, MsgButtons::Ok);
  watch.disconnect();
  EXPECT_EQ(seen, (std::vector<int>{0, 0, 0}));
  other.hide();
  // Once it has gone, the hint comes back over the rows.
  EXPECT_EQ(hover(), 1);
}

// The report as the window holds it: the settings summary, then a digest job's
// lines, each on a line of its own.
TEST_F(TabsUiTest, DigestLinesFollowTheSettingsSummaryEachOnItsOwnLine) {
  const std::string image = Pf("img/scan-1.iso");
  dynamic_cast<ui::ShapeButton*>(window_->Control("ImageReadSet"))->signal_clicked().emit();
  std::vector<std::string> summary = window_->ReportLines();
  ASSERT_GT(summary.size(), 10u);
  ASSERT_EQ(summary[1], "Settings");
  THash job(image, Pf("img/scan-2.iso"), false, window_->Jobs());
  job.Start(workers_, THash::kName);
  while (job.Running()) PumpGtk();
  job.Join();
  for (int i = 0; i < 10; ++i) PumpGtk();
  std::vector<std::string> lines = window_->ReportLines();
  ASSERT_GE(lines.size(), summary.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + summary.size()), summary);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + summary.size(), lines.end()),
            (std::vector<std::string>{image, "MD5: 398533d48111e9f664b1f64cb10c4b63",
                                      "SHA1: c3efa690fa3fdd2e2526853eed670538ea127638", "", Pf("img/scan-2.iso"),
                                      "MD5: 33d7ac42e3aa0f3146843833c23e4365",
                                      "SHA1: f212f0ceb6b86884f0515c68d357b3a261c003cf", "", "The md5 is different",
                                      "The sha1 is different"}));
}

TEST_F(TabsUiTest, AddButtonsRunTheirDialogsAndReload) {
  int shown = 0;
  ui::CatalogueDialogPort().add_extra_item = [&](const std::vector<std::string>& names) {
    ++shown;
    EXPECT_EQ(names, std::vector<std::string>{"Live"});
    EXPECT_FALSE(window_->get_sensitive());
    WriteCfg("ZAM_EXT.xml", std::string(kDecl) + "<extra><software ID=\"ex-9\" name=\"New Extra\"/></extra>");
  };
  Toggle(CatalogueTab::Extra, "My Extra");
  dynamic_cast<Gtk::Button*>(window_->Control("ExAdd"))->clicked();
  PumpGtk();
  EXPECT_EQ(shown, 1);
  EXPECT_TRUE(window_->get_sensitive());
  EXPECT_EQ(Tabs().Captions(CatalogueTab::Extra), std::vector<std::string>{"New Extra"});
  // A failing dialog still leaves the window enabled and the list reloaded.
  ui::CatalogueDialogPort().add_useful_software = [&] {
    WriteCfg("ZAM_SOF_my.xml", std::string(kDecl) + "<softeng/>");
    throw std::runtime_error("dialog failed");
  };
  Toggle(CatalogueTab::SoftEng, "Disk Editor");
  dynamic_cast<Gtk::Button*>(window_->Control("SOFTENGAdd"))->clicked();
  PumpGtk();
  EXPECT_TRUE(window_->get_sensitive());
  EXPECT_EQ(Tabs().Captions(CatalogueTab::SoftEng), std::vector<std::string>{"Disk Editor"});
  EXPECT_EQ(Tabs().IsChecked(CatalogueTab::SoftEng, "Disk Editor"), true);  // still selected
  EXPECT_EQ(ui.shown.back().text, "dialog failed");
  // Windows: no row selected.
  ui.shown.clear();
  dynamic_cast<Gtk::Button*>(window_->Control("WINAdd"))->clicked();
  EXPECT_EQ(Messages(), std::vector<std::string>{"message||Select a Windows"});
}

// ---- everything fits: the window at its smallest size, the About box

// Where the widget would show what it does not have room for: a label whose
// text is larger than its allocation (labels that shorten their text with an
// ellipsis do so on purpose and are left out), or any widget that reaches
// out of one of its parents (up to a scrolled view, whose content scrolls).
void FindClipped(Gtk::Widget& w, std::vector<std::string>& out) {
  if (!w.get_mapped()) return;
  const Gtk::Allocation a = w.get_allocation();
  const std::string name = G_OBJECT_TYPE_NAME(w.gobj()) + std::string(" ") + std::string(w.get_name());
  if (auto* l = dynamic_cast<Gtk::Label*>(&w); l && l->get_ellipsize() == Pango::ELLIPSIZE_NONE) {
    int tw = 0, th = 0, xpad = 0, ypad = 0;
    l->get_layout()->get_pixel_size(tw, th);
    l->get_padding(xpad, ypad);
    if (!l->get_text().empty() && (tw > a.get_width() - 2 * xpad || th > a.get_height() - 2 * ypad))
      out.push_back("label \"" + std::string(l->get_text()) + "\": text " + std::to_string(tw) + "x" +
                    std::to_string(th) + " in " + std::to_string(a.get_width()) + "x" + std::to_string(a.get_height()));
  }
  // A list that does not scroll sideways shows all its columns.
  if (auto* view = dynamic_cast<Gtk::TreeView*>(&w)) {
    auto* scroll = dynamic_cast<Gtk::ScrolledWindow*>(w.get_parent());
    Gtk::PolicyType across = Gtk::POLICY_AUTOMATIC, down = Gtk::POLICY_AUTOMATIC;
    if (scroll) scroll->get_policy(across, down);
    int columns = 0;
    for (Gtk::TreeViewColumn* c : view->get_columns())
      if (c->get_visible()) columns += c->get_width();
    if (across == Gtk::POLICY_NEVER && columns > a.get_width())
      out.push_back(name + ": columns " + std::to_string(columns) + " wide in " + std::to_string(a.get_width()));
  }
  for (Gtk::Widget* p = w.get_parent(); p; p = p->get_parent()) {
    if (dynamic_cast<Gtk::ScrolledWindow*>(p) || dynamic_cast<Gtk::Viewport*>(p)) break;
    int x = 0, y = 0;
    if (!w.translate_coordinates(*p, 0, 0, x, y)) break;
    const Gtk::Allocation pa = p->get_allocation();
    const int pw = pa.get_width(), ph = pa.get_height();
    if (x < 0 || y < 0 || x + a.get_width() > pw || y + a.get_height() > ph) {
      out.push_back(name + " at " + std::to_string(x) + "," + std::to_string(y) + " size " +
                    std::to_string(a.get_width()) + "x" + std::to_string(a.get_height()) + " out of " +
                    G_OBJECT_TYPE_NAME(p->gobj()) + " " + std::to_string(pw) + "x" + std::to_string(ph));
      break;
    }
  }
  if (auto* c = dynamic_cast<Gtk::Container*>(&w))
    for (Gtk::Widget* k : c->get_children()) FindClipped(*k, out);
}

// What is clipped once the window has had its layout (a few seconds at most:
// a busy machine lays a page out late, and a clip that stays is a fault).
std::vector<std::string> Clipped(Gtk::Window& window) {
  std::vector<std::string> out;
  PumpGtkUntil([&] {
    out.clear();
    FindClipped(window, out);
    return out.empty();
  }, 5000);
  return out;
}

TEST_F(TabsUiTest, EveryPageFitsTheSmallestWindow) {
  window_->AdjustMainLayout();  // the fonts of the start
  window_->show();
  window_->resize(1, 1);  // as small as it lets itself be
  for (int i = 0; i < 500 && window_->get_allocation().get_width() != ui::TFormMain::kMinWidth; ++i) {
    PumpGtk();
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
  }
  // The longest texts each place is made for.
  window_->SetPanelText(0, "Warning!");
  window_->SetPanelText(2, "99:59:59");
  window_->SetPanelText(3, "999/999");
  window_->SetPanelText(4, "9999");
  dynamic_cast<Gtk::Label*>(window_->Control("SpazioISO"))->set_text("1023.99 Mb");
  std::vector<std::string> all;
  Gtk::Notebook* pages = FindWidget<Gtk::Notebook>(*window_);
  ASSERT_NE(pages, nullptr);
  for (int page = 0; page < pages->get_n_pages(); ++page) {
    pages->set_current_page(page);
    for (const std::string& c : Clipped(*window_)) all.push_back("page " + std::to_string(page) + ": " + c);
  }
  int w = 0, h = 0;
  window_->get_size(w, h);
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 600);
  std::string listed;
  for (const std::string& c : all) listed += "\n  " + c;
  EXPECT_TRUE(all.empty()) << listed;
  // The status bar's panels lie inside it, each as wide as its text.
  auto& bar = *dynamic_cast<ui::OwnerStatusBar*>(window_->Control("StatusBar1"));
  std::vector<int> widths = bar.PanelWidths();
  int sum = 0;
  for (int i = 0; i < bar.PanelCount(); ++i) {
    sum += widths[i];
    if (i != 1) {
      EXPECT_GE(widths[i], bar.PanelTextWidth(i) + 6) << "panel " << i;
    }
  }
  EXPECT_LE(sum, bar.get_allocation().get_width());
  EXPECT_GE(widths[1], 200);
}

TEST_F(TabsUiTest, TheSizeColumnFitsTheLongestSize) {
  for (CatalogueTab tab : {CatalogueTab::Antivirus, CatalogueTab::Extra, CatalogueTab::SoftEng}) {
    Gtk::TreeView& view = *Tabs().View(tab);
    Gtk::TreeViewColumn* size = nullptr;
    for (Gtk::TreeViewColumn* c : view.get_columns())
      if (c->get_title() == "Size") size = c;
    ASSERT_NE(size, nullptr);
    for (const char* font : {"", "Sans 16"}) {  // the default text size, then a larger one
      if (*font) view.modify_font(Pango::FontDescription(font));
      int tw = 0, th = 0;
      view.create_pango_layout("1023.99 Mb")->get_pixel_size(tw, th);
      PumpGtkUntil([&] { return size->get_fixed_width() >= tw + 8; }, 5000);
      EXPECT_GE(size->get_fixed_width(), tw + 8) << static_cast<int>(tab) << " " << font;
    }
  }
}

TEST_F(TabsUiTest, EveryPageOfTheAboutBoxFits) {
  for (int page = 0; page < 4; ++page) {
    ui::TFormInfo info(window_.get(), "http://127.0.0.1:9", "4.0.0",
                       CatalogueDateTexts{"2024-02-03-04:05", "2024-02-03-04:05", "2024-02-03-04:05",
                                          "2024-02-03-04:05", "2024-02-03-04:05", ""},
                       page);
    info.show();
    EXPECT_EQ(Clipped(info), std::vector<std::string>{}) << "page " << page;
  }
}

}  // namespace
}  // namespace velno::test

int main(int argc, char** argv) { return velno::test::RunGtkTests(argc, argv); }
