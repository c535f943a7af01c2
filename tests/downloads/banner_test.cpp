// The news banner: defaults of the file, the newer-build offer with the change
// log from the loopback server, fetch results, label links and Help pages.
#include <cstdlib>
#include <filesystem>

#include "core/globals.h"
#include "downloads/banner.h"
#include "http_fixture.h"
#include "test_support.h"

namespace velno {
namespace {

using test::Exists;
using test::ProgramFolderTest;
using test::ScriptedUi;
using test::WriteFile;

class RecordingBannerView final : public BannerView {
 public:
  std::vector<std::string> calls;
  std::vector<std::string> report;
  BannerLabel labels[7];
  void SetPanelColour(uint32_t rgb) override {
    char b[16];
    std::snprintf(b, sizeof b, "colour %06X", rgb);
    calls.push_back(b);
  }
  void SetPanelVisible(bool v) override { calls.push_back(v ? "show" : "hide"); }
  void HideLabels() override { calls.push_back("hide labels"); }
  void SetLabel(int i, const BannerLabel& l) override {
    labels[i] = l;
    calls.push_back("label " + std::to_string(i));
  }
  void ShowReportPage() override { calls.push_back("report page"); }
  void AddReportLine(const LogLine& line_line) override {
    const std::string& line = line_line.text();
    report.push_back(line);
  }
};

class BannerTest : public ProgramFolderTest {
 protected:
  void SetUp() override {
    ProgramFolderTest::SetUp();
    saved_build_ = ProgramBuild;
    saved_version_ = VersionText;
    ProgramBuild = 19;
    VersionText = "4.0.0";
    std::filesystem::create_directories(Pf("CFG"));
    WriteFile(Pf("www/changelog.txt"), "4.1.0\r\n- faster\n");
    WriteFile(Pf("www/banner/eng/banner.ini"), "[Label1]\nCaption=news\n");
  }
  void TearDown() override {
    ProgramBuild = saved_build_;
    VersionText = saved_version_;
    ProgramFolderTest::TearDown();
  }
  int saved_build_ = 0;
  std::string saved_version_;
  test::EnvVar web_root_{"VELNO_WEB_ROOT", nullptr};  // the defaults, unless a test sets it
};

TEST_F(BannerTest, DefaultsAndValuesThatLeaveThingsAsTheyAre) {
  WriteFile(Pf("CFG/banner.ini"),
            "[Banner]\nColoreSfondo=clWhite\n[Label2]\nCaption=see www.velno.example/news\n"
            "[Label3]\nFontStyle=fsBold,fsItalic\nLabelAlignment=taCenter\nLabelLayout=middle\nHeight=\n"
            "Width=abc\nvisible=0\nFontColor=$000000FF\n");
  BannerFile b = ReadBannerFile(Pf("CFG/banner.ini"));
  EXPECT_EQ(b.build, -1);
  EXPECT_TRUE(b.visible);
  const BannerLabel& l2 = b.labels[1];
  EXPECT_TRUE(l2.visible);
  EXPECT_EQ(l2.height, 15);
  EXPECT_EQ(l2.width, 245);
  EXPECT_EQ(l2.top, 21);
  EXPECT_EQ(l2.left, 5);
  EXPECT_EQ(l2.font_size, 10);
  EXPECT_EQ(l2.font_colour, "clWhite");
  EXPECT_EQ(l2.font_name, "default");
  EXPECT_EQ(l2.hint, "Click here to open the web page!");
  EXPECT_EQ(b.labels[4].left, 250);
  EXPECT_EQ(b.labels[5].top, 40);
  const BannerLabel& l3 = b.labels[2];
  EXPECT_EQ(l3.font_style, "");  // two styles match nothing
  EXPECT_EQ(l3.alignment, "taCenter");
  EXPECT_EQ(l3.layout, "");
  EXPECT_EQ(l3.height, 15);   // empty counts as absent
  EXPECT_EQ(l3.width, -1);    // no number
  EXPECT_FALSE(l3.visible);
  EXPECT_EQ(l3.hint, "");
  EXPECT_EQ(ParseBannerColour(l3.font_colour), 0xFF0000u);  // blue-green-red
  EXPECT_EQ(ParseBannerColour("$008B5D48"), kBannerRestColour);
  EXPECT_EQ(ParseBannerColour("clwhite"), 0xFFFFFFu);
  EXPECT_EQ(ParseBannerColour("purple-ish"), std::nullopt);
}

// A font size is clamped before the toolkit scales it.
TEST_F(BannerTest, FontSizesAreClamped) {
  WriteFile(Pf("CFG/banner.ini"), "[Label1]\nFontHeihght=2147483647\n[Label2]\nFontHeihght=-7\n"
                                  "[Label3]\nFontHeihght=$7FFFFFFF\n[Label4]\nFontHeihght=14\n");
  BannerFile b = ReadBannerFile(Pf("CFG/banner.ini"));
  EXPECT_EQ(b.labels[0].font_size, kMaxBannerFontSize);
  EXPECT_EQ(b.labels[1].font_size, 0);
  EXPECT_EQ(b.labels[2].font_size, kMaxBannerFontSize);
  EXPECT_EQ(b.labels[3].font_size, 14);
}

TEST_F(BannerTest, NewerBuildOffersTheDownloadOncePerOffer) {
  test::HttpFixture server(Pf("www"));
  web_root_.Set(server.Url(""));
  struct Case {
    const char* build;
    bool asks;
  };
  for (const Case& c : {Case{"19", false}, Case{"abc", false}, Case{"", false}, Case{"20", true}}) {
    SCOPED_TRACE(c.build);
    WriteFile(Pf("CFG/banner.ini"), std::string("[VELNO]\nBuild=") + c.build + "\nVersion=4.1.0\n");
    ScriptedUi ui;
    ui.answers.push_back(MsgAnswer::Yes);
    RecordingBannerView view;
    NewsBanner banner(view);
    UpdateOffer offer;
    banner.Apply(Pf("CFG/banner.ini"), offer);
    EXPECT_FALSE(Exists(Pf("CFG/banner.ini")));
    if (!c.asks) {
      EXPECT_TRUE(ui.shown.empty());
      EXPECT_TRUE(view.report.empty());
      continue;
    }
    EXPECT_EQ(view.report, (std::vector<std::string>{"", "4.1.0", "- faster"}));
    ASSERT_EQ(ui.shown.size(), 2u);
    EXPECT_EQ(ui.shown[0].title, "Update available");
    EXPECT_EQ(ui.shown[0].text, "VELNO\n\rUpdate 4.1.0 is available. Do you want to download it?");
    EXPECT_EQ(ui.shown[1].what, "url");
    EXPECT_EQ(ui.shown[1].text, server.Url("/download.php"));
    // The same offer asks no more.
    WriteFile(Pf("CFG/banner.ini"), "[VELNO]\nBuild=20\n");
    banner.Apply(Pf("CFG/banner.ini"), offer);
    EXPECT_EQ(ui.shown.size(), 2u);
  }
}

TEST_F(BannerTest, MissingFileRestsThePanelOnlyUntilABannerWasShown) {
  RecordingBannerView view;
  NewsBanner banner(view);
  UpdateOffer offer;
  banner.Apply(Pf("CFG/banner.ini"), offer);
  EXPECT_EQ(view.calls, (std::vector<std::string>{"colour 485D8B", "hide labels"}));
  view.calls.clear();
  WriteFile(Pf("CFG/banner.ini"), "[Banner]\nBannerVisible=false\nColoreSfondo=clRed\n");
  banner.Apply(Pf("CFG/banner.ini"), offer);
  EXPECT_EQ(view.calls.front(), "hide");
  EXPECT_EQ(view.calls[1], "colour FF0000");
  EXPECT_EQ(view.calls.back(), "hide");
  EXPECT_FALSE(Exists(Pf("CFG/banner.ini")));
  // Applying again finds no file: the banner just shown stays.
  view.calls.clear();
  banner.Apply(Pf("CFG/banner.ini"), offer);
  EXPECT_TRUE(view.calls.empty());
}

TEST_F(BannerTest, DownloadResults) {
  {
    test::HttpFixture server(Pf("www"));
    web_root_.Set(server.Url(""));
    RecordingBannerView view;
    NewsBanner banner(view);
    EXPECT_TRUE(banner.Download());
    EXPECT_EQ(test::ReadFile(Pf("CFG/banner.ini")), "[Label1]\nCaption=news\n");
    std::filesystem::remove(Pf("www/banner/eng/banner.ini"));
    EXPECT_FALSE(banner.Download());  // 404: the stored file goes too
    EXPECT_FALSE(Exists(Pf("CFG/banner.ini")));
    EXPECT_NE(test::TodaysLog().find("downlaoded banner error 1"), std::string::npos);
  }
  // The server has ended: no exchange.
  RecordingBannerView view;
  NewsBanner banner(view);
  EXPECT_FALSE(banner.Download());
  EXPECT_NE(test::TodaysLog().find("downlaoded banner error 2"), std::string::npos);
}

TEST_F(BannerTest, LabelLinksAndHelpPages) {
  struct Case {
    const char* caption;
    const char* link;
  };
  const Case cases[] = {
      {"no link here", ""},
      {"see www.example.org", "http://www.example.org"},
      {"http://a.example/x then https://b.example/y", "https://b.example/y"},
      {"visit WWW.VELNO.example/news", "http://WWW.VELNO.example/news?utm_source=app_4.0.0"},
      {"javascript:www.evil file:///etc/www", ""},
      {"mailto:http@example.org", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(BannerLinkFromCaption(c.caption), c.link) << c.caption;

  web_root_.Set("http://127.0.0.1:9");
  EXPECT_EQ(FaqPageUrl(), "http://127.0.0.1:9/velno-faq-guide-en?utm_source=app_4.0.0");
  EXPECT_EQ(HowToPageUrl(), "http://127.0.0.1:9/velno-howto-guide-en?utm_source=app_4.0.0");
  EXPECT_EQ(SiteLogoUrl(), "http://127.0.0.1:9/index.php?utm_source=app_4.0.0");
  EXPECT_EQ(ContactPageUrl(), "http://127.0.0.1:9/contattaci.php?utm_source=app_4.0.0");
  EXPECT_EQ(DownloadPageUrl(), "http://127.0.0.1:9/download.php");
}

// Whoever applies the banner (the activation, an update's import, a command),
// the newer build is offered once in a run.
TEST_F(BannerTest, NewerBuildIsOfferedOncePerRunWhateverTheOffer) {
  test::HttpFixture server(Pf("www"));
  web_root_.Set(server.Url(""));
  ScriptedUi ui;
  ui.answers.push_back(MsgAnswer::No);
  RecordingBannerView view;
  NewsBanner banner(view);
  UpdateOffer activation, import;
  WriteFile(Pf("CFG/banner.ini"), "[VELNO]\nBuild=20\nVersion=4.1.0\n");
  banner.Apply(Pf("CFG/banner.ini"), activation);
  WriteFile(Pf("CFG/banner.ini"), "[VELNO]\nBuild=21\nVersion=4.2.0\n");
  banner.Apply(Pf("CFG/banner.ini"), import);
  ASSERT_EQ(ui.shown.size(), 1u);
  EXPECT_EQ(ui.shown[0].title, "Update available");
  EXPECT_FALSE(import.Taken());
}

TEST_F(BannerTest, PlacesAndSizesStayWithinThePanel) {
  WriteFile(Pf("CFG/banner.ini"),
            "[Label1]\nWidth=2147483647\nLeft=2147483647\nHeight=2000000000\nTop=2000000000\n"
            "[Label2]\nWidth=-2147483648\nLeft=-5\nHeight=-9\nTop=-1\n"
            "[Label3]\nWidth=$7FFFFFFF\nLeft=493\nHeight=60\nTop=60\n");
  BannerFile b = ReadBannerFile(Pf("CFG/banner.ini"));
  auto box = [](const BannerLabel& l) { return std::vector<int>{l.left, l.top, l.width, l.height}; };
  EXPECT_EQ(box(b.labels[0]), (std::vector<int>{kBannerPanelWidth, kBannerPanelHeight, kBannerPanelWidth,
                                               kBannerPanelHeight}));
  EXPECT_EQ(box(b.labels[1]), (std::vector<int>{0, 0, -1, -1}));  // -1: the size stays
  EXPECT_EQ(box(b.labels[2]), (std::vector<int>{493, 60, kBannerPanelWidth, 60}));
}

}  // namespace
}  // namespace velno
