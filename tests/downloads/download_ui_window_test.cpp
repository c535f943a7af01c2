// The Download page on a real main window (GTK, run under Xvfb) with the real
// wget against the loopback server: queued rows in the list, START through
// its button, rows moving into the slot rows, a slot's stop button, images
// recorded in their items, CLEAR, and no wget left when the binding goes; the
// page itself: its place among the window's pages, its translated design texts
// and the queue's icon column.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "core/cipherfile.h"
#include "core/messages.h"
#include "core/program_folder_check.h"
#include "core/translator.h"
#include "core/ui/gtkloop.h"
#include "core/ui/gtkui.h"
#include "core/ui/mainwindow.h"
#include "core/ui/widgets.h"
#include "download_harness.h"
#include "downloads/queue.h"
#include "downloads/ui/download_binding.h"
#include "gtk_test_support.h"

namespace velno::test {
namespace {

class DownloadWindowTest : public DownloadTestBase {
 protected:
  void SetUp() override {
    DownloadTestBase::SetUp();
    services_ = NullServices();
    services_.catalogue = &catalogue_;
    services_.connectivity = &online_;
    gtk_ui_ = std::make_unique<ui::GtkUi>();
    SetUi(&ui_);  // the scripted answers, not real boxes
    gtk_loop_ = std::make_unique<ui::GtkEventLoop>();
    SetGuiLoop(gtk_loop_.get());
    window_ = std::make_unique<ui::TFormMain>(services_, *gtk_ui_, workers_, *gtk_loop_);
    binding_ = std::make_unique<ui::DownloadWindowBinding>(*window_, services_, workers_, *gtk_loop_);
    window_->show();
    PumpGtkFor(300);
  }
  void TearDown() override {
    binding_.reset();
    window_.reset();
    SetTranslator(nullptr);
    gtk_loop_->Close();
    workers_.JoinAll();
    SetGuiLoop(&loop_);
    gtk_loop_.reset();
    gtk_ui_.reset();
    DownloadTestBase::TearDown();
  }
  int ListRows() {
    auto* list = dynamic_cast<Gtk::TreeView*>(window_->Control("ListDownload"));
    return list ? static_cast<int>(list->get_model()->children().size()) : -1;
  }
  std::string Label(const std::string& name) { return LabelText(*window_, name); }
  Gtk::Button& Button(const std::string& name) { return *dynamic_cast<Gtk::Button*>(window_->Control(name)); }
  // A new window and binding, built under the current translation.
  void Rebuild() {
    binding_.reset();
    window_.reset();
    window_ = std::make_unique<ui::TFormMain>(services_, *gtk_ui_, workers_, *gtk_loop_);
    binding_ = std::make_unique<ui::DownloadWindowBinding>(*window_, services_, workers_, *gtk_loop_);
    window_->show();
    PumpGtkFor(200);
  }

  ScriptedUi ui_;
  ListCatalogue catalogue_;
  SetConnectivity online_;
  Services services_;
  WorkerRegistry workers_;
  std::unique_ptr<ui::GtkUi> gtk_ui_;
  std::unique_ptr<ui::GtkEventLoop> gtk_loop_;
  std::unique_ptr<ui::TFormMain> window_;
  std::unique_ptr<ui::DownloadWindowBinding> binding_;
};

TEST_F(DownloadWindowTest, QueueStartStopAndImagesRecorded) {
  std::vector<SoftwarePtr> items;
  for (int i = 0; i < 3; ++i) {
    const std::string f = "w" + std::to_string(i) + ".iso";
    MakeIso(Pf("srv/" + f), 900000 + i);
  }
  Serve({"--rate", "300000"});
  for (int i = 0; i < 3; ++i) {
    SoftwarePtr s = MakeItem("av-" + std::to_string(i), "Item " + std::to_string(i),
                             Url("/w" + std::to_string(i) + ".iso"));
    catalogue_.Of(CatalogueService::List::AV).push_back(s);
    items.push_back(s);
    // The length the link check measured is the served file's own.
    const auto size = static_cast<int64_t>(std::filesystem::file_size(Pf("srv/w" + std::to_string(i) + ".iso")));
    binding_->Queue().AddToDownloadList(size, s, false);
  }
  PumpGtkFor(100);
  EXPECT_EQ(ListRows(), 3);
  EXPECT_TRUE(Button("startDL").is_sensitive());
  EXPECT_EQ(Button("startDL").get_label(), "START");
  auto* spin = dynamic_cast<Gtk::SpinButton*>(window_->Control("NumDL"));
  ASSERT_NE(spin, nullptr);
  spin->set_value(2);
  PumpGtkFor(50);
  EXPECT_EQ(ReadSettingInteger("Download", "numDL", 0), 2);

  Button("startDL").clicked();
  ASSERT_TRUE(PumpGtkUntil([&] { return ListRows() == 1 && Label("NameFile1") == "Item 0"; }, 30000))
      << ListRows() << " " << Label("NameFile1");
  EXPECT_EQ(Button("startDL").get_label(), "PAUSE");
  EXPECT_TRUE(PumpGtkUntil([&] { return Button("StopDL2").is_sensitive(); }, 20000));
  // The stop button of slot 1: its item goes to the end of the queue.
  Button("StopDL2").clicked();
  PumpGtkFor(100);
  EXPECT_EQ(ListRows(), 2);
  EXPECT_FALSE(Button("StopDL2").is_sensitive());
  ASSERT_TRUE(PumpGtkUntil([&] { return !binding_->Queue().Run().active; }, 90000));
  PumpGtkFor(200);
  EXPECT_EQ(ListRows(), 0);
  for (int i = 0; i < 3; ++i) {
    const std::string f = "w" + std::to_string(i) + ".iso";
    EXPECT_EQ(items[static_cast<size_t>(i)]->GetIsoFile(), f);
    EXPECT_EQ(ReadFile(Pf("ISO/" + f)), ReadFile(Pf("srv/" + f)));
  }
  EXPECT_NE(ReadCipheredFileWithKey(Pf("CFG/iso_loaded.xml"), DataKey).find("w2.iso"), std::string::npos);
  EXPECT_EQ(dynamic_cast<ui::OwnerStatusBar*>(window_->Control("StatusBar1"))->PanelText(0), " Ready");
  EXPECT_FALSE(Button("startDL").is_sensitive());
}

TEST_F(DownloadWindowTest, ClearMidRunAndClosingLeaveNoWget) {
  MakeIso(Pf("srv/big.iso"), 3000000);
  Serve({"--rate", "200000"});
  for (int i = 0; i < 3; ++i) {
    SoftwarePtr s = MakeItem("av-" + std::to_string(i), "Big " + std::to_string(i), Url("/big.iso"));
    catalogue_.Of(CatalogueService::List::AV).push_back(s);
    binding_->Queue().AddToDownloadList(3000000, s, false);
  }
  Button("startDL").clicked();
  ASSERT_TRUE(PumpGtkUntil([&] { return CountWget(Pf("ISO")) == 1; }, 30000));
  Button("clearDL").clicked();
  PumpGtkFor(100);
  EXPECT_EQ(ListRows(), 0);
  EXPECT_FALSE(Exists(Pf("CFG/d_list.xml")));
  EXPECT_TRUE(PumpGtkUntil([&] { return CountWget(Pf("ISO")) == 0; }, 20000));
  // A new run, then the window goes in the middle of it.
  SoftwarePtr s = MakeItem("av-9", "Last", Url("/big.iso"));
  catalogue_.Of(CatalogueService::List::AV).push_back(s);
  binding_->Queue().AddToDownloadList(3000000, s, false);
  Button("startDL").clicked();
  ASSERT_TRUE(PumpGtkUntil([&] { return CountWget(Pf("ISO")) == 1; }, 30000));
  binding_.reset();
  EXPECT_EQ(CountWget(Pf("ISO")), 0);
}

TEST_F(DownloadWindowTest, SavingTheListWhereNoFileCanBeWrittenTellsTheUser) {
  SoftwarePtr s = MakeItem("av-1", "Kept", "http://127.0.0.1:9/kept.iso");
  catalogue_.Of(CatalogueService::List::AV).push_back(s);
  binding_->Queue().AddToDownloadList(3000000, s, false);
  ui_.shown.clear();
  WriteFile(Pf("a file"), "not a folder\n");
  ui_.texts.push_back(Pf("a file/list.xml"));
  window_->MenuItem("MenuDownSaveList")->activate();
  ASSERT_TRUE(PumpGtkUntil([&] { return !ui_.shown.empty() && ui_.shown.back().what != "save"; }, 20000));
  EXPECT_EQ(ui_.shown.back().text.rfind("The download list could not be saved: ", 0), 0u) << ui_.shown.back().text;
  EXPECT_EQ(ReadFile(Pf("a file")), "not a folder\n");
}

// Saving and loading the list both propose the name a list saved today gets.
TEST_F(DownloadWindowTest, SaveAndLoadListProposeTodaysListName) {
  SoftwarePtr s = MakeItem("av-1", "Kept", "http://127.0.0.1:9/kept.iso");
  catalogue_.Of(CatalogueService::List::AV).push_back(s);
  binding_->Queue().AddToDownloadList(3000000, s, false);
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char today[16];
  std::strftime(today, sizeof today, "%Y-%m-%d", &tm);
  for (const char* menu : {"MenuDownSaveList", "MenuDownLoadList"}) {
    SCOPED_TRACE(menu);
    ui_.proposed_names.clear();
    ui_.texts.push_back(std::nullopt);  // the dialog is cancelled
    window_->MenuItem(menu)->activate();
    ASSERT_TRUE(PumpGtkUntil([&] { return !ui_.proposed_names.empty(); }, 20000));
    EXPECT_EQ(ui_.proposed_names.back(), std::string("download_list_") + today + ".xml");
  }
  EXPECT_EQ(binding_->Queue().Rows().size(), 1u);
}

TEST_F(DownloadWindowTest, VerifyAllLinksWithoutAnyWgetSaysSoAndOpensNoDialog) {
  // The program's own wget (repo off), and no tools archive to take it from.
  WriteFile(Pf("CFG/VELNO.ini"), "[Download]\nrepo=0\n");
  window_->MenuItem("MenuDownVerifyLink")->activate();
  ASSERT_TRUE(PumpGtkUntil([&] { return !ui_.shown.empty(); }, 20000));
  EXPECT_EQ(ui_.shown[0].text, "Wget is not present. Update VELNO_1!");
  PumpGtkFor(300);
  for (Gtk::Window* w : Gtk::Window::list_toplevels()) EXPECT_NE(w->get_title(), "Verify link");
  EXPECT_FALSE(Exists(Pf("verifica_link.txt")));
}

// With a program folder that another account can change, Check all links
// starts nothing: the one box says why, no wget is taken out of VELNO_1 (a
// program wget is there to be taken) and no report is written.
TEST_F(DownloadWindowTest, VerifyAllLinksStartsNothingFromAProgramFolderAnotherAccountCanChange) {
  WriteFile(Pf("CFG/VELNO.ini"), "[Download]\nrepo=0\n");
  WriteFile(Pf("tools/wget"), "#!/bin/sh\ntouch '" + Pf("wget-ran") + "'\n");
  std::filesystem::permissions(Pf("tools/wget"), std::filesystem::perms(0755));
  SetProgramFolderProblem(ProgramFolderProblem{Pf(""), UnsafeReason::kOthersWrite, ""});
  window_->MenuItem("MenuDownVerifyLink")->activate();
  PumpGtkFor(500);
  SetProgramFolderProblem(std::nullopt);
  ASSERT_EQ(ui_.shown.size(), 1u);
  EXPECT_NE(ui_.shown[0].text.find("The link check is not started."), std::string::npos) << ui_.shown[0].text;
  for (Gtk::Window* w : Gtk::Window::list_toplevels()) EXPECT_NE(w->get_title(), "Verify link");
  EXPECT_FALSE(Exists(Pf("wget-ran")));
  EXPECT_FALSE(Exists(Pf("verifica_link.txt")));
}

// The queue's rows are striped as the catalogue lists are: odd rows light grey.
TEST_F(DownloadWindowTest, TheQueueRowsAreStriped) {
  for (int i = 0; i < 3; ++i)
    binding_->Queue().AddToDownloadList(
        2000000, MakeItem("av-" + std::to_string(i), "Item", "http://127.0.0.1:9/x.iso"), false);
  PumpGtkFor(100);
  auto* list = dynamic_cast<Gtk::TreeView*>(window_->Control("ListDownload"));
  ASSERT_NE(list, nullptr);
  std::string stripes;
  for (const Gtk::TreeModel::Row& row : list->get_model()->children())
    for (Gtk::TreeViewColumn* column : list->get_columns()) {
      column->cell_set_cell_data(list->get_model(), row, false, false);
      for (Gtk::CellRenderer* cell : column->get_cell_renderers()) {
        bool set = false;
        cell->get_property("cell-background-set", set);
        stripes += set ? "#" : ".";
      }
    }
  EXPECT_EQ(stripes, ".....#####.....");
}

// START is a word of the interface language, in both directions of a switch.
TEST_F(DownloadWindowTest, TheStartButtonFollowsTheLanguageBothWays) {
  WriteFile(Pf("languages/VELNO.it.po"), "");
  WriteFile(Pf("languages/VELNO.en.po"), "");
  Translator translator([](const std::string& path) {
    std::vector<PoEntry> entries;
    if (path.find(".it.po") != std::string::npos) {
      PoEntry start;
      start.context = "unitrs.rsstart";
      start.msgid = "START";
      start.msgstr = "AVVIA";
      entries.push_back(start);
    }
    return entries;
  });
  SetTranslator(&translator);
  window_->UpdateLanguage();
  auto choose = [&](const std::string& code) {
    for (Gtk::MenuItem* item : SubmenuEntries(window_->MenuItem("MenuLingua")))
      if (item->get_label() == code) {
        item->activate();
        PumpGtkFor(200);
        return;
      }
    ADD_FAILURE() << "no language " << code;
  };
  choose("it");
  EXPECT_EQ(Button("startDL").get_label(), "AVVIA");
  choose("en");
  EXPECT_EQ(Button("startDL").get_label(), "START");
  ResetTranslations();
}

TEST_F(DownloadWindowTest, PageTakesItsPlaceWithTranslatedTextsAndIconColumn) {
  // An Italian translation of two of the page's design texts.
  WriteFile(Pf("languages/VELNO.it.po"), "");
  Translator it([](const std::string&) {
    PoEntry numdl, stop;
    numdl.context = "tformmain.labelnumdl.caption";
    numdl.msgid = "Simultaneous downloads";
    numdl.msgstr = "Scaricamenti simultanei";
    stop.context = "tformmain.stopdl3.caption";
    stop.msgid = "Stop";
    stop.msgstr = "Ferma";
    return std::vector<PoEntry>{numdl, stop};
  });
  ASSERT_TRUE(it.Apply("it"));
  SetTranslator(&it);
  Rebuild();
  EXPECT_EQ(Label("LabelNumDL"), "Scaricamenti simultanei");
  EXPECT_EQ(Button("StopDL3").get_label(), "Ferma");
  EXPECT_EQ(Button("StopDL2").get_label(), "Stop");
  EXPECT_EQ(Label("LabelDLSpeed"), "Speed");

  // The page is the sixth of the window's pages (after Extra, before Report),
  // the one the Download button shows.
  Gtk::Widget* page = window_->Control("TabDL");
  ASSERT_NE(page, nullptr);
  auto* pages = dynamic_cast<Gtk::Notebook*>(page->get_parent());
  ASSERT_NE(pages, nullptr);
  EXPECT_EQ(pages->page_num(*page), 5);
  EXPECT_EQ(pages->page_num(*window_->Control("TabEX")), 4);
  for (const char* name : {"NumDL", "startDL", "clearDL", "ListDownload", "NameFile5", "DLProgress1", "SizeFile2",
                           "SpeedDownload3", "Time4", "StopDL5", "LabelDLName"}) {
    Gtk::Widget* w = window_->Control(name);
    ASSERT_NE(w, nullptr) << name;
    EXPECT_TRUE(w->is_ancestor(*page)) << name;
    EXPECT_TRUE(w->get_visible()) << name;
  }
  window_->ImageDLClick();
  PumpGtkFor(50);
  EXPECT_EQ(pages->get_current_page(), 5);

  // A queued row shows the icon in the fifth column.
  SoftwarePtr s = MakeItem("av-1", "Queued", "http://127.0.0.1:9/q.iso");
  catalogue_.Of(CatalogueService::List::AV).push_back(s);
  binding_->Queue().AddToDownloadList(2000000, s, false);
  PumpGtkFor(50);
  auto* list = dynamic_cast<Gtk::TreeView*>(window_->Control("ListDownload"));
  ASSERT_EQ(list->get_columns().size(), 5u);
  ASSERT_EQ(ListRows(), 1);
  Gtk::TreeModel::Row row = *list->get_model()->children().begin();
  Glib::RefPtr<Gdk::Pixbuf> icon;
  row.get_value(4, icon);
  EXPECT_TRUE(icon);
  Glib::ustring name;
  row.get_value(0, name);
  EXPECT_EQ(name, "Queued");
}

}  // namespace
}  // namespace velno::test

int main(int argc, char** argv) { return velno::test::RunGtkTests(argc, argv); }
