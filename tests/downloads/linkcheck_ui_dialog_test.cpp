// The link-check dialog under Xvfb: one run when it shows, its labels, the
// report lines for the main window, the button without and with a running
// check, and a sink that outlives the dialog.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/ui/gtkloop.h"
#include "download_harness.h"
#include "downloads/linkcheck.h"
#include "downloads/ui/linkcheck_dialog.h"
#include "gtk_test_support.h"

namespace velno::test {
namespace {

class LinkDialogTest : public DownloadTestBase {
 protected:
  void SetUp() override {
    DownloadTestBase::SetUp();
    WriteFile(Pf("srv/ok.iso"), std::string(2000000, 'o'));
    WriteFile(Pf("CFG/license.txt"), "agreement\n");
    gtk_loop_ = std::make_unique<ui::GtkEventLoop>();
    SetGuiLoop(gtk_loop_.get());
    parent_.show();
  }
  void TearDown() override {
    PumpGtkUntil([&] { return workers_.RunningTotal() == 0; }, 30000);
    gtk_loop_->Close();
    workers_.JoinAll();
    SetGuiLoop(&loop_);
    gtk_loop_.reset();
    DownloadTestBase::TearDown();
  }
  ui::LinkReportWindow Window() {
    ui::LinkReportWindow w;
    w.report = [this](const LogLine& t) { report_.push_back(t.text()); };
    w.panel = [this](const std::string& t, int p) { panels_[p] = t; };
    return w;
  }
  static std::string Text(Gtk::Widget* w) {
    auto* l = dynamic_cast<Gtk::Label*>(w);
    return l ? std::string(l->get_text()) : "";
  }

  ScriptedUi ui_;
  Gtk::Window parent_;
  WorkerRegistry workers_;
  std::unique_ptr<ui::GtkEventLoop> gtk_loop_;
  std::vector<std::string> report_;
  std::map<int, std::string> panels_;
};

TEST_F(LinkDialogTest, OneRunShowsItsProgressAndFinishes) {
  Serve();
  LinkCheckLists lists;
  lists.av = {MakeItem("av-1", "Fine", Url("/ok.iso")), MakeItem("av-2", "Gone", Url("/gone.iso"))};
  ui::TFormVerificaLink dialog(parent_, lists, Window(), workers_, *gtk_loop_);
  dialog.show();
  ASSERT_TRUE(PumpGtkUntil([&] { return workers_.Running("TWget") == 0 && !report_.empty(); }, 60000));
  PumpGtkUntil([] { return false; }, 200);
  // Shown again (after a closed box, say): no second run.
  dialog.hide();
  dialog.show();
  PumpGtkUntil([] { return false; }, 300);
  EXPECT_EQ(workers_.Running("TWget"), 0u);
  EXPECT_EQ(Requests("/ok.iso"), 1);
  EXPECT_EQ(Requests("/gone.iso"), 2);
  EXPECT_EQ(panels_[0], " Ready");
  EXPECT_NE(std::find(report_.begin(), report_.end(), "av-2 Gone broken link --> " + Url("/gone.iso")), report_.end());
  // The labels of a finished check; the button then closes without a question.
  std::vector<std::string> labels;
  for (Gtk::Widget* w : dialog.get_vbox()->get_children())
    if (auto* box = dynamic_cast<Gtk::EventBox*>(w))
      if (auto* inner = dynamic_cast<Gtk::VBox*>(box->get_child()))
        for (Gtk::Widget* l : inner->get_children()) labels.push_back(Text(l));
  EXPECT_EQ(labels, (std::vector<std::string>{"Finish", "Check status of link in verifica_link.txt"}));
  for (Gtk::Widget* w : dialog.get_action_area()->get_children())
    if (auto* b = dynamic_cast<Gtk::Button*>(w)) b->clicked();
  EXPECT_TRUE(ui_.shown.empty());
}

TEST_F(LinkDialogTest, StopWhileRunningAsksAndTheSinkOutlivesTheDialog) {
  Serve();
  LinkCheckLists lists;
  for (int i = 0; i < 6; ++i)
    lists.av.push_back(MakeItem("av-" + std::to_string(i), "Slow" + std::to_string(i), Url("/~delay=400/ok.iso")));
  {
    ui::TFormVerificaLink dialog(parent_, lists, Window(), workers_, *gtk_loop_);
    dialog.show();
    ASSERT_TRUE(PumpGtkUntil([&] { return Requests("/~delay=400/ok.iso") >= 1; }, 30000));
    ui_.answers = {MsgAnswer::No, MsgAnswer::Yes};
    for (int round = 0; round < 2; ++round)
      for (Gtk::Widget* w : dialog.get_action_area()->get_children())
        if (auto* b = dynamic_cast<Gtk::Button*>(w)) b->clicked();
    ASSERT_EQ(ui_.shown.size(), 2u);
    EXPECT_EQ(ui_.shown[0].title, "Stop verify link");
    EXPECT_FALSE(Exists(LinkCheckMarker()));  // Yes removed the run marker
  }
  // The dialog is gone; the check ends and its report lines still arrive.
  ASSERT_TRUE(PumpGtkUntil([&] { return workers_.Running("TWget") == 0; }, 30000));
  PumpGtkUntil([] { return false; }, 200);
  EXPECT_LT(Requests("/~delay=400/ok.iso"), 6);
  EXPECT_EQ(report_.back(), "");
}

}  // namespace
}  // namespace velno::test
