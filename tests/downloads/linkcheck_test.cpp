// Link checks with the real wget in spider mode against the loopback server:
// the single check and what queueing and the link test make of its size, and
// the check of every link with its report file verifica_link.txt.
#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <filesystem>

#include "core/webaddr.h"
#include "download_harness.h"
#include "downloads/linkcheck.h"
#include "downloads/queue.h"
#include "downloads/wget.h"

namespace velno::test {
namespace {

namespace fs = std::filesystem;

class RecordingLinkHost final : public LinkCheckHost {
 public:
  std::vector<std::string> messages, report;
  int64_t size = -2;  // -2: no result came
  int results = 0;
  void SetPanelText(const std::string&, int) override {}
  void SetStatusText(const std::string&) override {}
  void ShowMessage(const std::string& text) override { messages.push_back(text); }
  void AddReportLine(const LogLine& text_line) override {
    const std::string& text = text_line.text();
    report.push_back(text);
  }
  void LinkChecked(int64_t s, const SoftwarePtr&, bool, bool) override {
    size = s;
    ++results;
  }
};

class RecordingSink final : public LinkReportSink {
 public:
  std::vector<std::string> types, numbers, report, failed;
  int finished = 0;
  std::function<void()> on_number;
  void ShowType(const std::string& t) override { types.push_back(t); }
  void ShowNumber(const std::string& t) override {
    numbers.push_back(t);
    if (on_number) on_number();
  }
  void VerifyFinished() override { ++finished; }
  void VerifyFailed(const std::string& t) override { failed.push_back(t); }
  void AddReportLine(const LogLine& t_line) override {
    const std::string& t = t_line.text();
    report.push_back(t);
  }
  void SetPanelText(const std::string&, int) override {}
};

class LinkCheckTest : public DownloadTestBase {
 protected:
  void SetUp() override {
    DownloadTestBase::SetUp();
    WriteFile(Pf("srv/over.iso"), std::string(1048577, 'o'));
    WriteFile(Pf("srv/exact.iso"), std::string(1048576, 'e'));
    WriteFile(Pf("srv/sp ace.iso"), std::string(2000000, 's'));
    WriteFile(Pf("srv/x/size $ff"), std::string(3000000, 'f'));
    WriteFile(Pf("CFG/license.txt"), "agreement\n");
    Serve();
  }
  int64_t Check(const std::string& name, const std::string& link, RecordingLinkHost& host,
                const SoftwarePtr& given = nullptr, const WgetLimits& limits = {}) {
    auto check =
        std::make_shared<TVerificaLink>(given ? given : MakeItem("id", name, link), true, false, false, host, loop_);
    check->SetLimits(limits);
    check->Start(registry_);
    loop_.RunUntil([&] { return registry_.Running("TVerificaLink") == 0; }, 30000);
    loop_.RunPending();
    return host.size;
  }
};

TEST_F(LinkCheckTest, SingleCheckSizesAlsoUnderAnItalianLocale) {
  // The program's own locale does not reach wget's output.
  const char* lang = std::getenv("LANG");
  const std::string saved_lang = lang ? lang : "";
  setenv("LANG", "it_IT.UTF-8", 1);
  setenv("LC_ALL", "it_IT.UTF-8", 1);
  struct Case {
    std::string name, link;
    int64_t size;
  };
  const Case cases[] = {
      {"Over", Url("/over.iso"), 1048577},
      {"Exact", Url("/exact.iso"), 1048576},
      {"No length", Url("/~nolen/over.iso"), 0},
      {"Moved", Url("/~redirect/over.iso"), 1048577},
      // The redirect's line reads "Location: /x/size $ff [following]": no size, no failure.
      {"Hostile move", Url("/~location=%2Fx%2Fsize%20%24ff/over.iso"), 3000000},
      {"Missing", Url("/missing.iso"), -1},
      {"Not web", "file:///etc/hostname", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingLinkHost host;
    EXPECT_EQ(Check(c.name, c.link, host), c.size);
    EXPECT_EQ(host.results, 1);
    // The wget log stays only when the size was not found.
    EXPECT_EQ(Exists(Pf("tools/" + SpiderLogName(c.name))), c.size <= 0 && c.link.rfind("http", 0) == 0);
  }
  RecordingLinkHost spaces;
  EXPECT_EQ(Check("Spaces", Url("/sp ace.iso"), spaces), 2000000);
  EXPECT_EQ(spaces.messages, (std::vector<std::string>{"This link contain spaces"}));
  RecordingLinkHost parted;
  Check("Parted", Url("/Parted%20Magic%20x.iso"), parted);
  EXPECT_EQ(parted.results, 0);  // no check, no result
  unsetenv("LC_ALL");
  setenv("LANG", saved_lang.c_str(), 1);
}

TEST_F(LinkCheckTest, QueueingRefusesExactlyOneMebibyteThatTheTestCallsOnline) {
  ScriptedUi ui;
  ListCatalogue catalogue;
  RecordingView view(loop_);
  DownloadQueue queue(catalogue, nullptr, view, loop_, registry_);
  SoftwarePtr item = MakeItem("av-1", "Exact", Url("/exact.iso"));
  queue.VerifyLinkEnded(1048576, item, false);
  EXPECT_TRUE(view.Reported("The file of Exact is on-line"));
  queue.VerifyLinkEnded(1048575, item, false);
  EXPECT_TRUE(view.Reported("The file of Exact is off-line"));
  queue.VerifyLinkEnded(-1, item, false);
  queue.AddToDownloadList(1048576, item, false);
  EXPECT_TRUE(queue.Rows().empty());
  EXPECT_FALSE(Exists(Pf("CFG/d_list.xml")));
  // No size announced: queued with 1 byte, after the reminder on the first entry.
  queue.AddToDownloadList(0, item, false);
  ASSERT_EQ(queue.Rows().size(), 1u);
  EXPECT_EQ(queue.Rows()[0].size_text, "1.00 b");
  EXPECT_TRUE(queue.State().start_enabled);
  EXPECT_EQ(queue.State().dl_shape, ShapeBrush::Lime);
  EXPECT_TRUE(queue.IsInDownloadList(*item, Pf("CFG/d_list.xml")));
  ASSERT_EQ(ui.shown.size(), 2u);
  EXPECT_EQ(ui.shown[0].text, "Exact: Link not found");
  EXPECT_NE(ui.shown[1].text.find("Remember that you have to start"), std::string::npos);
}

TEST(SpiderLog, RedirectsGiveOnlyWebLinks) {
  const std::string log =
      "HTTP request sent, awaiting response... 302 Found\n"
      "Location: https://mirror.example/x.iso [following]\n"
      "Location: https://github.com/x.iso [following]\n"
      "Location: file:///etc/passwd://x [following]\n"
      "Length: 734003200 (700M) [application/x-iso9660-image]\n";
  // The log's redirect lines give no link (the check follows redirects by
  // the downloads' rule), and the server's answers it shows give no size.
  SpiderAnswer a = ParseSpiderLog(log, "x", "http://h/x.iso");
  EXPECT_EQ(a.size, 734003200);
  EXPECT_EQ(ParseSpiderLog("  HTTP/1.1 404 Not Found\n  Content-Length: 10\n"
                           "Remote file does not exist -- broken link!!!\n", "x", "l").size, -1);
  EXPECT_EQ(ParseSpiderLog("Length: unspecified [text/html]\n", "x", "l").size, 0);
  EXPECT_EQ(ParseSpiderLog("Remote file does not exist -- broken link!!!\n", "x", "l").size, -1);
  // Only plain decimal words are sizes.
  for (const char* word : {"$ff", "-1", "0x10", "99999999999999999999", "+5"})
    EXPECT_EQ(ParseSpiderLog(std::string("Location: http://h/size ") + word + " [following]\n", "x", "l").size, 0)
        << word;
}

// An https link stays https: the check follows redirects by the downloads'
// rule, so one to plain http or to ftp is not followed, the item keeps its own
// link, the link counts as not found and the report says why. One to https
// is followed and gives the item its new link.
TEST_F(LinkCheckTest, SecureLinkKeepsItsLinkWhenARedirectLeavesHttps) {
  RunProcess("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                         "-keyout", Pf("tls.key"), "-out", Pf("tls.crt"), "-days", "2", "-subj", "/CN=127.0.0.1",
                         "-addext", "subjectAltName=IP:127.0.0.1"});
  ASSERT_TRUE(Exists(Pf("tls.crt")));
  HttpFixture secure(Pf("srv"), Pf("secure.log"), {"--tls", Pf("tls.crt"), Pf("tls.key")});
  WgetLimits limits;
  limits.ca_file = Pf("tls.crt");
  auto to = [](const HttpFixture& from, const std::string& where) {
    std::string escaped;
    for (char c : where) escaped += c == '/' ? "%2F" : c == ':' ? "%3A" : std::string(1, c);
    return from.Url("/~location=" + escaped + "/over.iso");
  };
  struct Case {
    const char* name;
    std::string link;
    std::string link_after;  // the item's link after the check
    int64_t size;
    std::string why;  // in the report line ("": no line)
  };
  const std::string plain = Url("/over.iso");
  const std::string ftp = "ftp://127.0.0.1:9/over.iso";
  const Case cases[] = {
      {"https to http", to(secure, plain), to(secure, plain), -1,
       "redirects to the plain address " + plain + ", which is not followed; the link stays " + to(secure, plain)},
      {"https to ftp", to(secure, ftp), to(secure, ftp), -1,
       "redirects to the plain address " + ftp + ", which is not followed; the link stays " + to(secure, ftp)},
      {"https to https", to(secure, secure.Url("/over.iso")), secure.Url("/over.iso"), 1048577, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int plain_before = Requests("\"/over.iso\"");
    SoftwarePtr item = MakeItem("av-1", "Rescue", c.link);
    RecordingLinkHost host;
    EXPECT_EQ(Check("Rescue", c.link, host, item, limits), c.size);
    EXPECT_EQ(item->GetLinkDownload(), c.link_after);
    EXPECT_EQ(Requests("\"/over.iso\""), plain_before);  // the plain server is never asked
    if (c.why.empty()) {
      EXPECT_TRUE(host.report.empty());
      continue;
    }
    EXPECT_EQ(host.report.size(), 1u);
    if (host.report.empty()) continue;
    EXPECT_EQ(host.report[0].rfind("Rescue: the secure address " + c.link + " ", 0), 0u) << host.report[0];
    EXPECT_NE(host.report[0].find(c.why), std::string::npos) << host.report[0];
  }
  // The check of every link holds them to the same rule: the two that leave
  // https are broken links, with the reason.
  LinkCheckLists lists;
  for (const Case& c : cases) lists.av.push_back(MakeItem("av-" + std::to_string(lists.av.size()), c.name, c.link));
  auto sink = std::make_shared<RecordingSink>();
  auto run = std::make_shared<TWget>(lists, sink, loop_);
  run->SetLimits(limits);
  run->Start(registry_);
  ASSERT_TRUE(loop_.RunUntil([&] { return run->Ended(); }, 60000));
  loop_.RunPending();
  const std::string report = ReadFile(Pf("verifica_link.txt"));
  EXPECT_NE(report.find("https to http broken link --> " + to(secure, plain) + " (the secure address "),
            std::string::npos) << report;
  EXPECT_NE(report.find("https to ftp broken link --> " + to(secure, ftp) + " (the secure address "),
            std::string::npos) << report;
  EXPECT_EQ(report.find("https to https broken"), std::string::npos) << report;
}

// A check that failed changes no link: a redirect to an ftp address that
// does not answer leaves the item's own link. A redirect naming a user and
// password is not followed, and the password reaches no link, report, log or
// file of the program's.
TEST_F(LinkCheckTest, FailedOrCredentialRedirectLeavesTheLink) {
  auto moved = [&](const std::string& where) {
    // Every byte percent-encoded: the item's own link never holds the password as text.
    std::string escaped;
    static const char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : where) escaped += std::string("%") + kHex[c >> 4] + kHex[c & 15];
    return Url("/~location=" + escaped + "/over.iso");
  };
  const std::string port = std::to_string(server_->Port());
  struct Case {
    const char* name;
    std::string link;
  };
  const Case cases[] = {
      {"to an ftp address that does not answer", moved("ftp://127.0.0.1:9/over.iso")},
      {"to a user and password", moved("http://user:s3cr3t-pw@127.0.0.1:" + port + "/over.iso")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SoftwarePtr item = MakeItem("av-1", "Rescue", c.link);
    RecordingLinkHost host;
    EXPECT_EQ(Check("Rescue", c.link, host, item), -1);
    EXPECT_EQ(item->GetLinkDownload(), c.link);
    for (const std::string& r : host.report) EXPECT_EQ(r.find("s3cr3t"), std::string::npos) << r;
  }
  EXPECT_EQ(Requests("\"/over.iso\""), 0);
  EXPECT_EQ(TodaysLog().find("s3cr3t"), std::string::npos);
  for (const auto& e : fs::recursive_directory_iterator(Pf("tools")))
    if (e.is_regular_file()) {
      EXPECT_EQ(ReadFile(e.path()).find("s3cr3t"), std::string::npos) << e.path();
    }
}

TEST_F(LinkCheckTest, AllLinksReportFileHoldsTheBrokenAndTheUnknownOnes) {
  LinkCheckLists lists;
  lists.av = {MakeItem("av-1", "Good", Url("/over.iso")), MakeItem("av-2", "Broken", Url("/missing.iso")),
              MakeItem("av-3", "No link", "")};
  lists.ut = {MakeItem("ut-1", "Unknown", Url("/~nolen/over.iso"))};
  lists.ex = {MakeItem("ex-1", "Moved", Url("/~redirect/exact.iso"))};
  auto sink = std::make_shared<RecordingSink>();
  auto run = std::make_shared<TWget>(lists, sink, loop_);
  run->Start(registry_);
  ASSERT_TRUE(loop_.RunUntil([&] { return run->Ended(); }, 60000));
  loop_.RunPending();
  const std::string expected =
      "If you find broken links please send us your report by email to " + ContactMail() + "\n" +
      " \n"
      "Check list of Antivirus (3 ISOs)\n"
      "av-2 Broken broken link --> " + Url("/missing.iso") + "\n" +
      " \n"
      "Check list of Utility (1 ISOs)\n"
      "Unknown: The server return unknown file size --> " + Url("/~nolen/over.iso") +
      " <-- it isn't an error due to VELNO\n"
      " \n"
      "Check list of Linux (0 ISOs)\n"
      " \n"
      "Check list of Extra (1 ISOs)\n"
      " \n";
  EXPECT_EQ(ReadFile(Pf("verifica_link.txt")), expected);
  EXPECT_EQ(sink->finished, 1);
  EXPECT_EQ(sink->numbers.size(), 5u);
  EXPECT_EQ(sink->numbers[2], "3 / 3 : No link");
  EXPECT_EQ(Requests("/missing.iso"), 2);  // a broken link is checked twice
  EXPECT_FALSE(Exists(LinkCheckMarker()));
}

TEST_F(LinkCheckTest, StopMidRunSkipsTheRestAndSendsNoEndEvent) {
  LinkCheckLists lists;
  for (int i = 0; i < 4; ++i)
    lists.av.push_back(MakeItem("av-" + std::to_string(i), "Item" + std::to_string(i), Url("/over.iso")));
  lists.ut = {MakeItem("ut-1", "Later", Url("/exact.iso"))};
  auto sink = std::make_shared<RecordingSink>();
  sink->on_number = [this] { fs::remove(LinkCheckMarker()); };  // the dialog's Stop
  auto run = std::make_shared<TWget>(lists, sink, loop_);
  run->Start(registry_);
  ASSERT_TRUE(loop_.RunUntil([&] { return run->Ended(); }, 60000));
  loop_.RunPending();
  EXPECT_EQ(sink->finished, 0);
  EXPECT_EQ(sink->numbers.size(), 1u);
  EXPECT_LE(Requests("/over.iso"), 1);
  EXPECT_EQ(Requests("/exact.iso"), 0);
  const std::string report = ReadFile(Pf("verifica_link.txt"));
  EXPECT_NE(report.find("Check list of Utility (1 ISOs)"), std::string::npos);
}

// No wget to run (the program's own chosen, and its folder empty): the run
// says that nothing was checked and never ends as "Finish", whichever list
// the first link is in.
TEST_F(LinkCheckTest, RunWithoutWgetEndsAsFailedNotFinished) {
  WriteFile(Pf("CFG/VELNO.ini"), "[Download]\nrepo=0\n");
  fs::create_directories(Pf("tools/wget"));
  LinkCheckLists lists;
  lists.av = {MakeItem("av-1", "No link", "")};
  lists.ut = {MakeItem("ut-1", "Good", Url("/over.iso")), MakeItem("ut-2", "Broken", Url("/missing.iso"))};
  lists.lnx = {MakeItem("lx-1", "Later", Url("/exact.iso"))};
  auto sink = std::make_shared<RecordingSink>();
  auto run = std::make_shared<TWget>(lists, sink, loop_);
  run->Start(registry_);
  ASSERT_TRUE(loop_.RunUntil([&] { return run->Ended(); }, 60000));
  loop_.RunPending();
  const std::string failed = "The links were not checked: no wget could be run.";
  EXPECT_EQ(sink->finished, 0);
  EXPECT_EQ(sink->failed, (std::vector<std::string>{failed}));
  EXPECT_EQ(std::count(sink->report.begin(), sink->report.end(), "Finish"), 0);
  EXPECT_EQ(std::count(sink->report.begin(), sink->report.end(), failed), 1);
  const std::string file = ReadFile(Pf("verifica_link.txt"));
  EXPECT_NE(file.find(failed), std::string::npos) << file;
  EXPECT_EQ(file.find("Check list of Linux"), std::string::npos) << file;  // no list after the failure
  EXPECT_EQ(Requests("/over.iso") + Requests("/missing.iso") + Requests("/exact.iso"), 0);
  EXPECT_FALSE(Exists(LinkCheckMarker()));
}

}  // namespace
}  // namespace velno::test
