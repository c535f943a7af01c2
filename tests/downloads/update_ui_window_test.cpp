// The update import on a real main window (GTK, run under Xvfb): what a
// package brings reaches the window without a restart.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <algorithm>

#include "archive_package_support.h"
#include "core/null_services.h"
#include "core/ui/gtkloop.h"
#include "core/ui/gtkui.h"
#include "core/ui/mainwindow.h"
#include "downloads/ui/update_binding.h"
#include "gtk_test_support.h"

namespace velno::test {
namespace {

class UpdateWindowTest : public PackageTest {
 protected:
  // The scripted UI is installed globally so that message boxes are captured. The GTK loop is
  // installed before the window and the binding that take it. Showing the window and pumping gives
  // widgets their allocations.
  void SetUp() override {
    PackageTest::SetUp();
    services_ = NullServices();
    gtk_ui_ = std::make_unique<ui::GtkUi>();
    SetUi(&ui_);
    gtk_loop_ = std::make_unique<ui::GtkEventLoop>();
    SetGuiLoop(gtk_loop_.get());
    window_ = std::make_unique<ui::TFormMain>(services_, *gtk_ui_, workers_, *gtk_loop_);
    binding_ = std::make_unique<ui::UpdateWindowBinding>(*window_, services_, workers_, *gtk_loop_);
    window_->show();
    PumpGtk();
  }
  // The binding is reset before the window it refers to. Workers are joined after the loop is
  // closed and before the loop is unset and destroyed.
  void TearDown() override {
    binding_.reset();
    window_.reset();
    gtk_loop_->Close();
    workers_.JoinAll();
    SetGuiLoop(nullptr);
    gtk_loop_.reset();
    gtk_ui_.reset();
    PackageTest::TearDown();
  }
  // Sorting makes the comparison independent of menu order.
  std::vector<std::string> LanguageItems() {
    std::vector<std::string> labels = SubmenuCaptions(window_->MenuItem("MenuLingua"));
    std::sort(labels.begin(), labels.end());
    return labels;
  }

  ScriptedUi ui_;
  Services services_;
  WorkerRegistry workers_;
  std::unique_ptr<ui::GtkUi> gtk_ui_;
  std::unique_ptr<ui::GtkEventLoop> gtk_loop_;
  std::unique_ptr<ui::TFormMain> window_;
  std::unique_ptr<ui::UpdateWindowBinding> binding_;
};

TEST_F(UpdateWindowTest, TranslationFromAPackageIsInTheLanguageMenuAtOnce) {
  // A .po file under regole_lang/languages adds the language "zz". The package is zipped and
  // signed with the fixture's private key so the import accepts it.
  WriteFile(Pf("pkgsrc/regole_lang/languages/velno.zz.po"), "msgid \"\"\nmsgstr \"\"\n");
  ZipFolder(Pf("pkgsrc"), Pf("pkg.zip"));
  Sign(Pf("pkg.zip"), Pf("private.pem"));

  ImportResult r = ImportUpdate(*binding_, Pf("pkg.zip"));
  ASSERT_EQ(r.outcome, ImportOutcome::Applied) << r.reason;
  PumpGtk();
  // "de" was already present, and "zz" appears after pumping, without a restart.
  EXPECT_EQ(LanguageItems(), (std::vector<std::string>{"de", "zz"}));
}

TEST_F(UpdateWindowTest, BannerLabelsTakeTheirTopAndLeft) {
  WriteFile(Pf("CFG/banner.ini"),
            "[Label1]\nCaption=first\n[Label4]\nCaption=moved\nTop=30\nLeft=120\nWidth=200\nHeight=20\n");
  binding_->ApplyBanner(Pf("CFG/banner.ini"));
  // The position is measured relative to the parent's allocation, followed by width and height.
  auto at = [&](const char* name) {
    Gtk::Widget* l = window_->Control(name);
    const Gtk::Allocation a = l->get_allocation(), p = l->get_parent()->get_allocation();
    return std::vector<int>{a.get_x() - p.get_x(), a.get_y() - p.get_y(), a.get_width(), a.get_height()};
  };
  // Label1 sets only a caption, so it keeps its default place and size.
  const std::vector<int> first{5, 2, 245, 15}, moved{120, 30, 200, 20};  // the defaults; the file's values
  // Layout happens asynchronously, so GTK is pumped until both labels match or the limit passes.
  PumpGtkUntil([&] { return at("BanLabel1") == first && at("BanLabel4") == moved; }, 10000);
  EXPECT_EQ(at("BanLabel1"), first);
  EXPECT_EQ(at("BanLabel4"), moved);
}

// A served banner with places and sizes far beyond the panel: the window
// stays up and every label stays within the panel.
TEST_F(UpdateWindowTest, BannerPlacesBeyondThePanelStayWithinIt) {
  // These values are the largest int, a value well beyond the panel, and the smallest int.
  for (const char* v : {"2147483647", "2000000000", "-2147483648"}) {
    SCOPED_TRACE(v);
    const std::string n(v);
    WriteFile(Pf("CFG/banner.ini"), "[Label1]\nCaption=wide\nWidth=" + n + "\nLeft=" + n +
                                        "\n[Label2]\nCaption=tall\nHeight=" + n + "\nTop=" + n +
                                        "\n[Label3]\nCaption=all\nWidth=" + n + "\nHeight=" + n + "\nTop=" + n +
                                        "\nLeft=" + n + "\n");
    binding_->ApplyBanner(Pf("CFG/banner.ini"));
    // Twenty pumps with 10 ms pauses between them give layout about 200 ms to settle.
    for (int i = 0; i < 20; ++i) {
      PumpGtk();
      g_usleep(10000);
    }
    for (const char* name : {"BanLabel1", "BanLabel2", "BanLabel3"}) {
      Gtk::Widget* l = window_->Control(name);
      const Gtk::Allocation a = l->get_allocation(), p = l->get_parent()->get_allocation();
      // Every label must lie within the panel's width and height and must not be placed at a
      // negative offset.
      EXPECT_GE(a.get_x() - p.get_x(), 0) << name;
      EXPECT_LE(a.get_x() - p.get_x(), velno::kBannerPanelWidth) << name;
      EXPECT_GE(a.get_y() - p.get_y(), 0) << name;
      EXPECT_LE(a.get_y() - p.get_y(), velno::kBannerPanelHeight) << name;
      EXPECT_LE(a.get_width(), velno::kBannerPanelWidth) << name;
      EXPECT_LE(a.get_height(), velno::kBannerPanelHeight) << name;
    }
  }
  EXPECT_TRUE(window_->get_visible());
}

}  // namespace
}  // namespace velno::test
